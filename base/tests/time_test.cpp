#include "base/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace base::time;
using namespace std::chrono;

SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime{seconds{secs} + nanoseconds{nanos}};
}

constexpr std::int64_t kT = 1'781'449'445;  // 2026-06-14T15:04:05Z

TEST(Time, FormatsUtcWithFewestExactFractionDigits) {
  const std::pair<SystemTime, std::string_view> cases[] = {
      {at(kT), "2026-06-14T15:04:05+00:00"},
      {at(kT, 120'000'000), "2026-06-14T15:04:05.120+00:00"},
      {at(kT, 123'456'000), "2026-06-14T15:04:05.123456+00:00"},
      {at(kT, 1), "2026-06-14T15:04:05.000000001+00:00"},
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
      {at(951'782'400), "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(format_rfc3339(t), text);
  EXPECT_EQ(format_rfc3339(at(kT, 123'456'789), Fraction::kMillis, Zone::kZ),
            "2026-06-14T15:04:05.123Z");
  EXPECT_EQ(format_rfc3339(at(kT, 5'000), Fraction::kMicros, Zone::kZ),
            "2026-06-14T15:04:05.000005Z");
  EXPECT_EQ(format_rfc3339(at(kT, 999'999'999), Fraction::kNone), "2026-06-14T15:04:05+00:00");
  EXPECT_EQ(format_rfc3339(at(kT), Fraction::kNanos, Zone::kZ), "2026-06-14T15:04:05.000000000Z");
}

TEST(Time, ParsesOffsetsAndFractions) {
  const std::pair<std::string_view, SystemTime> cases[] = {
      {"2026-06-14T15:04:05Z", at(kT)},
      {"2026-06-14t15:04:05z", at(kT)},
      {"2026-06-14 15:04:05+00:00", at(kT)},
      {"2026-06-14T23:04:05+08:00", at(kT)},
      {"2026-06-14T09:34:05-05:30", at(kT)},
      {"2026-06-14T15:04:05.5Z", at(kT, 500'000'000)},
      {"2026-06-14T15:04:05.123456789Z", at(kT, 123'456'789)},
      {"2026-06-14T15:04:05.1234567891234Z", at(kT, 123'456'789)},
      {"2026-06-14T15:04:05.000000001-00:00", at(kT, 1)},
      {"1969-12-31T23:59:59.5Z", at(-1, 500'000'000)},
      {"2016-12-31T23:59:60Z", at(1'483'228'800)},
  };
  for (const auto& [text, t] : cases) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, t) << text;
  }
  // What the writer writes, the reader reads back exactly.
  for (const std::int64_t ns : {0LL, 120'000'000LL, 123'456'000LL, 7LL}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(at(kT, ns))).value(), at(kT, ns));
    EXPECT_EQ(parse_rfc3339(format_rfc3339(at(kT, ns), Fraction::kNanos, Zone::kZ)).value(),
              at(kT, ns));
  }
}

TEST(Time, RefusesMalformedTimes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "premature end of input"},
      {"2026-06-14T15:04:05", "premature end of input"},
      {"2026-06-14T15:04", "premature end of input"},
      {"2026-06-14T15:04:05.Z", "input contains invalid characters"},
      {"2026-06-14X15:04:05Z", "input contains invalid characters"},
      {"2026-06-14T15:04:05+0800", "input contains invalid characters"},
      {"26-06-14T15:04:05Z", "input contains invalid characters"},
      {"2026-06-14T15:04:05Z ", "trailing input"},
      {"2026-13-14T15:04:05Z", "input is out of range"},
      {"2026-06-14T24:00:00Z", "input is out of range"},
      {"2026-06-14T15:04:05+24:00", "input is out of range"},
      {"2026-02-29T15:04:05Z", "no possible date and time matching input"},
      {"9999-12-31T23:59:59Z", "input is out of range"},
  };
  for (const auto& [text, reason] : cases) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), reason) << text;
  }
}

TEST(Time, UnixMillis) {
  EXPECT_EQ(unix_millis(at(kT, 999'999'999)), 1'781'449'445'999u);
  EXPECT_EQ(unix_millis(at(-5)), 0u);
  EXPECT_GT(unix_millis_now(), 1'700'000'000'000u);
}

}  // namespace
