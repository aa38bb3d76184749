#include "quenby_host/main_loop.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/log.hpp"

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

ports::PeerSession* MainLoop::find(const std::string& key) const {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second.get();
}

boost::asio::awaitable<void> MainLoop::run(sio::MainLoopReceiver& queue) {
  for (;;) {
    auto item = co_await queue.recv();
    if (!item) break;
    co_await handle(std::move(item->first), std::move(item->second));
  }
  // Sessions are dropped without a close: the process is ending.
  sessions_.clear();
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
    if (auto* session = find(restart->relay.session_id))
      (void)co_await session->send_offer(std::move(sender));
  } else if (auto* ended = std::get_if<sio::SessionEnded>(&event)) {
    co_await end_session(ended->event);
  }
}

boost::asio::awaitable<void> MainLoop::start_session(sio::SocketIoSender sender,
                                                     sig::VoQuenbyStartRemoteResult result) {
  std::string key = result.session->id;
  std::string desk_user = result.data ? result.data->desk_user_uuid : std::string();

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
    co_await node.mapped()->close();
  }

  auto created = co_await factory_->create_and_start(std::move(result), *config_, http_,
                                                     std::move(sender), platform_);
  if (!created) {
    base::log::error(kTarget,
                     fmt::format("Failed to start WebRTC session: {}", created.error().text()),
                     {{"session_id", key}});
    co_return;
  }
  base::log::info(kTarget, "Started WebRTC remote session", {{"session_id", key}});
  sessions_[key] = std::move(*created);
}

boost::asio::awaitable<void> MainLoop::apply_answer(const sig::WebRtcSignalRelayData& relay) {
  auto* session = find(relay.session_id);
  if (session == nullptr || !relay.sdp) co_return;
  auto description = read_description(*relay.sdp);
  // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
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
  std::vector<ports::CandidateInit> held;
  {
    auto guard = co_await session->held_candidates().mutex.lock();
    held.swap(session->held_candidates().list);
  }
  for (auto& c : held) (void)co_await session->add_ice_candidate(std::move(c));
  session->request_keyframe();
}

boost::asio::awaitable<void> MainLoop::apply_candidate(const sig::WebRtcSignalRelayData& relay) {
  auto* session = find(relay.session_id);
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
    co_return;
  }
  if (it == sessions_.end()) co_return;
  auto session = std::move(it->second);
  sessions_.erase(it);
  base::log::info(kTarget, "Remote session ended",
                  {{"session_id", ended.session_id}, {"reason", ended.reason}});
  platform_->release_all_inputs();
  co_await session->close();
}

}  // namespace quenby_host::main_loop
