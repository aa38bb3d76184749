// The bridge's JSON value in tests: a value written as JSON text in the test, a command patched
// from a good one, and a value printed as its JSON when an expectation fails.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace base::json {

inline void PrintTo(const Value& v, std::ostream* os) { *os << write_compact(v); }

}  // namespace base::json

namespace corvane_test {

// The value of a JSON text; a text that does not read fails the test and gives null.
inline base::json::Value json_value(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) {
    ADD_FAILURE() << v.error().text(true) << ": " << text;
    return {};
  }
  return std::move(*v);
}

// The value's text with its keys sorted at every depth: objects from a page compare whatever
// order their keys were made in.
inline std::string sorted_text(const base::json::Value& v) {
  return base::json::write_compact(v, base::json::KeyOrder::kSorted);
}

// An object with each member of the patch set over the base's (added when it has none).
inline base::json::Value patched(base::json::Value base, const base::json::Value& patch) {
  for (const auto& m : patch.members()) base.set(m.key, m.value);
  return base;
}

}  // namespace corvane_test
