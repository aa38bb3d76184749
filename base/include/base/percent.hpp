// Percent-encoding of URL components (RFC 3986): unreserved bytes A-Z a-z 0-9 - . _ ~ stay,
// every other byte of the UTF-8 text becomes %XX with upper-case hex digits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base::percent {

std::string encode(std::string_view component);
// Strict: "%" must be followed by two hex digits (either case). "+" is kept as it is. The result
// holds raw bytes; callers that need text check it with base::text::is_valid_utf8.
Result<std::string> decode(std::string_view text);

// "a=1&b=x%20y" from (name, value) pairs, both sides encoded, in the order given.
std::string query(const std::vector<std::pair<std::string, std::string>>& params);

// The pairs of an application/x-www-form-urlencoded text, in order ("+" is a space; an escape
// that is not one stays as written; invalid UTF-8 is replaced).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);
// The form-urlencoded text of the pairs, in order (a space becomes "+").
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace base::percent
