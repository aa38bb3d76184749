#include "base/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace base::time {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out, Error& err) {
  out = 0;
  for (std::size_t k = 0; k < n; ++k, ++pos) {
    if (pos >= s.size()) {
      err = Error("premature end of input");
      return false;
    }
    if (s[pos] < '0' || s[pos] > '9') {
      err = Error("input contains invalid characters");
      return false;
    }
    out = out * 10 + (s[pos] - '0');
  }
  return true;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view allowed, Error& err) {
  if (pos >= s.size()) {
    err = Error("premature end of input");
    return false;
  }
  if (allowed.find(s[pos]) == std::string_view::npos) {
    err = Error("input contains invalid characters");
    return false;
  }
  ++pos;
  return true;
}

}  // namespace

std::string format_rfc3339(SystemTime t, Fraction fraction, Zone zone) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto ns = hms.subseconds().count();
  if (fraction == Fraction::kAuto) {
    fraction = ns == 0               ? Fraction::kNone
               : ns % 1'000'000 == 0 ? Fraction::kMillis
               : ns % 1'000 == 0     ? Fraction::kMicros
                                     : Fraction::kNanos;
  }
  switch (fraction) {
    case Fraction::kMillis:
      out += fmt::format(".{:03}", ns / 1'000'000);
      break;
    case Fraction::kMicros:
      out += fmt::format(".{:06}", ns / 1'000);
      break;
    case Fraction::kNanos:
      out += fmt::format(".{:09}", ns);
      break;
    default:
      break;
  }
  out += zone == Zone::kZ ? "Z" : "+00:00";
  return out;
}

Result<SystemTime> parse_rfc3339(std::string_view s) {
  Error err;
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y, err) || !expect(s, pos, "-", err) || !digits(s, pos, 2, mo, err) ||
      !expect(s, pos, "-", err) || !digits(s, pos, 2, d, err) || !expect(s, pos, "Tt ", err) ||
      !digits(s, pos, 2, h, err) || !expect(s, pos, ":", err) || !digits(s, pos, 2, mi, err) ||
      !expect(s, pos, ":", err) || !digits(s, pos, 2, sec, err))
    return std::unexpected(err);

  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10)
      nanos += (s[pos] - '0') * scale;
    if (pos == start)
      return fail(pos < s.size() ? "input contains invalid characters" : "premature end of input");
  }

  int offset_minutes = 0;
  if (pos >= s.size()) return fail("premature end of input");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!expect(s, pos, "+-", err) || !digits(s, pos, 2, oh, err) || !expect(s, pos, ":", err) ||
        !digits(s, pos, 2, om, err))
      return std::unexpected(err);
    if (oh > 23 || om > 59) return fail("input is out of range");
    offset_minutes = sign * (oh * 60 + om);
  }
  if (pos != s.size()) return fail("trailing input");

  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
    return fail("input is out of range");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return fail("no possible date and time matching input");

  const std::int64_t secs = sys_days{ymd}.time_since_epoch() / std::chrono::seconds{1} + h * 3600 +
                            mi * 60 + sec - offset_minutes * 60;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return fail("input is out of range");
  return SystemTime{nanoseconds{secs * 1'000'000'000 + nanos}};
}

std::uint64_t unix_millis(SystemTime t) {
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_millis_now() { return unix_millis(system_clock::now()); }

}  // namespace base::time
