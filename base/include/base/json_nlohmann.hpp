// A JSON text read into the nlohmann::json that nlohmann's own reader gives (a repeated key keeps
// its last value, "-0" is a signed integer), but by our reader, which takes long strings in runs
// rather than byte by byte (a page snapshot is megabytes of JSON inside JSON).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace base::json {

// None when our reader refuses the text (bad JSON, nesting past its depth, a byte order mark):
// nlohmann's reader then decides, with its own value or error.
std::optional<nlohmann::json> parse_nlohmann(std::string_view text);

}  // namespace base::json
