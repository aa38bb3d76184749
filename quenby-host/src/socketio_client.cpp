#include "quenby_host/socketio_client.hpp"

#include "base/json_nlohmann.hpp"
#include "base/url.hpp"

namespace quenby_host::socketio_client {

namespace sig = quenby_proto::signaling;

std::string event_frame(std::string_view name, const nlohmann::json& envelope) {
  nlohmann::json array = nlohmann::json::array({std::string(name), envelope});
  return "42" + array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool SocketIoSender::queue(OutboundMessage message) const {
  if (!queue_) return false;
  return queue_->try_send(std::move(message)).has_value();
}

base::Result<> SocketIoSender::emit_event(std::string_view name,
                                          const sig::VoQuenbyJoinData& payload) const {
  if (!queue({OutboundMessage::Kind::kText, event_frame(name, sig::WsEnvelope(payload).to_json())}))
    return base::fail(std::string(kSenderClosed));
  return {};
}

base::Result<> SocketIoSender::emit_event(std::string_view name,
                                          const sig::WebRtcSignalRelayData& payload) const {
  if (!queue({OutboundMessage::Kind::kText, event_frame(name, sig::WsEnvelope(payload).to_json())}))
    return base::fail(std::string(kSenderClosed));
  return {};
}

base::Result<std::string> build_socketio_ws_url(std::string_view base_url) {
  auto parsed = base::Url::parse(base_url);
  if (!parsed) return base::fail(parsed.error().text());
  std::string_view scheme = parsed->scheme();
  std::string target = (scheme == "https" || scheme == "wss") ? "wss" : "ws";
  // Switching between special schemes keeps host and port; a non-special scheme stays as it is.
  static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};
  bool special =
      std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial) &&
      scheme != "file";
  boost::urls::url u(parsed->view());
  if (special) {
    // A port equal to the new scheme's default disappears, as the URL standard does.
    auto port = parsed->port_or_default();
    u.set_scheme(target);
    if (port && base::default_port(target) == port)
      u.remove_port();
    else if (port)
      u.set_port_number(*port);
  }
  u.set_encoded_path("/socket.io/");
  u.set_encoded_query("EIO=4&transport=websocket");
  u.remove_fragment();
  return std::string(u.buffer());
}

std::optional<InboundSignalingEvent> parse_inbound_event(std::string_view name,
                                                         const nlohmann::json& payload) {
  if (name == "voQuenbyStartRemoteResult") {
    auto r = sig::VoQuenbyStartRemoteResult::from_json(payload);
    if (r) return StartRemoteResult{std::move(*r)};
  } else if (name == "nativeWebRtcAnswer") {
    auto r = sig::WebRtcSignalRelayData::from_event_payload(payload);
    if (r) return Answer{std::move(*r)};
  } else if (name == "nativeWebRtcCandidate") {
    auto r = sig::WebRtcSignalRelayData::from_event_payload(payload);
    if (r) return Candidate{std::move(*r)};
  } else if (name == "nativeWebRtcRestart") {
    auto r = sig::WebRtcSignalRelayData::from_event_payload(payload);
    if (r) return Restart{std::move(*r)};
  } else if (name == "voQuenbySessionEnded") {
    auto r = sig::VoQuenbySessionEndedEvent::from_event_payload(payload);
    if (r) return SessionEnded{std::move(*r)};
  }
  return std::nullopt;
}

sig::VoQuenbyJoinData ConnectionProtocol::join_data() const {
  return sig::VoQuenbyJoinData::for_user(uuid_, password_);
}

void ConnectionProtocol::on_text(std::string_view text) {
  if (text.empty()) return;
  if (text.front() == '0') {
    // The Engine.IO open packet: its intervals are not used, the host only answers.
    sender_.queue({OutboundMessage::Kind::kText, "40"});
    return;
  }
  if (text.size() == 1) {
    if (text == "2") sender_.queue({OutboundMessage::Kind::kText, "3"});
    return;
  }
  if (text.starts_with("40")) return on_connect_ack(text.substr(2));
  if (text.starts_with("42")) return on_event(text.substr(2));
}

void ConnectionProtocol::on_connect_ack(std::string_view payload) {
  auto json = base::json::parse_nlohmann(payload);
  if (json && json->is_object()) {
    auto it = json->find("sid");
    if (it != json->end() && it->is_string()) sid_ = it->get<std::string>();
  }
  (void)sender_.emit_event("voQuenbyJoin", join_data());
  (void)events_.send({sender_, Connected{sid_}});
}

void ConnectionProtocol::on_event(std::string_view payload) {
  // Bounded like every outside text: the event records recurse once per level.
  auto json = base::json::parse_nlohmann(payload);
  if (!json || !json->is_array() || json->size() < 2) return;
  std::string name = (*json)[0].is_string() ? (*json)[0].get<std::string>() : std::string();
  auto event = parse_inbound_event(name, (*json)[1]);
  if (!event) return;
  (void)events_.send({sender_, std::move(*event)});
}

std::chrono::milliseconds reconnect_wait(std::chrono::steady_clock::duration lived,
                                         const Timings& timings) {
  return lived < timings.short_connection ? timings.wait_after_short : timings.wait_after_long;
}

}  // namespace quenby_host::socketio_client
