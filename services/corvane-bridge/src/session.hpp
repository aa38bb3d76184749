// A viewer's session with the bridge: the commands it sends and the messages that wrap what its
// open applications report.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::session {

enum class Mode { Stream, Dom };

std::string_view name(Mode m);

// One session command, tagged by "type"; every variant refuses keys it does not list.
struct Command {
  struct DiscoverApps {
    bool refresh = false;
    std::optional<base::Uuid> catalog;  // missing or null: none
  };
  struct ApplicationOpen {
    base::Uuid id;              // the route id the viewer chose
    std::string applicationId;  // looked up by the session, not checked here
    Mode mode = Mode::Stream;
  };
  struct ApplicationInput {
    base::Uuid id;
    base::json::Value command;  // one viewer input, read by whoever handles it
  };
  struct ApplicationDetach {
    base::Uuid id;
  };

  std::variant<DiscoverApps, ApplicationOpen, ApplicationInput, ApplicationDetach> value;

  static base::json::ReadResult<Command> read(const base::json::Value& v);
};

// The 15 input types an open application takes; the session answers others with
// kUnsupportedInput.
bool input_allowed(const base::json::Value& command);
inline constexpr std::string_view kUnsupportedInput = "不支持的应用输入。";

// {"applicationId", "dom", "mode", "type": "application-ready"}.
nlohmann::json ready(std::string_view application_id, Mode mode, bool dom);
// {"id": route, "message", "type": "application-message"}.
nlohmann::json scoped(const base::Uuid& route, nlohmann::json message);

}  // namespace corvane_bridge::session
