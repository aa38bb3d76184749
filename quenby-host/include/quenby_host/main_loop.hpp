// The host's main event loop: owns the peer sessions and handles one signalling event at a
// time, awaiting everything it starts before taking the next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "quenby_host/config.hpp"
#include "quenby_host/http_client.hpp"
#include "quenby_host/ports.hpp"
#include "quenby_host/socketio_client.hpp"

namespace quenby_host::main_loop {

struct Limits {
  // Candidates held per session before its answer; extras are dropped with a warning.
  std::size_t max_held_candidates = 256;
};

// The candidate init of a relay's "candidate" value. None when the line index does not fit
// 16 bits (refused rather than wrapped onto another media line).
std::optional<ports::CandidateInit> candidate_init_from_json(const nlohmann::json& candidate);

class MainLoop {
 public:
  MainLoop(std::shared_ptr<const config::HostConfig> config, std::shared_ptr<http::HttpClient> http,
           std::shared_ptr<ports::PlatformController> platform,
           std::shared_ptr<ports::PeerSessionFactory> sessions, std::string device,
           Limits limits = {});

  // Takes events until the queue closes; then drops every session without closing it.
  boost::asio::awaitable<void> run(socketio_client::MainLoopReceiver& queue);
  boost::asio::awaitable<void> handle(socketio_client::SocketIoSender sender,
                                      socketio_client::InboundSignalingEvent event);

  std::size_t session_count() const { return sessions_.size(); }
  ports::PeerSession* find(const std::string& key) const;

 private:
  boost::asio::awaitable<void> start_session(
      socketio_client::SocketIoSender sender,
      quenby_proto::signaling::VoQuenbyStartRemoteResult result);
  boost::asio::awaitable<void> apply_answer(
      const quenby_proto::signaling::WebRtcSignalRelayData& relay);
  boost::asio::awaitable<void> apply_candidate(
      const quenby_proto::signaling::WebRtcSignalRelayData& relay);
  boost::asio::awaitable<void> end_session(
      const quenby_proto::signaling::VoQuenbySessionEndedEvent& ended);

  std::shared_ptr<const config::HostConfig> config_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<ports::PlatformController> platform_;
  std::shared_ptr<ports::PeerSessionFactory> factory_;
  std::string device_;
  Limits limits_;
  std::unordered_map<std::string, std::unique_ptr<ports::PeerSession>> sessions_;
};

}  // namespace quenby_host::main_loop
