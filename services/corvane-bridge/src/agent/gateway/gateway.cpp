#include "corvane_bridge/gateway.hpp"

#include <array>
#include <utility>

#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::gateway {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

// ---- device commands ----

namespace {

constexpr std::array<std::string_view, 8> kTypes = {
    "discover", "open", "input", "detach", "dom-offer", "dom-close", "open-workspace-folder",
    "paired"};
constexpr std::array<std::string_view, 2> kSpaces = {"personal", "team"};

record::StructReader variant(std::string text) { return tagged::variant(std::move(text), "type"); }

ReadResult<WorkspaceSpace> read_space(const Value& v) {
  if (!v.is_string()) return std::unexpected(record::type_error(v, "variant identifier"));
  if (v.as_string() == kSpaces[0]) return WorkspaceSpace::Personal;
  if (v.as_string() == kSpaces[1]) return WorkspaceSpace::Team;
  return std::unexpected(record::error_at(v, record::unknown_variant(v.as_string(), kSpaces)));
}

// A free value, its repeated keys one as a generic JSON map has them.
ReadResult<Value> read_value(const Value& v) { return v.collapsed(); }

ReadResult<std::vector<protocol::IceServer>> read_ice_servers(const Value& v) {
  return record::read_vec(v, protocol::read_ice_server);
}

template <typename T>
ReadResult<Command> finish(ReadResult<void> r, T&& v) {
  return tagged::wrap<Command>(std::move(r), std::forward<T>(v));
}

}  // namespace

ReadResult<Command> Command::read(const Value& v) {
  auto type = record::read_tag(v, "type", "internally tagged enum Command", kTypes);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "discover") {
    Discover d;
    auto r = variant("struct variant Command::Discover")
                 .field("refresh", record::into(d.refresh, record::read_bool))
                 .read(v);
    return finish(r, d);
  }
  if (t == "open") {
    Open o;
    auto r = variant("struct variant Command::Open")
                 .field("id", record::into(o.id, record::read_uuid))
                 .field("applicationId", record::into(o.applicationId, record::read_string))
                 .read(v);
    return finish(r, std::move(o));
  }
  if (t == "input") {
    Input i;
    auto r = variant("struct variant Command::Input")
                 .field("id", record::into(i.id, record::read_uuid))
                 .field("applicationId", record::into(i.applicationId, record::read_string))
                 .field("command", record::into(i.command, read_value))
                 .read(v);
    return finish(r, std::move(i));
  }
  if (t == "detach" || t == "dom-close") {
    base::Uuid id;
    std::string app;
    auto r = variant(t == "detach" ? "struct variant Command::Detach"
                                   : "struct variant Command::DomClose")
                 .field("id", record::into(id, record::read_uuid))
                 .field("applicationId", record::into(app, record::read_string))
                 .read(v);
    if (t == "detach") return finish(r, Detach{id, std::move(app)});
    return finish(r, DomClose{id, std::move(app)});
  }
  if (t == "dom-offer") {
    DomOffer o;
    auto r = variant("struct variant Command::DomOffer")
                 .field("id", record::into(o.id, record::read_uuid))
                 .field("applicationId", record::into(o.applicationId, record::read_string))
                 .field("offer", record::into(o.offer, record::read_string))
                 .field("key", record::into(o.key, record::read_string))
                 .field("iceServers", record::into(o.iceServers, read_ice_servers))
                 .read(v);
    return finish(r, std::move(o));
  }
  if (t == "open-workspace-folder") {
    OpenWorkspaceFolder o;
    auto r = variant("struct variant Command::OpenWorkspaceFolder")
                 .field("id", record::into(o.id, record::read_uuid))
                 .field("applicationId", record::into(o.applicationId, record::read_string))
                 .field("space", record::into(o.space, read_space))
                 .field("path", record::into(o.path, record::read_string))
                 .read(v);
    return finish(r, std::move(o));
  }
  // "paired" takes no fields and ignores any it is given.
  auto r =
      variant("struct variant Command::Paired").unknown_keys(record::UnknownKeys::Ignore).read(v);
  return finish(r, Paired{});
}

namespace {
ReadResult<std::optional<Command>> read_command(const Value& c) {
  auto cmd = Command::read(c);
  if (!cmd) return std::unexpected(cmd.error());
  return std::optional<Command>(std::move(*cmd));
}
}  // namespace

ReadResult<Request> Request::read(const Value& v) {
  base::Uuid request_id;
  std::optional<Command> command;
  auto r = record::StructReader("struct Request")
               .field("requestId", record::into(request_id, record::read_uuid))
               .field("command", record::into(command, read_command))
               .unknown_keys(record::UnknownKeys::Refuse)
               .allow_array(false)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return Request{request_id, std::move(*command)};
}

// ---- answers ----

Value answer_frame(const base::Uuid& request, const Value& result) {
  return Value::object({{"requestId", request.to_string()}, {"result", result}});
}

std::string frame_text(const Value& frame) {
  return base::json::write_compact(frame, base::json::KeyOrder::kSorted);
}

base::Awaitable<void> reply(Outgoing outgoing, base::Uuid request, Value result,
                            std::chrono::steady_clock::duration wait) {
  auto frame = answer_frame(request, result);
  (void)co_await base::timeout(wait, outgoing.send(std::move(frame)));
}

bool try_reply(Outgoing& outgoing, const base::Uuid& request, const Value& result) {
  return outgoing.try_send(answer_frame(request, result)).has_value();
}

// ---- the Windows cloud-drive path ----

namespace {

bool reserved_device_name(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

bool valid_component(std::string_view c) {
  if (c.empty() || base::text::utf16_length(c) > 255) return false;
  if (c.find("..") != std::string_view::npos) return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  // Control characters: below U+0020 and U+007F to U+009F (C1 controls are C2 80 to C2 9F).
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto b = static_cast<unsigned char>(c[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < c.size()) {
      auto n = static_cast<unsigned char>(c[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
    if (std::string_view(":\\\"*?<>|%").find(c[i]) != std::string_view::npos) return false;
  }
  return !reserved_device_name(c);
}

}  // namespace

base::Result<std::vector<std::string>> workspace_components(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (base::text::utf16_length(path) > 2048) return base::fail("云盘目录无效");
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto c = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!valid_component(c)) return base::fail("云盘目录无效");
    out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace corvane_bridge::gateway
