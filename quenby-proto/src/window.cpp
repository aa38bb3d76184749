#include "quenby_proto/window.hpp"

#include "base/base64.hpp"
#include "reading.hpp"

namespace quenby_proto::window {

using base::json::Value;
using base::record::into;
using base::record::Presence;
using base::record::read_string;
using base::record::StructReader;
using detail::optional_of;
using detail::read_integer;
using detail::read_record;

namespace {

nlohmann::json bounds_json(const WindowBounds& b) {
  nlohmann::json j = nlohmann::json::object();
  j["height"] = b.height;
  j["width"] = b.width;
  j["x"] = b.x;
  j["y"] = b.y;
  return j;
}

nlohmann::ordered_json bounds_ordered(const WindowBounds& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["x"] = b.x;
  j["y"] = b.y;
  j["width"] = b.width;
  j["height"] = b.height;
  return j;
}

}  // namespace

nlohmann::json RemoteWindowSource::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["appIcon"] = app_icon;
  j["appName"] = app_name.value_or("");
  if (bounds) j["bounds"] = bounds_json(*bounds);
  if (bounds_source) j["boundsSource"] = *bounds_source;
  j["id"] = id;
  j["name"] = name;
  if (resume_token) j["resumeToken"] = *resume_token;
  j["thumbnail"] = thumbnail.value_or("");
  return j;
}

nlohmann::ordered_json CliAppWindowRecord::to_ordered_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["hwnd"] = hwnd;
  j["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
  j["app_name"] = app_name;
  j["title"] = title;
  if (bounds) j["bounds"] = bounds_ordered(*bounds);
  return j;
}

std::string CliAppWindowRecord::to_text() const {
  return base::json::write_pretty(to_ordered_json());
}

std::string write_cli_app_window_records(std::span<const CliAppWindowRecord> records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(r.to_ordered_json());
  return base::json::write_pretty(list);
}

std::string WindowResumeTokenPayload::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind;
  j["id"] = id;
  if (title) j["title"] = *title;
  if (app_name) j["appName"] = *app_name;
  if (executable_name) j["executableName"] = *executable_name;
  if (pid) j["pid"] = *pid;
  return std::string(kResumeTokenPrefix) +
         base::base64::encode_url_unpadded(base::json::write_compact(j));
}

std::optional<WindowResumeTokenPayload> WindowResumeTokenPayload::decode(std::string_view token) {
  if (!token.starts_with(kResumeTokenPrefix)) return std::nullopt;
  auto bytes = base::base64::decode_url_unpadded(token.substr(kResumeTokenPrefix.size()));
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto payload = base::record::from_text<WindowResumeTokenPayload>(text, [](const Value& v) {
    return read_record<WindowResumeTokenPayload>(v, [](WindowResumeTokenPayload& o) {
      const auto opt = Presence::Optional;
      StructReader r("struct WindowResumeTokenPayload");
      r.field("kind", into(o.kind, read_string))
          .field("id", into(o.id, read_string))
          .field("title", into(o.title, optional_of(read_string)), opt)
          .field("appName", into(o.app_name, optional_of(read_string)), opt)
          .field("executableName", into(o.executable_name, optional_of(read_string)), opt)
          .field("pid", into(o.pid, optional_of(read_integer<std::uint32_t>)), opt);
      return r;
    });
  });
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

}  // namespace quenby_proto::window
