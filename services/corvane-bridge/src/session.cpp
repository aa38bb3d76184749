#include "session.hpp"

#include <array>

#include "base/record.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::session {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::array<std::string_view, 4> kTypes = {"discover-apps", "application-open",
                                                    "application-input", "application-detach"};
constexpr std::array<std::string_view, 2> kModes = {"stream", "dom"};
constexpr std::array<std::string_view, 15> kInputTypes = {
    "key",         "sync",         "text",          "click",          "hover",
    "select",      "scroll",       "selection",     "contextmenu",    "file-upload",
    "native-menu", "canvas-video", "resize-window", "respond-dialog", "directory-picker"};

record::StructReader variant(std::string text) { return tagged::variant(std::move(text), "type"); }

ReadResult<Mode> read_mode(const Value& v) {
  if (!v.is_string()) return std::unexpected(record::type_error(v, "variant identifier"));
  if (v.as_string() == kModes[0]) return Mode::Stream;
  if (v.as_string() == kModes[1]) return Mode::Dom;
  return std::unexpected(record::error_at(v, record::unknown_variant(v.as_string(), kModes)));
}

template <typename T>
ReadResult<Command> finish(ReadResult<void> r, T&& v) {
  return tagged::wrap<Command>(std::move(r), std::forward<T>(v));
}

}  // namespace

std::string_view name(Mode m) { return kModes[m == Mode::Stream ? 0 : 1]; }

ReadResult<Command> Command::read(const Value& v) {
  auto type = record::read_tag(v, "type", "internally tagged enum Command", kTypes);
  if (!type) return std::unexpected(type.error());
  if (*type == "discover-apps") {
    DiscoverApps d;
    auto r = variant("struct variant Command::DiscoverApps")
                 .field("refresh", record::into(d.refresh, record::read_bool))
                 .field("catalog",
                        record::into(d.catalog,
                                     [](const Value& c) {
                                       return record::read_option(c, record::read_uuid);
                                     }),
                        record::Presence::Default)
                 .read(v);
    return finish(r, std::move(d));
  }
  if (*type == "application-open") {
    ApplicationOpen o;
    auto r = variant("struct variant Command::ApplicationOpen")
                 .field("id", record::into(o.id, record::read_uuid))
                 .field("applicationId", record::into(o.applicationId, record::read_string))
                 .field("mode", record::into(o.mode, read_mode))
                 .read(v);
    return finish(r, std::move(o));
  }
  if (*type == "application-input") {
    ApplicationInput i;
    auto r = variant("struct variant Command::ApplicationInput")
                 .field("id", record::into(i.id, record::read_uuid))
                 .field("command", record::into(i.command, record::read_any))
                 .read(v);
    return finish(r, std::move(i));
  }
  ApplicationDetach d;
  auto r = variant("struct variant Command::ApplicationDetach")
               .field("id", record::into(d.id, record::read_uuid))
               .read(v);
  return finish(r, std::move(d));
}

bool input_allowed(const Value& command) {
  const Value* type = command.is_object() ? command.find("type") : nullptr;
  if (!type || !type->is_string()) return false;
  for (auto t : kInputTypes)
    if (t == type->as_string()) return true;
  return false;
}

nlohmann::json ready(std::string_view application_id, Mode mode, bool dom) {
  return nlohmann::json{{"type", "application-ready"},
                        {"applicationId", application_id},
                        {"mode", name(mode)},
                        {"dom", dom}};
}

nlohmann::json scoped(const base::Uuid& route, nlohmann::json message) {
  return nlohmann::json{
      {"type", "application-message"}, {"id", route.to_string()}, {"message", std::move(message)}};
}

}  // namespace corvane_bridge::session
