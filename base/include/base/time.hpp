// Wall-clock times as RFC 3339 text and as milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::time {

using SystemTime = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>,
              "RFC 3339 fractions are read and written with nanosecond precision");

enum class Fraction {
  kAuto,    // none when the nanoseconds are zero, else 3, 6 or 9 digits, the fewest that are exact
  kNone,    // whole seconds (truncated)
  kMillis,  // always 3 digits (truncated)
  kMicros,  // always 6 digits
  kNanos,   // always 9 digits
};

enum class Zone {
  kPlusZero,  // "+00:00"
  kZ,         // "Z"
};

// UTC, e.g. "2026-12-14T15:04:05.123+00:00".
std::string format_rfc3339(SystemTime t, Fraction fraction = Fraction::kAuto,
                           Zone zone = Zone::kPlusZero);
// Accepts "T", "t" or a space between date and time, any number of fraction digits (beyond nine
// are ignored), "Z", "z" or a "+hh:mm"/"-hh:mm" offset; a leap second (":60") counts as the next
// second. The result is the instant in UTC.
Result<SystemTime> parse_rfc3339(std::string_view text);

// Whole milliseconds since the Unix epoch; a time before the epoch gives 0.
std::uint64_t unix_millis(SystemTime t);
std::uint64_t unix_millis_now();

}  // namespace base::time
