#include "base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

namespace {

using namespace base::log;

// Counts how often it is formatted.
struct Probe {
  mutable int* count;
};

}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<int> {
  auto format(const Probe& p, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*p.count, ctx);
  }
};

namespace {

// The host agent's variable and default filter, as a typical user of the filter.
constexpr std::string_view kFilterVariable = "VO_QUENBY_LOG";
Filter host_defaults() { return *Filter::parse("quenby_host=info,quenby_media=info"); }
Filter filter_from_env() { return base::log::filter_from_env(kFilterVariable, host_defaults()); }

TEST(Log, DefaultFilterLetsOnlyHostAndMediaInfoThrough) {
  const Filter f = host_defaults();
  const struct {
    Level level;
    std::string_view target;
    bool enabled;
  } cases[] = {
      {Level::kInfo, "quenby_host", true},
      {Level::kWarn, "quenby_host::turn_tcp", true},
      {Level::kInfo, "quenby_media::vp9_encoder", true},
      {Level::kDebug, "quenby_media", false},
      {Level::kWarn, "quenby_platform::macos", false},
      {Level::kError, "rtc::dtls", false},
      {Level::kInfo, "quenby_hostile", false},
      {Level::kOff, "quenby_host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target;
}

TEST(Log, ParsesDirectives) {
  const auto f = Filter::parse(
      " warn, quenby_host=DEBUG ,quenby_host::peer_session=trace,rtc=off,quenby_media,,");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->level_for("anything"), Level::kWarn);
  EXPECT_EQ(f->level_for("quenby_host"), Level::kDebug);
  EXPECT_EQ(f->level_for("quenby_host::config"), Level::kDebug);
  EXPECT_EQ(f->level_for("quenby_host::peer_session"), Level::kTrace);
  EXPECT_EQ(f->level_for("quenby_host::peer_session::ice"), Level::kTrace);
  EXPECT_EQ(f->level_for("rtc::sctp"), Level::kOff);
  EXPECT_EQ(f->level_for("quenby_media"), Level::kTrace);
  EXPECT_EQ(f->most_verbose(), Level::kTrace);
  EXPECT_EQ(Filter::parse("a=info,a=error")->level_for("a"), Level::kError);
  EXPECT_EQ(Filter::parse("")->level_for("quenby_host"), Level::kOff);
  EXPECT_EQ(Filter::parse("2,a=4")->level_for("b"), Level::kWarn);
  EXPECT_EQ(Filter::parse("2,a=4")->level_for("a"), Level::kDebug);

  for (const std::string_view bad : {"quenby_host=loud", "quenby_host=6", "=info", "a b=info",
                                     "quenby_host[span]=info", "a=info=x"}) {
    const auto r = Filter::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid log filter directive `" + std::string(bad) + "`");
  }
}

TEST(Log, FilterFromEnvironmentFallsBackToDefault) {
  const std::string var(kFilterVariable);
  ::setenv(var.c_str(), "debug", 1);
  EXPECT_EQ(filter_from_env().level_for("rtc"), Level::kDebug);
  for (const char* unusable : {"quenby_host=shout", "  ", "\xff"}) {
    ::setenv(var.c_str(), unusable, 1);
    EXPECT_EQ(filter_from_env().level_for("quenby_host"), Level::kInfo) << unusable;
    EXPECT_EQ(filter_from_env().level_for("rtc"), Level::kOff) << unusable;
  }
  ::unsetenv(var.c_str());
  EXPECT_EQ(filter_from_env().level_for("quenby_media::mac_capture"), Level::kInfo);
}

TEST(Log, WritesEnabledEventsAndFormatsNothingForOthers) {
  std::ostringstream out;
  set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  set_filter(host_defaults());

  int formatted = 0;
  const Probe probe{&formatted};
  debug("quenby_host", "hidden", {{"probe", probe}});
  warn("quenby_platform::macos", "hidden", {{"probe", probe}});
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(out.str(), "");

  const std::string id = "s-1";
  info("quenby_host", "session started",
       {{"session_id", id}, {"reason", "offer"}, {"n", 3}, {"probe", probe}});
  EXPECT_EQ(formatted, 1);
  const std::string line = out.str();
  // "<time> <LEVEL> <target>: <message> key=value ..."
  ASSERT_GT(line.size(), 28u);
  EXPECT_EQ(line.substr(27),
            "  INFO quenby_host: session started session_id=s-1 reason=offer n=3 probe=1\n");
  EXPECT_EQ(line[26], 'Z');
  EXPECT_TRUE(enabled(Level::kInfo, "quenby_media"));
  EXPECT_FALSE(enabled(Level::kDebug, "quenby_media"));

  eventf(Level::kWarn, "quenby_host::turn_tcp", "Failed to apply remote SDP answer: {}", probe);
  eventf(Level::kDebug, "quenby_media", "Capture tick skipped: {}", probe);
  EXPECT_EQ(formatted, 2);
  EXPECT_NE(out.str().find(" WARN quenby_host::turn_tcp: Failed to apply remote SDP answer: 2\n"),
            std::string::npos);

  ASSERT_TRUE(set_filter_text("off"));
  error("quenby_host", "hidden", {{"probe", probe}});
  EXPECT_EQ(formatted, 2);
  EXPECT_FALSE(set_filter_text("quenby_host=chatty"));
  EXPECT_FALSE(enabled(Level::kError, "quenby_host"));
  set_filter(host_defaults());
  set_sink(nullptr);
}

TEST(Log, LineFormat) {
  EXPECT_EQ(format_line("T", Level::kWarn, "quenby_host::turn_tcp", "relay unavailable", {}),
            "T  WARN quenby_host::turn_tcp: relay unavailable");
  EXPECT_EQ(format_line("T", Level::kError, "a", "m", {{"x", 1.5}, {"ok", true}}),
            "T ERROR a: m x=1.5 ok=true");
  EXPECT_EQ(format_line("T", Level::kTrace, "a", "m", {}), "T TRACE a: m");
  // A line break in peer text cannot forge a second event.
  const std::string forged = "x\n2026-01-01T00:00:00Z ERROR quenby_host: fake\x01";
  EXPECT_EQ(format_line("T", Level::kInfo, "a", "m\r\n", {{"v", forged}}),
            "T  INFO a: m\\r\\n v=x\\n2026-01-01T00:00:00Z ERROR quenby_host: fake\\u{1}");
}

}  // namespace
