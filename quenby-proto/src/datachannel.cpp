#include "quenby_proto/datachannel.hpp"

#include <charconv>

#include "reading.hpp"

namespace quenby_proto::datachannel {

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
using detail::put_if;
using detail::read_free_json;
using detail::read_integer;
using detail::read_record;

namespace {

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- outgoing payloads ---------------------------------------------------------------------

nlohmann::json RemoteWindowsResultData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  put_if(j, "done", done);
  put_if(j, "error", error);
  if (source) j["source"] = source->to_json();
  return j;
}

nlohmann::json RemoteWindowSelectedData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  put_if(j, "error", error);
  put_if(j, "hostPlatform", host_platform);
  put_if(j, "hostVersion", host_version);
  put_if(j, "id", id);
  put_if(j, "imagePasteSession", image_paste_session);
  put_if(j, "name", name);
  put_if(j, "pinned", pinned);
  put_if(j, "resumeToken", resume_token);
  return j;
}

nlohmann::json RemoteControllerStateResultData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  put_if(j, "hostPlatform", host_platform);
  put_if(j, "hostVersion", host_version);
  j["supported"] = supported;
  return j;
}

nlohmann::json RemoteTextSyncData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["appendOnly"] = append_only;
  j["isMultiLine"] = is_multi_line;
  j["isPassword"] = is_password;
  j["seq"] = seq;
  j["text"] = text;
  return j;
}

nlohmann::json RemoteClipboardSyncData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["text"] = text;
  return j;
}

nlohmann::json RemoteInputResultData::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  put_if(j, "error", error);
  j["inputBlocked"] = input_blocked;
  return j;
}

// ---- the packet ----------------------------------------------------------------------------

base::Result<MessageChannelPacket> MessageChannelPacket::from_text(std::string_view text) {
  return base::record::from_text<MessageChannelPacket>(text, [](const Value& v) {
    return read_record<MessageChannelPacket>(v, [](MessageChannelPacket& o) {
      // The data value is a generic one: repeated keys inside it fold, the last one wins.
      StructReader r("struct MessageChannelPacket");
      r.field("msgType", into(o.msg_type, read_string))
          .field("requestId", into(o.request_id, optional_of(read_string)), Presence::Optional)
          .field("data", into(o.data, read_free_json), Presence::Default);
      return r;
    });
  });
}

std::string MessageChannelPacket::to_text() const {
  std::string out = "{\"msgType\":";
  out += compact(msg_type);
  if (request_id) {
    out += ",\"requestId\":";
    out += compact(*request_id);
  }
  out += ",\"data\":";
  out += compact(data);
  out += '}';
  return out;
}

// ---- field readers -------------------------------------------------------------------------

std::string deserialize_behavior_type(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return value.as_string();
    case Value::Kind::kUInt:
      if (value.as_uint() < kBehaviorCodes.size()) {
        return std::string(kBehaviorCodes[static_cast<std::size_t>(value.as_uint())]);
      }
      return "unknown";
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
      return "unknown";
    default:
      return {};
  }
}

std::string deserialize_behavior_type(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    auto code = value.get<std::uint64_t>();
    if (code < kBehaviorCodes.size()) return std::string(kBehaviorCodes[code]);
    return "unknown";
  }
  if (value.is_number()) return "unknown";
  return {};
}

std::string deserialize_id_as_string(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return value.as_string();
    case Value::Kind::kUInt:
      return std::to_string(value.as_uint());
    case Value::Kind::kInt:
      return std::to_string(value.as_int());
    case Value::Kind::kFloat:
      return compact(nlohmann::json(value.as_float()));
    default:
      return {};
  }
}

std::string deserialize_id_as_string(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return compact(value);
  return {};
}

