// The peer connection's inside: wires ICE, DTLS and SCTP, owns them, and runs on one strand.
// User callbacks go to a second strand over the user's executor, so they never run on libnice's
// or usrsctp's threads and never inside our own locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "certificate.hpp"
#include "dtls_transport.hpp"
#include "ice_transport.hpp"
#include "media_session.hpp"
#include "rtc/configuration.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/peer_connection.hpp"
#include "sctp_transport.hpp"
#include "sdp.hpp"

namespace rtc {
struct DataChannel::Private {};
}  // namespace rtc

namespace rtc::detail {

inline constexpr uint64_t kLocalMaxMessageSize = 262144;
inline constexpr uint16_t kSctpPort = 5000;
// Undelivered bytes of one channel at which reading from SCTP pauses, and where it resumes.
inline constexpr size_t kInboundPauseBytes = 4 << 20;
inline constexpr size_t kInboundResumeBytes = 1 << 20;

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(boost::asio::any_io_executor executor, SettingEngine settings, Configuration configuration,
       Certificate certificate);
  base::Result<void> init();
  void init_media(MediaEngine media, InterceptorRegistry interceptors);

  // Strand only.
  base::Result<SessionDescription> create_offer();
  base::Result<SessionDescription> create_answer();
  base::Result<void> set_local_description(const SessionDescription& d);
  base::Result<void> set_remote_description(const SessionDescription& d);
  base::Result<void> add_ice_candidate(const IceCandidateInit& c);
  void close();
  PeerConnection::Stats stats() const;

  // Any thread.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  PeerConnectionState state() const;
  base::Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                                 DataChannelInit init);
  base::Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<TrackLocal> track);
  void set_on_candidate(std::function<void(std::optional<IceCandidate>)> h);
  void set_on_state(std::function<void(PeerConnectionState)> h);
  void set_on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h);

  // From data channels (any thread).
  void schedule_flush(std::shared_ptr<DataChannel> channel);
  void request_close(std::shared_ptr<DataChannel> channel);
  // A channel's undelivered bytes went below the resume mark.
  void inbound_drained();

  Strand& strand() { return strand_; }
  Strand& user_strand() { return user_strand_; }

 private:
  enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer, Closed };

  sdp::Session base_session() const;
  sdp::MediaSection data_section(std::string mid, sdp::Setup setup) const;
  void on_ice_state(IceState s);
  void on_ice_packet(std::vector<uint8_t> packet);
  void on_local_candidate(std::string line);
  void on_gathering_done();
  base::Result<void> start_dtls();
  void on_dtls_state(DtlsState s, std::optional<base::Error> error);
  void on_dtls_data(std::span<const uint8_t> data);
  void on_sctp_connected();
  void on_sctp_message(uint16_t stream, uint32_t ppid, std::string data);
  void on_stream_reset(uint16_t stream);
  void open_channel(const std::shared_ptr<DataChannel>& channel);
  void flush(const std::shared_ptr<DataChannel>& channel);
  void flush_all();
  void channel_closed(const std::shared_ptr<DataChannel>& channel);
  void set_state(PeerConnectionState s);
  void fail(std::string reason);
  template <typename F>
  void to_user(F f);

  boost::asio::any_io_executor executor_;
  Strand strand_;
  Strand user_strand_;
  SettingEngine settings_;
  Configuration configuration_;
  Certificate certificate_;
  uint64_t session_id_;
  uint64_t session_version_ = 2;

  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  std::shared_ptr<MediaSession> media_;
  boost::asio::steady_timer connect_timer_;

  // Strand only.
  Signaling signaling_ = Signaling::Stable;
  std::optional<bool> dtls_client_;
  std::vector<sdp::Fingerprint> remote_fingerprints_;
  uint16_t remote_sctp_port_ = kSctpPort;
  uint64_t remote_max_message_size_ = 65536;
  bool remote_has_data_ = false;
  bool ice_connected_ = false;
  std::vector<std::string> pending_remote_candidates_;
  bool pending_remote_end_ = false;
  std::deque<std::vector<uint8_t>> early_dtls_;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<DataChannel>> unassigned_;  // made before the DTLS role was known
  std::string local_mid_ = "0";
  std::string selected_local_, selected_remote_;
  bool reading_paused_ = false;

  // Guarded by mutex_: read from any thread.
  mutable std::mutex mutex_;
  std::optional<sdp::Session> local_;
  std::optional<SdpType> local_type_;
  std::optional<SessionDescription> remote_;
  std::vector<std::string> local_candidates_;
  bool gathering_done_ = false;
  PeerConnectionState state_ = PeerConnectionState::New;
  std::function<void(std::optional<IceCandidate>)> on_candidate_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel_;
};

}  // namespace rtc::detail
