#include "quenby_proto/signaling.hpp"

#include <cmath>

#include "reading.hpp"

namespace quenby_proto::signaling {

using base::json::ReadResult;
using base::json::Value;
using base::record::into;
using base::record::Presence;
using base::record::read_bool;
using base::record::read_f64;
using base::record::read_string;
using base::record::StructReader;
using base::record::TooLong;
using detail::optional_of;
using detail::read_free_json;
using detail::read_integer;
using detail::read_record;

namespace {

// Event payloads come from a generic JSON value: keys sorted, nothing repeated, no places.
StructReader event_reader(std::string text) {
  StructReader r(std::move(text));
  r.too_long(TooLong::FewerElements).duplicate_keys(base::record::DuplicateKeys::LastWins);
  return r;
}

ReadResult<WebRtcSignalRelayData> read_relay(const Value& v) {
  return read_record<WebRtcSignalRelayData>(v, [](WebRtcSignalRelayData& o) {
    auto r = event_reader("struct WebRtcSignalRelayData");
    const auto d = Presence::Default;
    r.field("sessionId", into(o.session_id, read_string), d)
        .field("sessionToken", into(o.session_token, read_string), d)
        .field("roomId", into(o.room_id, optional_of(read_string)), d)
        .field("sender", into(o.sender, optional_of(read_string)), d)
        .field("receiver", into(o.receiver, optional_of(read_string)), d)
        .field("isRemoteDesk", into(o.is_remote_desk, read_bool), d)
        .field("sdp", into(o.sdp, optional_of(read_free_json)), d)
        .field("candidate", into(o.candidate, optional_of(read_free_json)), d)
        .field("maxBitrate", into(o.max_bitrate, optional_of(read_f64)), d)
        .field("maxFramerate", into(o.max_framerate, optional_of(read_integer<std::uint32_t>)), d)
        .field("resolutionRatio", into(o.resolution_ratio, optional_of(read_f64)), d);
    return r;
  });
}

ReadResult<SignalingSessionGrant> read_grant(const Value& v) {
  return read_record<SignalingSessionGrant>(v, [](SignalingSessionGrant& o) {
    auto r = event_reader("struct SignalingSessionGrant");
    r.field("id", into(o.id, read_string))
        .field("token", into(o.token, read_string))
        .field("socketId", into(o.socket_id, read_string))
        .field("peerId", into(o.peer_id, read_string))
        .field("offerer", into(o.offerer, read_bool));
    return r;
  });
}

ReadResult<VoQuenbyStartRemoteResultData> read_start_data(const Value& v) {
  return read_record<VoQuenbyStartRemoteResultData>(v, [](VoQuenbyStartRemoteResultData& o) {
    auto r = event_reader("struct VoQuenbyStartRemoteResultData");
    r.field("sender", into(o.sender, read_string))
        .field("receiver", into(o.receiver, read_string))
        .field("roomId", into(o.room_id, read_string))
        .field("deskUserUuid", into(o.desk_user_uuid, read_string))
        .field("remoteDeskUserUuid", into(o.remote_desk_user_uuid, read_string))
        .field("maxBitrate", into(o.max_bitrate, read_f64))
        .field("maxFramerate", into(o.max_framerate, read_integer<std::uint32_t>))
        .field("resolutionRatio", into(o.resolution_ratio, read_f64))
        .field("audioContentHint", into(o.audio_content_hint, read_string))
        .field("videoContentHint", into(o.video_content_hint, read_string));
    return r;
  });
}

ReadResult<VoQuenbyStartRemoteResult> read_start_result(const Value& v) {
  return read_record<VoQuenbyStartRemoteResult>(v, [](VoQuenbyStartRemoteResult& o) {
    auto r = event_reader("struct VoQuenbyStartRemoteResult");
    const auto opt = Presence::Optional;
    r.field("code", into(o.code, read_integer<std::int32_t>))
        .field("msg", into(o.msg, optional_of(read_string)), opt)
        .field("message", into(o.message, optional_of(read_string)), opt)
        .field("data", into(o.data, optional_of(read_start_data)), opt)
        .field("session", into(o.session, optional_of(read_grant)), opt);
    return r;
  });
}

ReadResult<VoQuenbySessionEndedEvent> read_session_ended(const Value& v) {
  return read_record<VoQuenbySessionEndedEvent>(v, [](VoQuenbySessionEndedEvent& o) {
    auto r = event_reader("struct VoQuenbySessionEndedEvent");
    r.field("sessionId", into(o.session_id, read_string))
        .field("peerId", into(o.peer_id, read_string))
        .field("reason", into(o.reason, read_string));
    return r;
  });
}

template <typename T, typename F>
base::Result<T> from_generic(const nlohmann::json& j, F reader) {
  return detail::without_position(reader(detail::to_value(j)));
}

nlohmann::json optional_json(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

nlohmann::json finite_or_null(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

}  // namespace

// ---- signalling events ---------------------------------------------------------------------

VoQuenbyJoinData VoQuenbyJoinData::for_user(std::string uuid, std::string password) {
  VoQuenbyJoinData d;
  d.live_room_id = nlohmann::json(uuid);
  d.desk_user_uuid = std::move(uuid);
  d.desk_user_password = std::move(password);
  return d;
}

nlohmann::json VoQuenbyJoinData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["deskUserPassword"] = desk_user_password;
  j["deskUserUuid"] = desk_user_uuid;
  j["live_room_id"] = live_room_id ? *live_room_id : nlohmann::json(nullptr);
  return j;
}

base::Result<WebRtcSignalRelayData> WebRtcSignalRelayData::from_json(const nlohmann::json& value) {
  return from_generic<WebRtcSignalRelayData>(value, read_relay);
}
base::Result<WebRtcSignalRelayData> WebRtcSignalRelayData::from_value(const Value& value) {
  return detail::without_position(read_relay(value));
}
base::Result<WebRtcSignalRelayData> WebRtcSignalRelayData::from_event_payload(
    const nlohmann::json& payload) {
  return from_json(event_record(payload));
}

nlohmann::json WebRtcSignalRelayData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["candidate"] = candidate ? *candidate : nlohmann::json(nullptr);
  j["isRemoteDesk"] = is_remote_desk;
  j["maxBitrate"] = finite_or_null(max_bitrate);
  j["maxFramerate"] = max_framerate ? nlohmann::json(*max_framerate) : nlohmann::json(nullptr);
  j["receiver"] = optional_json(receiver);
  j["resolutionRatio"] = finite_or_null(resolution_ratio);
  j["roomId"] = optional_json(room_id);
  j["sdp"] = sdp ? *sdp : nlohmann::json(nullptr);
  j["sender"] = optional_json(sender);
  j["sessionId"] = session_id;
  j["sessionToken"] = session_token;
  return j;
}

base::Result<SignalingSessionGrant> SignalingSessionGrant::from_json(const nlohmann::json& value) {
  return from_generic<SignalingSessionGrant>(value, read_grant);
}
base::Result<SignalingSessionGrant> SignalingSessionGrant::from_value(const Value& value) {
  return detail::without_position(read_grant(value));
}

base::Result<VoQuenbyStartRemoteResultData> VoQuenbyStartRemoteResultData::from_json(
    const nlohmann::json& value) {
  return from_generic<VoQuenbyStartRemoteResultData>(value, read_start_data);
}
base::Result<VoQuenbyStartRemoteResultData> VoQuenbyStartRemoteResultData::from_value(
    const Value& value) {
  return detail::without_position(read_start_data(value));
}

base::Result<VoQuenbyStartRemoteResult> VoQuenbyStartRemoteResult::from_json(
    const nlohmann::json& value) {
  return from_generic<VoQuenbyStartRemoteResult>(value, read_start_result);
}
base::Result<VoQuenbyStartRemoteResult> VoQuenbyStartRemoteResult::from_value(const Value& value) {
  return detail::without_position(read_start_result(value));
}

base::Result<VoQuenbySessionEndedEvent> VoQuenbySessionEndedEvent::from_json(
    const nlohmann::json& value) {
  return from_generic<VoQuenbySessionEndedEvent>(value, read_session_ended);
}
base::Result<VoQuenbySessionEndedEvent> VoQuenbySessionEndedEvent::from_value(const Value& value) {
  return detail::without_position(read_session_ended(value));
}
base::Result<VoQuenbySessionEndedEvent> VoQuenbySessionEndedEvent::from_event_payload(
    const nlohmann::json& payload) {
  return from_json(event_record(payload));
}

const nlohmann::json& event_record(const nlohmann::json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("data");
    if (it != payload.end()) return *it;
  }
  return payload;
}