namespace {

ReadResult<std::string> read_behavior_type(const Value& v) { return deserialize_behavior_type(v); }
ReadResult<std::string> read_id_as_string(const Value& v) { return deserialize_id_as_string(v); }

// Payload readers: the value came from a generic JSON value, so keys are unique.
StructReader payload_reader(std::string text) {
  StructReader r(std::move(text));
  r.too_long(TooLong::FewerElements).duplicate_keys(base::record::DuplicateKeys::LastWins);
  return r;
}

ReadResult<RemoteWindowsRequestData> read_windows_request(const Value& v) {
  return read_record<RemoteWindowsRequestData>(v, [](RemoteWindowsRequestData& o) {
    auto r = payload_reader("struct RemoteWindowsRequestData");
    r.field("previews", into(o.previews, optional_of(read_bool)), Presence::Default);
    return r;
  });
}

ReadResult<RemoteWindowSelectRequestData> read_window_select(const Value& v) {
  return read_record<RemoteWindowSelectRequestData>(v, [](RemoteWindowSelectRequestData& o) {
    const auto d = Presence::Default;
    auto r = payload_reader("struct RemoteWindowSelectRequestData");
    r.field("pin", into(o.pin, read_bool), d)
        .field("id", into(o.id, optional_of(read_string)), d)
        .field("resumeToken", into(o.resume_token, optional_of(read_string)), d)
        .field("mode", into(o.mode, optional_of(read_string)), d)
        .field("app", into(o.app, optional_of(read_string)), d);
    return r;
  });
}

ReadResult<RemoteControllerStateData> read_controller_state(const Value& v) {
  return read_record<RemoteControllerStateData>(v, [](RemoteControllerStateData& o) {
    auto r = payload_reader("struct RemoteControllerStateData");
    r.field("visible", into(o.visible, read_bool), Presence::Default)
        .field("video", into(o.video, read_bool), Presence::Default);
    return r;
  });
}

ReadResult<RemoteBehaviorData> read_behavior(const Value& v) {
  return read_record<RemoteBehaviorData>(v, [](RemoteBehaviorData& o) {
    const auto d = Presence::Default;
    auto r = payload_reader("struct RemoteBehaviorData");
    r.field("type", into(o.type, read_behavior_type), d)
        .field("x", into(o.x, optional_of(read_f64)), d)
        .field("y", into(o.y, optional_of(read_f64)), d)
        .field("dx", into(o.dx, optional_of(read_f64)), d)
        .field("dy", into(o.dy, optional_of(read_f64)), d)
        .field("key", into(o.key, optional_of([](const Value& x) {
                             return base::record::read_vec(x, read_free_json);
                           })),
               d)
        .field("text", into(o.text, optional_of(read_string)), d)
        .field("amount", into(o.amount, optional_of(read_integer<std::int32_t>)), d)
        .field("enter", into(o.enter, optional_of(read_bool)), d)
        .field("syncSeq", into(o.sync_seq, optional_of(read_integer<std::uint64_t>)), d);
    return r;
  });
}

ReadResult<RemoteImagePasteRequestData> read_image_paste(const Value& v) {
  return read_record<RemoteImagePasteRequestData>(v, [](RemoteImagePasteRequestData& o) {
    auto r = payload_reader("struct RemoteImagePasteRequestData");
    r.field("sessionId", into(o.session_id, read_string))
        .field("id", into(o.id, read_id_as_string));
    return r;
  });
}

template <typename T, typename F>
base::Result<T> from_data(const nlohmann::json& data, F reader) {
  return detail::without_position(reader(detail::to_value(data)));
}

}  // namespace

// ---- incoming payloads ---------------------------------------------------------------------

base::Result<RemoteWindowsRequestData> RemoteWindowsRequestData::from_json(
    const nlohmann::json& data) {
  return from_data<RemoteWindowsRequestData>(data, read_windows_request);
}

base::Result<RemoteWindowSelectRequestData> RemoteWindowSelectRequestData::from_json(
    const nlohmann::json& data) {
  return from_data<RemoteWindowSelectRequestData>(data, read_window_select);
}

base::Result<RemoteControllerStateData> RemoteControllerStateData::from_json(
    const nlohmann::json& data) {
  return from_data<RemoteControllerStateData>(data, read_controller_state);
}

base::Result<RemoteBehaviorData> RemoteBehaviorData::from_json(const nlohmann::json& data) {
  return from_data<RemoteBehaviorData>(data, read_behavior);
}
base::Result<RemoteBehaviorData> RemoteBehaviorData::from_value(const Value& data) {
  return detail::without_position(read_behavior(data));
}

