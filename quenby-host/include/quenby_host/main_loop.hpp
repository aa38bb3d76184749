// The host's main event loop: owns the peer sessions and handles their signalling events. Each
// session's events are handled one at a time, in arrival order; a session's start (its ICE-server
// request, name lookups and offer) holds only that session's later events, never the loop or
// another session's.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/sync.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/http_client.hpp"
#include "quenby_host/ports.hpp"
#include "quenby_host/socketio_client.hpp"

namespace quenby_host::main_loop {

struct Limits {
  // Candidates held per session before its answer; extras are dropped with a warning.
  std::size_t max_held_candidates = 256;
  // A started session whose controller has not answered within this is closed: each holds its
  // capture and encoder (about 120 MB at 1080p).
  std::chrono::milliseconds answer_timeout{30000};
  // Sessions waiting for their answer at once; a start beyond this closes the oldest of them.
  std::size_t max_unanswered = 4;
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

  // Takes events until the queue closes, each session's in a lane of its own; then stops the
  // lanes and drops every session without closing it.
  boost::asio::awaitable<void> run(socketio_client::MainLoopReceiver& queue);
  // Handles one event to its end.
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
  std::shared_ptr<ports::PeerSession> find_shared(const std::string& key) const;

  // What the loop itself queues in a session's lane: the session's connection failed for good,
  // or its answer did not come in time. Both act only on that very session.
  struct Internal {
    enum class Kind { ConnectionLost, AnswerTimeout } kind;
    std::string key;
    std::weak_ptr<ports::PeerSession> session;
  };
  boost::asio::awaitable<void> handle_internal(Internal internal);
  // Keeps a newly started session: watches its connection and its answer.
  void keep(const std::string& key, std::shared_ptr<ports::PeerSession> session);
  // Stops a start in progress: it ends before its capture runs, and is closed when it returns.
  void stop_start(const std::string& key);
  // Closes sessions still waiting for their answer (or stops their starts), oldest first, until
  // fewer than `room` wait.
  boost::asio::awaitable<void> make_room_for_unanswered(const std::string& key, std::size_t room);
  boost::asio::awaitable<void> remove_and_close(const std::string& key, std::string_view why,
                                                bool release_inputs);

  // Queues the event in its session's lane, starting the lane when it is idle. Runs on the
  // loop's strand, as do the lanes.
  void route(const boost::asio::any_io_executor& strand, socketio_client::MainLoopItem item);
  boost::asio::awaitable<void> run_lane(std::string key);

  using Event = socketio_client::MainLoopItem;
  using LaneItem = std::variant<Event, Internal>;
  void route_item(const std::string& key, LaneItem item);
  struct Lane {
    std::deque<LaneItem> queue;
    // Kept by the lane's completion too, so it outlives the lane's coroutine.
    std::shared_ptr<boost::asio::cancellation_signal> stop;
  };

  std::shared_ptr<const config::HostConfig> config_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<ports::PlatformController> platform_;
  std::shared_ptr<ports::PeerSessionFactory> factory_;
  std::string device_;
  Limits limits_;
  std::unordered_map<std::string, std::shared_ptr<ports::PeerSession>> sessions_;
  std::unordered_map<std::string, Lane> lanes_;
  std::size_t running_lanes_ = 0;
  base::Notify lanes_done_;
  // Starts in progress, and those stopped before they finished (a later start of the same desk
  // user, or too many waiting): each is closed when its start returns.
  struct Starting {
    std::string desk_user;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  std::unordered_map<std::string, Starting> starting_;
  std::unordered_set<std::string> superseded_;
  // Sessions waiting for their answer, their starts in progress included, by the order of their
  // start.
  std::unordered_map<std::string, std::uint64_t> unanswered_;
  std::uint64_t starts_ = 0;
  // The loop's strand, once run() has started (internal events are queued on it).
  std::optional<boost::asio::any_io_executor> strand_;
  // Gone with the loop: what the loop spawned checks it before it touches the loop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quenby_host::main_loop
