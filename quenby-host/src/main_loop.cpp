#include "quenby_host/main_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace quenby_host::main_loop {

namespace sio = socketio_client;
namespace sig = quenby_proto::signaling;
using ports::PeerConnectionState;

namespace {
constexpr std::string_view kTarget = "quenby_host";
constexpr std::string_view kSessionTarget = "quenby_host::peer_session";

base::Result<ports::SessionDescription> read_description(const nlohmann::json& sdp) {
  if (!sdp.is_object()) return base::fail("invalid type: expected struct RTCSessionDescription");
  auto type = sdp.find("type");
  auto text = sdp.find("sdp");
  if (type == sdp.end()) return base::fail("missing field `type`");
  if (text == sdp.end()) return base::fail("missing field `sdp`");
  if (!type->is_string()) return base::fail("invalid type: expected RTCSdpType");
  if (!text->is_string()) return base::fail("invalid type: expected a string");
  return ports::SessionDescription{type->get<std::string>(), text->get<std::string>()};
}
}  // namespace

std::optional<ports::CandidateInit> candidate_init_from_json(const nlohmann::json& candidate) {
  ports::CandidateInit init;
  if (candidate.is_object()) {
    if (auto c = candidate.find("candidate"); c != candidate.end() && c->is_string())
      init.candidate = c->get<std::string>();
    if (auto m = candidate.find("sdpMid"); m != candidate.end() && m->is_string())
      init.sdp_mid = m->get<std::string>();
    if (auto i = candidate.find("sdpMLineIndex"); i != candidate.end() && i->is_number_integer()) {
      bool negative =
          i->is_number_integer() && !i->is_number_unsigned() && i->get<std::int64_t>() < 0;
      if (!negative) {
        auto index = i->get<std::uint64_t>();
        if (index > 0xFFFF) return std::nullopt;
        init.sdp_m_line_index = static_cast<std::uint16_t>(index);
      }
    }
  }
  return init;
}

MainLoop::MainLoop(std::shared_ptr<const config::HostConfig> config,
                   std::shared_ptr<http::HttpClient> http,
                   std::shared_ptr<ports::PlatformController> platform,
                   std::shared_ptr<ports::PeerSessionFactory> sessions, std::string device,
                   Limits limits)
    : config_(std::move(config)),
      http_(std::move(http)),
      platform_(std::move(platform)),
      factory_(std::move(sessions)),
      device_(std::move(device)),
      limits_(limits) {}

ports::PeerSession* MainLoop::find(const std::string& key) const { return find_shared(key).get(); }