base::Result<RemoteImagePasteRequestData> RemoteImagePasteRequestData::from_json(
    const nlohmann::json& data) {
  return from_data<RemoteImagePasteRequestData>(data, read_image_paste);
}

namespace {

// The window number of a pinned id "window:{n}:0": an optional "+" and decimal digits that fit
// in 64 bits.
std::optional<std::uint64_t> pinned_window_number(std::string_view id) {
  constexpr std::string_view kPrefix = "window:";
  constexpr std::string_view kSuffix = ":0";
  if (id.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!id.starts_with(kPrefix) || !id.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size(), id.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty()) return std::nullopt;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

base::Result<void> RemoteWindowSelectRequestData::validate_pin() const {
  if (!pin) return {};
  auto number = id ? pinned_window_number(*id) : std::nullopt;
  bool only_id = !resume_token && !mode && !app;
  if (number && *number != 0 && only_id) return {};
  return base::fail(std::string(kPinRequestError));
}

// ---- "ImageTransfer" control messages ------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 3> kControlVariants = {"start", "finish", "cancel"};

// The body of one variant; "type" is the tag, in an array it is the first element.
StructReader variant_reader(std::string text) {
  StructReader r(std::move(text));
  r.skip_key("type").skip_leading(1).too_long(TooLong::InSequence);
  return r;
}

ReadResult<ImageTransferClientControl> read_control_body(const Value& v, std::string_view tag) {
  if (tag == "start") {
    auto start =
        read_record<ImageTransferClientControl::Start>(v, [](ImageTransferClientControl::Start& o) {
          auto r = variant_reader("struct variant ImageTransferClientControl::Start");
          r.field("id", into(o.id, read_id_as_string))
              .field("sessionId", into(o.session_id, read_string))
              .field("size", into(o.size, read_integer<std::uint64_t>))
              .field("mime", into(o.mime, read_string));
          return r;
        });
    if (!start) return std::unexpected(start.error());
    return ImageTransferClientControl{std::move(*start)};
  }
  auto id_only = [&](std::string text) -> ReadResult<std::string> {
    std::string id;
    auto r = variant_reader(std::move(text));
    r.field("id", into(id, read_id_as_string));
    auto ok = r.read(v);
    if (!ok) return std::unexpected(ok.error());
    return id;
  };
  if (tag == "finish") {
    auto id = id_only("struct variant ImageTransferClientControl::Finish");
    if (!id) return std::unexpected(id.error());
    return ImageTransferClientControl{ImageTransferClientControl::Finish{std::move(*id)}};
  }
  auto id = id_only("struct variant ImageTransferClientControl::Cancel");
  if (!id) return std::unexpected(id.error());
  return ImageTransferClientControl{ImageTransferClientControl::Cancel{std::move(*id)}};
}

}  // namespace

base::Result<ImageTransferClientControl> ImageTransferClientControl::from_text(
    std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return std::unexpected(v.error().error(true));
  auto tag = base::record::read_tag(*v, "type", "internally tagged enum ImageTransferClientControl",
                                    kControlVariants);
  if (!tag) return std::unexpected(tag.error().error(true));
  // The variant's fields are read from the buffered members once the whole value is in, so
  // their faults name no place.
  auto body = read_control_body(*v, *tag);
  if (!body) return std::unexpected(body.error().error(false));
  return std::move(*body);
}

std::string ImageTransferServerControl::to_text() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::visit(
      [&j](const auto& reply) {
        using T = std::decay_t<decltype(reply)>;
        if constexpr (std::is_same_v<T, Ready>) {
          j["type"] = "ready";
          j["id"] = reply.id;
        } else if constexpr (std::is_same_v<T, Uploaded>) {
          j["type"] = "uploaded";
          j["id"] = reply.id;
        } else if constexpr (std::is_same_v<T, Done>) {
          j["type"] = "done";
          j["id"] = reply.id;
        } else {
          j["type"] = "error";
          if (reply.id) j["id"] = *reply.id;
          j["message"] = reply.message;
        }
      },
      value);
  return base::json::write_compact(j);
}

}  // namespace quenby_proto::datachannel
