// Reading and writing one DevTools message text, apart from the client so that its users need
// not pull in the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane_bridge::cdp {

// The message, read once (a repeated key keeps its last value, at its first place; nesting bounded
// by the reader's depth); the reader's text ("... at line L column C") when it is not JSON.
base::Result<base::json::Value> read_message(std::string_view text);

// One request as the page reads it, {"id","method","params"}; a parameter that cannot be written
// (a string that is not UTF-8) fails.
base::Result<std::string> request_text(std::uint64_t id, std::string_view method,
                                       base::json::Value params);

}  // namespace corvane_bridge::cdp
