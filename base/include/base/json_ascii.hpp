// JSON text that goes into a script's source: every character past ASCII written as a \u escape
// (a surrogate pair above U+FFFF), so that no text (a path, an item id) can end a literal or a
// line of the script around it.
#pragma once

#include <string>

#include "base/json.hpp"

namespace base::json {

// As write_compact with KeyOrder::kAsBuilt, the escapes as nlohmann writes them with
// ensure_ascii; a string that is not UTF-8 is written with replacement characters.
std::string write_compact_ascii(const Value& v);

}  // namespace base::json
