// The two data channels between the host and a controller: JSON packets on "MessageChannel"
// with their payload records, and the control messages of "ImageTransfer".
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "quenby_proto/window.hpp"

namespace quenby_proto::datachannel {

// ---- outgoing payloads (written as generic JSON values: keys sorted) ------------------------

// "remoteWindowsResult": one window-list entry per packet, then one with done.
struct RemoteWindowsResultData {
  std::optional<window::RemoteWindowSource> source;
  std::optional<bool> done;
  std::optional<std::string> error;
  nlohmann::json to_json() const;
};

// "remoteWindowSelected".
struct RemoteWindowSelectedData {
  std::optional<bool> pinned;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> resume_token;
  std::optional<std::string> image_paste_session;
  std::optional<std::string> host_platform;
  std::optional<std::string> host_version;
  std::optional<std::string> error;
  nlohmann::json to_json() const;
};

// "remoteControllerStateResult".
struct RemoteControllerStateResultData {
  bool supported = false;
  std::optional<std::string> host_platform;
  std::optional<std::string> host_version;
  nlohmann::json to_json() const;
};

// "remoteTextSync".
struct RemoteTextSyncData {
  std::uint64_t seq = 0;
  std::string text;
  bool is_password = false;
  bool is_multi_line = false;
  bool append_only = false;
  nlohmann::json to_json() const;
};

// "remoteClipboardSync".
struct RemoteClipboardSyncData {
  std::string text;
  nlohmann::json to_json() const;
};

// "remoteInputResult".
struct RemoteInputResultData {
  std::optional<std::string> error;
  bool input_blocked = false;
  nlohmann::json to_json() const;
};

// ---- the packet ----------------------------------------------------------------------------

// One "MessageChannel" text message.
struct MessageChannelPacket {
  std::string msg_type;
  std::optional<std::string> request_id;
  nlohmann::json data;  // null when there is no payload

  MessageChannelPacket() = default;
  // The packet for an outgoing payload: one of the six records above, or a ready generic JSON
  // value (nlohmann::json, whose keys are always sorted).
  template <typename Payload>
  MessageChannelPacket(std::string msg_type_, std::optional<std::string> request_id_,
                       const Payload& payload)
      : msg_type(std::move(msg_type_)),
        request_id(std::move(request_id_)),
        data(payload_json(payload)) {}

  // One complete JSON text: an object (unknown keys ignored, a repeated top-level key refused,
  // "data" null when absent) or the array [msgType, requestId, data?]. Errors end with
  // " at line L column C".
  static base::Result<MessageChannelPacket> from_text(std::string_view text);
  // Compact: "msgType", "requestId" (only when present), "data".
  std::string to_text() const;

  friend bool operator==(const MessageChannelPacket&, const MessageChannelPacket&) = default;

 private:
  template <typename Payload>
  static nlohmann::json payload_json(const Payload& payload) {
    if constexpr (std::is_same_v<Payload, nlohmann::json>) {
      return payload;
    } else {
      return payload.to_json();
    }
  }
};

// ---- incoming payloads (read from the packet's data value) ----------------------------------
//
// Each reader takes the data value: an object (unknown keys ignored) or an array of the values
// in declaration order (missing trailing elements count as absent keys, extra elements are
// refused). Errors carry no place.

// "remoteWindowsRequest".
struct RemoteWindowsRequestData {
  std::optional<bool> previews;
  static base::Result<RemoteWindowsRequestData> from_json(const nlohmann::json& data);
};

// "remoteWindowSelect".
struct RemoteWindowSelectRequestData {
  bool pin = false;
  std::optional<std::string> id;
  std::optional<std::string> resume_token;
  std::optional<std::string> mode;
  std::optional<std::string> app;

  static base::Result<RemoteWindowSelectRequestData> from_json(const nlohmann::json& data);
  // A pinned request names exactly one window ("window:{n}:0", n a non-zero u64) and nothing
  // else; otherwise "固定窗口请求必须只指定窗口 ID".
  base::Result<void> validate_pin() const;
};

inline constexpr std::string_view kPinRequestError = "固定窗口请求必须只指定窗口 ID";

// "remoteControllerState".
struct RemoteControllerStateData {
  bool visible = false;
  bool video = false;
  static base::Result<RemoteControllerStateData> from_json(const nlohmann::json& data);
};

// "voQuenbyBehavior": one input action.
struct RemoteBehaviorData {
  std::string type;  // read by deserialize_behavior_type
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> dx;
  std::optional<double> dy;
  std::optional<std::vector<nlohmann::json>> key;
  std::optional<std::string> text;
  std::optional<std::int32_t> amount;
  std::optional<bool> enter;
  std::optional<std::uint64_t> sync_seq;

  static base::Result<RemoteBehaviorData> from_json(const nlohmann::json& data);
  static base::Result<RemoteBehaviorData> from_value(const base::json::Value& data);
};

// "remoteImagePaste".
struct RemoteImagePasteRequestData {
  std::string session_id;
  std::string id;  // read by deserialize_id_as_string
  static base::Result<RemoteImagePasteRequestData> from_json(const nlohmann::json& data);
};

// Behaviour codes, index to name.
inline constexpr std::array<std::string_view, 20> kBehaviorCodes = {
    "mouseMove",          "mouseDrag",          "pressButtonLeft", "pressButtonRight",
    "releaseButtonLeft",  "releaseButtonRight", "setPosition",     "doubleClick",
    "leftClick",          "rightClick",         "scrollDown",      "scrollUp",
    "scrollLeft",         "scrollRight",        "keyboardType",    "keyboardPressKey",
    "keyboardReleaseKey", "releaseAll",         "resumeInput",     "keyboardReplace",
};

// A behaviour "type": a string as it is, an integer code 0..19 as its name, any other number
// "unknown", anything else the empty text.
std::string deserialize_behavior_type(const base::json::Value& value);
std::string deserialize_behavior_type(const nlohmann::json& value);
// An id sent as a string or a number: the string, or the number's JSON text; anything else the
// empty text.
std::string deserialize_id_as_string(const base::json::Value& value);
std::string deserialize_id_as_string(const nlohmann::json& value);

// ---- "ImageTransfer" control messages ------------------------------------------------------

// What the controller sends, tagged by "type".
struct ImageTransferClientControl {
  struct Start {
    std::string id;
    std::string session_id;
    std::uint64_t size = 0;
    std::string mime;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Finish {
    std::string id;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  struct Cancel {
    std::string id;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };

  std::variant<Start, Finish, Cancel> value;

  // One complete JSON text: an object with "type" anywhere, or [type, values...]. Errors end
  // with " at line L column C".
  static base::Result<ImageTransferClientControl> from_text(std::string_view text);

  friend bool operator==(const ImageTransferClientControl&,
                         const ImageTransferClientControl&) = default;
};

// What the host replies, written compact with "type" first.
struct ImageTransferServerControl {
  struct Ready {
    std::string id;
  };
  struct Uploaded {
    std::string id;
  };
  struct Done {
    std::string id;
  };
  struct Error {
    std::optional<std::string> id;  // left out when none
    std::string message;
  };

  std::variant<Ready, Uploaded, Done, Error> value;

  std::string to_text() const;
};

}  // namespace quenby_proto::datachannel