// ---- HTTP API ------------------------------------------------------------------------------

std::string DeskUserLoginRequest::to_text() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["uuid"] = uuid;
  j["password"] = password;
  return base::json::write_compact(j);
}

namespace {

// Bodies are read from their text: a key given twice is refused, a longer array is refused
// at its first extra element.
ReadResult<DeskUserCredentials> read_credentials(const Value& v) {
  return read_record<DeskUserCredentials>(v, [](DeskUserCredentials& o) {
    StructReader r("struct DeskUserCredentials");
    r.field("uuid", into(o.uuid, read_string)).field("password", into(o.password, read_string));
    return r;
  });
}

ReadResult<IceServerConfig> read_ice_server(const Value& v) {
  return read_record<IceServerConfig>(v, [](IceServerConfig& o) {
    StructReader r("struct IceServerConfig");
    r.field("urls", into(o.urls, read_free_json))
        .field("username", into(o.username, optional_of(read_string)), Presence::Optional)
        .field("credential", into(o.credential, optional_of(read_string)), Presence::Optional);
    return r;
  });
}

ReadResult<IceServersResponseData> read_ice_servers(const Value& v) {
  return read_record<IceServersResponseData>(v, [](IceServersResponseData& o) {
    StructReader r("struct IceServersResponseData");
    r.field("iceServers",
            into(o.ice_servers,
                 [](const Value& x) { return base::record::read_vec(x, read_ice_server); }))
        .field("expiresAt", into(o.expires_at, optional_of(read_integer<std::uint64_t>)),
               Presence::Optional)
        .field("refreshAfter", into(o.refresh_after, optional_of(read_integer<std::uint64_t>)),
               Presence::Optional);
    return r;
  });
}

ReadResult<DeskUserCredentials> read_data(const Value& v, DeskUserCredentials*) {
  return read_credentials(v);
}
ReadResult<IceServersResponseData> read_data(const Value& v, IceServersResponseData*) {
  return read_ice_servers(v);
}

}  // namespace

template <typename T>
base::Result<ApiResponse<T>> ApiResponse<T>::from_text(std::string_view body) {
  return base::record::from_text<ApiResponse<T>>(body, [](const Value& v) {
    return read_record<ApiResponse<T>>(v, [](ApiResponse<T>& o) {
      StructReader r("struct ApiResponse");
      r.field("code", into(o.code, read_integer<std::int32_t>))
          .field("data", into(o.data, [](const Value& x) { return read_data(x, (T*)nullptr); }))
          .field("message", into(o.message, read_string));
      return r;
    });
  });
}

template struct ApiResponse<DeskUserCredentials>;
template struct ApiResponse<IceServersResponseData>;

}  // namespace quenby_proto::signaling