std::shared_ptr<ports::PeerSession> MainLoop::find_shared(const std::string& key) const {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

namespace {

// The session an event belongs to; empty for events of no session.
std::string lane_key(const sio::InboundSignalingEvent& event) {
  if (const auto* start = std::get_if<sio::StartRemoteResult>(&event))
    return start->result.session ? start->result.session->id : std::string();
  if (const auto* answer = std::get_if<sio::Answer>(&event)) return answer->relay.session_id;
  if (const auto* candidate = std::get_if<sio::Candidate>(&event))
    return candidate->relay.session_id;
  if (const auto* restart = std::get_if<sio::Restart>(&event)) return restart->relay.session_id;
  if (const auto* ended = std::get_if<sio::SessionEnded>(&event)) return ended->event.session_id;
  return {};
}

}  // namespace

boost::asio::awaitable<void> MainLoop::run(sio::MainLoopReceiver& queue) {
  const auto strand = co_await boost::asio::this_coro::executor;
  strand_ = strand;
  for (;;) {
    auto item = co_await queue.recv();
    if (!item) break;
    route(strand, std::move(*item));
  }
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> stops;
  for (auto& [key, lane] : lanes_) stops.push_back(lane.stop);
  for (auto& stop : stops) stop->emit(boost::asio::cancellation_type::terminal);
  while (running_lanes_ > 0) co_await lanes_done_.notified();
  // Sessions are dropped without a close: the process is ending.
  sessions_.clear();
}

void MainLoop::route(const boost::asio::any_io_executor& strand, Event item) {
  strand_ = strand;
  std::string key = lane_key(item.second);
  route_item(key, std::move(item));
}

void MainLoop::route_item(const std::string& key, LaneItem item) {
  auto [it, fresh] = lanes_.try_emplace(key);
  it->second.queue.push_back(std::move(item));
  if (!fresh) return;  // the lane is running and takes it in turn
  it->second.stop = std::make_shared<boost::asio::cancellation_signal>();
  ++running_lanes_;
  boost::asio::co_spawn(
      *strand_, run_lane(key),
      boost::asio::bind_cancellation_slot(it->second.stop->slot(),
                                          [this, stop = it->second.stop](std::exception_ptr) {
                                            if (--running_lanes_ == 0) lanes_done_.notify_one();
                                          }));
}

boost::asio::awaitable<void> MainLoop::run_lane(std::string key) {
  for (;;) {
    // Looked up afresh each time: other lanes come and go meanwhile.
    auto it = lanes_.find(key);
    if (it == lanes_.end()) co_return;
    if (it->second.queue.empty()) {
      lanes_.erase(it);
      co_return;
    }
    LaneItem item = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    if (auto* event = std::get_if<Event>(&item))
      co_await handle(std::move(event->first), std::move(event->second));
    else
      co_await handle_internal(std::get<Internal>(std::move(item)));
  }
}

boost::asio::awaitable<void> MainLoop::handle(sio::SocketIoSender sender,
                                              sio::InboundSignalingEvent event) {
  if (auto* connected = std::get_if<sio::Connected>(&event)) {
    base::log::info(kTarget, "Host registered online with signaling server",
                    {{"device", device_}, {"socket_id", connected->sid}});
  } else if (auto* start = std::get_if<sio::StartRemoteResult>(&event)) {
    if (start->result.code == 0 && start->result.session)
      co_await start_session(std::move(sender), std::move(start->result));
  } else if (auto* answer = std::get_if<sio::Answer>(&event)) {
    co_await apply_answer(answer->relay);
  } else if (auto* candidate = std::get_if<sio::Candidate>(&event)) {
    co_await apply_candidate(candidate->relay);
  } else if (auto* restart = std::get_if<sio::Restart>(&event)) {
    if (auto session = find_shared(restart->relay.session_id))
      (void)co_await session->send_offer(std::move(sender));
  } else if (auto* ended = std::get_if<sio::SessionEnded>(&event)) {
    co_await end_session(ended->event);
  }
}

boost::asio::awaitable<void> MainLoop::start_session(sio::SocketIoSender sender,
                                                     sig::VoQuenbyStartRemoteResult result) {
  std::string key = result.session->id;
  std::string desk_user = result.data ? result.data->desk_user_uuid : std::string();

  // A start still in progress for the same desk user is replaced too: it stops where it is.
  if (!desk_user.empty()) {
    std::vector<std::string> older;
    for (const auto& [k, start] : starting_)
      if (k != key && start.desk_user == desk_user) older.push_back(k);
    for (const auto& k : older) stop_start(k);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  starting_[key] = Starting{desk_user, stop};
  // Waiting for its answer from now on: a start in progress counts toward the limit too.
  unanswered_[key] = ++starts_;

  std::vector<std::string> replaced;
  for (const auto& [k, s] : sessions_) {
    auto state = s->connection_state();
    bool dead = state == PeerConnectionState::kDisconnected ||
                state == PeerConnectionState::kFailed || state == PeerConnectionState::kClosed;
    if (k == key || dead || (!desk_user.empty() && s->desk_user_uuid() == desk_user))
      replaced.push_back(k);
  }
  // A replaced session may have left keys or buttons down; release them as a closed one does.
  if (!replaced.empty()) platform_->release_all_inputs();
  for (const auto& k : replaced) {
    auto node = sessions_.extract(k);
    if (k != key) unanswered_.erase(k);
    co_await node.mapped()->close();
  }
  // Starts nobody answers must not pile up: the oldest waiting ones go first, those still
  // starting included.
  co_await make_room_for_unanswered(key, limits_.max_unanswered);

  auto created = co_await factory_->create_and_start(std::move(result), *config_, http_,
                                                     std::move(sender), platform_, stop);
  starting_.erase(key);
  if (superseded_.erase(key) > 0) {
    base::log::info(kTarget, "Closed a WebRTC session replaced while it started",
                    {{"session_id", key}});
    if (created) co_await (*created)->close();
    co_return;
  }
  if (!created) {
    unanswered_.erase(key);
    base::log::error(kTarget,
                     fmt::format("Failed to start WebRTC session: {}", created.error().text()),
                     {{"session_id", key}});
    co_return;
  }
  base::log::info(kTarget, "Started WebRTC remote session", {{"session_id", key}});
  keep(key, std::shared_ptr<ports::PeerSession>(std::move(*created)));
  // Others may have started meanwhile.
  co_await make_room_for_unanswered(key, limits_.max_unanswered);
}

namespace {

base::Awaitable<void> answer_deadline(std::weak_ptr<bool> alive, std::chrono::milliseconds limit,
                                      std::function<void()> expired) {
  co_await base::sleep(limit);
  if (alive.lock()) expired();
}

}  // namespace

void MainLoop::stop_start(const std::string& key) {
  auto it = starting_.find(key);
  if (it == starting_.end()) return;
  superseded_.insert(key);
  unanswered_.erase(key);
  it->second.stop->store(true);
}

void MainLoop::keep(const std::string& key, std::shared_ptr<ports::PeerSession> session) {
  sessions_[key] = session;
  // Its place among the waiting ones is that of its start.
  unanswered_.try_emplace(key, ++starts_);
  if (!strand_) return;  // events handled one by one, outside run(): nothing is watched
  const std::weak_ptr<bool> alive = alive_;
  const std::weak_ptr<ports::PeerSession> weak = session;
  auto queue = [this, alive, key, weak](Internal::Kind kind) {
    if (alive.lock()) route_item(key, Internal{kind, key, weak});
  };
  session->on_connection_lost([strand = *strand_, queue] {
    boost::asio::post(strand, [queue] { queue(Internal::Kind::ConnectionLost); });
  });
  // On the loop's strand: the deadline queues into the lanes. It ends by itself.
  base::spawn_on(*strand_, answer_deadline(alive, limits_.answer_timeout, [queue] {
    queue(Internal::Kind::AnswerTimeout);
  })).detach();
}

boost::asio::awaitable<void> MainLoop::make_room_for_unanswered(const std::string& key,
                                                                std::size_t room) {
  for (;;) {
    std::optional<std::pair<std::string, std::uint64_t>> oldest;
    std::size_t waiting = 0;
    for (const auto& [k, order] : unanswered_) {
      if (k == key) continue;
      ++waiting;
      if (!oldest || order < oldest->second) oldest = {k, order};
    }
    if (waiting < room || !oldest) co_return;
    if (starting_.contains(oldest->first)) {
      base::log::info(
          kTarget, "Stopping a WebRTC session start",
          {{"session_id", oldest->first}, {"reason", "too many sessions waiting for an answer"}});
      stop_start(oldest->first);
      continue;
    }
    co_await remove_and_close(oldest->first, "too many sessions waiting for an answer", false);
  }
}

boost::asio::awaitable<void> MainLoop::remove_and_close(const std::string& key,
                                                        std::string_view why, bool release_inputs) {
  unanswered_.erase(key);
  auto node = sessions_.extract(key);
  if (!node) co_return;
  base::log::info(kTarget, "Closed WebRTC session", {{"session_id", key}, {"reason", why}});
  if (release_inputs) platform_->release_all_inputs();
  co_await node.mapped()->close();
}

boost::asio::awaitable<void> MainLoop::handle_internal(Internal internal) {
  auto it = sessions_.find(internal.key);
  // Only the session the event is about: the key may name a newer one by now.
  if (it == sessions_.end() || it->second != internal.session.lock()) co_return;
  if (internal.kind == Internal::Kind::ConnectionLost) {
    // Nothing comes back on it (no ICE restart here): its viewer is gone or must start anew.
    co_await remove_and_close(internal.key, "connection failed", true);
  } else if (unanswered_.contains(internal.key)) {
    co_await remove_and_close(internal.key, "no answer", false);
  }
}

boost::asio::awaitable<void> MainLoop::apply_answer(const sig::WebRtcSignalRelayData& relay) {
  auto session = find_shared(relay.session_id);
  if (session == nullptr || !relay.sdp) co_return;
  auto description = read_description(*relay.sdp);
  // gcc12-workaround: no co_await inside a conditional expression: g++ 12 miscompiles that.
  base::Result<> applied;
  if (!description)
    applied = base::fail(description.error());
  else
    applied = co_await session->set_remote_description(std::move(*description));
  if (!applied) {
    base::log::warn(kTarget,
                    fmt::format("Failed to apply remote SDP answer: {}", applied.error().text()));
    co_return;
  }
  base::log::info(kSessionTarget, "Applied remote SDP Answer from controller",
                  {{"session_id", session->grant_id()}});
  unanswered_.erase(relay.session_id);
  std::vector<ports::CandidateInit> held;
  {
    auto guard = co_await session->held_candidates().mutex.lock();
    held.swap(session->held_candidates().list);
  }
  for (auto& c : held) (void)co_await session->add_ice_candidate(std::move(c));
  session->request_keyframe();
}

boost::asio::awaitable<void> MainLoop::apply_candidate(const sig::WebRtcSignalRelayData& relay) {
  auto session = find_shared(relay.session_id);
  if (session == nullptr || !relay.candidate) co_return;
  auto init = candidate_init_from_json(*relay.candidate);
  if (!init || init->candidate.empty()) co_return;
  if (!session->has_remote_description()) {
    auto guard = co_await session->held_candidates().mutex.lock();
    auto& list = session->held_candidates().list;
    if (list.size() >= limits_.max_held_candidates) {
      base::log::warn(kTarget, "Dropped a remote ICE candidate: too many held before the answer",
                      {{"session_id", relay.session_id}, {"held", list.size()}});
      co_return;
    }
    list.push_back(std::move(*init));
    co_return;
  }
  (void)co_await session->add_ice_candidate(std::move(*init));
}

boost::asio::awaitable<void> MainLoop::end_session(const sig::VoQuenbySessionEndedEvent& ended) {
  auto it = sessions_.find(ended.session_id);
  if (ended.reason == "peer-disconnected" && it != sessions_.end() &&
      it->second->connection_state() == PeerConnectionState::kConnected) {
    base::log::info(kTarget, "Signaling peer disconnected, keeping healthy WebRTC session alive",
                    {{"session_id", ended.session_id}, {"reason", ended.reason}});
    // Its viewer is gone from the service: what it held down must not stay down meanwhile.
    platform_->release_all_inputs();
    co_return;
  }
  if (it == sessions_.end()) co_return;
  auto session = std::move(it->second);
  sessions_.erase(it);
  unanswered_.erase(ended.session_id);
  base::log::info(kTarget, "Remote session ended",
                  {{"session_id", ended.session_id}, {"reason", ended.reason}});
  platform_->release_all_inputs();
  co_await session->close();
}

}  // namespace quenby_host::main_loop
