// A JSON text read into the nlohmann::json that nlohmann's own reader gives (a repeated key keeps
// its last value, "-0" is a signed integer), but by our reader, which takes long strings in runs
// rather than byte by byte (a page snapshot is megabytes of JSON inside JSON) and stops at its
// nesting depth (ParseOptions::max_depth), which bounds every walk over the value afterwards.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.hpp"

namespace base::json {

// Our reader's error (bad JSON, nesting too deep, a byte order mark) is the answer: no second
// reader takes what ours refuses. Outside JSON that becomes an nlohmann::json goes through here.
ReadResult<nlohmann::json> parse_nlohmann(std::string_view text);

}  // namespace base::json
