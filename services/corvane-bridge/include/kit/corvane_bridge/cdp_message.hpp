// Reading one DevTools message text, apart from the client so that its users need not pull in
// the connection.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.hpp"

namespace corvane_bridge::cdp {

// The message as nlohmann::json reads it (a repeated key keeps its last value, "-0" is a signed
// integer); the JSON reader's text ("... at line L column C") when it is not JSON.
base::Result<nlohmann::json> read_message(std::string_view text);

}  // namespace corvane_bridge::cdp
