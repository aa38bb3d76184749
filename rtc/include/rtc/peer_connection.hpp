// A peer connection. Asynchronous operations are coroutines that run the work on the connection's
// own strand and resume the caller on its executor. Callbacks run on the executor given at
// creation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "rtc/configuration.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/ice_candidate.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/session_description.hpp"

namespace rtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

std::string_view to_string(PeerConnectionState state);

class PeerConnection {
 public:
  explicit PeerConnection(std::shared_ptr<detail::Core> core);
  ~PeerConnection();  // closes the connection in the background if close() was not awaited
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  boost::asio::awaitable<base::Result<SessionDescription>> create_offer();
  boost::asio::awaitable<base::Result<SessionDescription>> create_answer();
  // Setting the local description starts gathering candidates.
  boost::asio::awaitable<base::Result<void>> set_local_description(SessionDescription description);
  boost::asio::awaitable<base::Result<void>> set_remote_description(SessionDescription description);
  // An empty candidate line marks the end of the remote candidates.
  boost::asio::awaitable<base::Result<void>> add_ice_candidate(IceCandidateInit candidate);
  boost::asio::awaitable<base::Result<void>> close();

  // The local description with the candidates gathered so far.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  PeerConnectionState connection_state() const;

  base::Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                                 DataChannelInit init = {});
  // A new send-and-receive transceiver for the track; the track is bound once the remote side
  // has accepted codecs for it and DTLS is up.
  base::Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<TrackLocal> track);

  // Once per gathered candidate, then once with none when gathering ends.
  void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> handler);
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
  // Channels the remote side opens.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // Facts for diagnostics and tests: the DTLS group and SRTP profile in use, the selected pair.
  struct Stats {
    std::string dtls_group;
    std::string srtp_profile;
    std::string local_candidate;
    std::string remote_candidate;
    bool dtls_server = false;
  };
  boost::asio::awaitable<Stats> stats();

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace rtc
