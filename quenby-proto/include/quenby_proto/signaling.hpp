// Records the host exchanges with the signalling server (Socket.IO event payloads) and with the
// service's HTTP API. Plain values: reading gives the record or one error text, writing never
// fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quenby_proto::signaling {

// ---- signalling events ---------------------------------------------------------------------

// The device user's join record ("voQuenbyJoin", "voQuenbyUpdateUser"). Written only.
struct VoQuenbyJoinData {
  std::string desk_user_uuid;
  std::string desk_user_password;
  std::optional<nlohmann::json> live_room_id;  // null when none

  // The record the host sends: "live_room_id" repeats the uuid.
  static VoQuenbyJoinData for_user(std::string uuid, std::string password);
  // Keys sorted: "deskUserPassword", "deskUserUuid", "live_room_id".
  nlohmann::json to_json() const;
};

// The WebRTC relay record: read from "nativeWebRtcAnswer", "nativeWebRtcCandidate" and
// "nativeWebRtcRestart", written for "nativeWebRtcOffer" and "nativeWebRtcCandidate".
struct WebRtcSignalRelayData {
  std::string session_id;
  std::string session_token;
  std::optional<std::string> room_id;
  std::optional<std::string> sender;
  std::optional<std::string> receiver;
  bool is_remote_desk = true;
  std::optional<nlohmann::json> sdp;        // stored unchanged
  std::optional<nlohmann::json> candidate;  // stored unchanged
  std::optional<double> max_bitrate;
  std::optional<std::uint32_t> max_framerate;
  std::optional<double> resolution_ratio;

  // From one JSON value (object, or array in declaration order with defaults for missing
  // trailing elements). Unknown keys are ignored.
  static base::Result<WebRtcSignalRelayData> from_json(const nlohmann::json& value);
  static base::Result<WebRtcSignalRelayData> from_value(const base::json::Value& value);
  // From an inbound event's payload: its "data" member when the payload is an object that has
  // one, else the payload itself.
  static base::Result<WebRtcSignalRelayData> from_event_payload(const nlohmann::json& payload);

  // All eleven keys, sorted; none and non-finite floats as null.
  nlohmann::json to_json() const;
};

// The grant of one remote session; its id keys the host's session map.
struct SignalingSessionGrant {
  std::string id;
  std::string token;
  std::string socket_id;
  std::string peer_id;
  bool offerer = false;

  static base::Result<SignalingSessionGrant> from_json(const nlohmann::json& value);
  static base::Result<SignalingSessionGrant> from_value(const base::json::Value& value);
};

// The stream parameters of a started remote session; all ten keys required.
struct VoQuenbyStartRemoteResultData {
  std::string sender;
  std::string receiver;
  std::string room_id;
  std::string desk_user_uuid;
  std::string remote_desk_user_uuid;
  double max_bitrate = 0;
  std::uint32_t max_framerate = 0;
  double resolution_ratio = 0;
  std::string audio_content_hint;
  std::string video_content_hint;

  static base::Result<VoQuenbyStartRemoteResultData> from_json(const nlohmann::json& value);
  static base::Result<VoQuenbyStartRemoteResultData> from_value(const base::json::Value& value);
};

// "voQuenbyStartRemoteResult", read from the whole payload.
struct VoQuenbyStartRemoteResult {
  std::int32_t code = 0;
  std::optional<std::string> msg;
  std::optional<std::string> message;
  std::optional<VoQuenbyStartRemoteResultData> data;
  std::optional<SignalingSessionGrant> session;

  static base::Result<VoQuenbyStartRemoteResult> from_json(const nlohmann::json& value);
  static base::Result<VoQuenbyStartRemoteResult> from_value(const base::json::Value& value);
};

// "voQuenbySessionEnded".
struct VoQuenbySessionEndedEvent {
  std::string session_id;
  std::string peer_id;
  std::string reason;

  static base::Result<VoQuenbySessionEndedEvent> from_json(const nlohmann::json& value);
  static base::Result<VoQuenbySessionEndedEvent> from_value(const base::json::Value& value);
  // Its "data" member when the payload is an object that has one, else the payload itself.
  static base::Result<VoQuenbySessionEndedEvent> from_event_payload(const nlohmann::json& payload);
};

// The envelope of every outbound event. It refers to its payload, which must outlive it. The
// host never fills the five other fields; they are written as null.
template <typename T>
struct WsEnvelope {
  explicit WsEnvelope(const T& payload) : data(payload) {}

  const T& data;
  std::optional<std::string> request_id;
  std::optional<std::string> socket_id;
  std::optional<nlohmann::json> user_info;
  std::optional<std::string> user_token;
  std::optional<std::uint64_t> time;

  // Keys sorted: "data", "request_id", "socket_id", "time", "user_info", "user_token".
  nlohmann::json to_json() const {
    auto opt = [](const auto& o) -> nlohmann::json {
      if (o) return nlohmann::json(*o);
      return nullptr;
    };
    nlohmann::json j = nlohmann::json::object();
    j["data"] = data.to_json();
    j["request_id"] = opt(request_id);
    j["socket_id"] = opt(socket_id);
    j["time"] = opt(time);
    j["user_info"] = opt(user_info);
    j["user_token"] = opt(user_token);
    return j;
  }
};

// The payload an inbound relay or session-end event is read from (see from_event_payload).
const nlohmann::json& event_record(const nlohmann::json& payload);

// ---- HTTP API ------------------------------------------------------------------------------

// The body of the device-user login call.
struct DeskUserLoginRequest {
  std::string uuid;
  std::string password;

  // Compact, keys in declaration order: {"uuid":…,"password":…}.
  std::string to_text() const;
};

// The device user returned by the create and login calls.
struct DeskUserCredentials {
  std::string uuid;
  std::string password;
};

// One ICE server. "urls" is kept as it came (any JSON value, null included).
struct IceServerConfig {
  nlohmann::json urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// The ICE-server list.
struct IceServersResponseData {
  std::vector<IceServerConfig> ice_servers;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> refresh_after;
};

// The common answer of the API. Reading takes the whole response body; every error text ends
// with " at line L column C".
template <typename T>
struct ApiResponse {
  std::int32_t code = 0;
  T data{};
  std::string message;

  static base::Result<ApiResponse> from_text(std::string_view body);
};

extern template struct ApiResponse<DeskUserCredentials>;
extern template struct ApiResponse<IceServersResponseData>;

}  // namespace quenby_proto::signaling
