// Style sheet tracking and the steps of one styles snapshot: limits, unavailable items and the
// embedding budget.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "corvane_bridge/dom/scripts.hpp"
#include "corvane_bridge/dom/styles.hpp"
#include "support/json_value.hpp"

namespace {

using namespace corvane_bridge::dom::styles;
using base::json::Value;
using corvane_test::json_value;

Value added(const std::string& id, const std::string& url, bool inline_sheet = false) {
  return Value::object({{"header", Value::object({{"styleSheetId", id},
                                                  {"frameId", "F"},
                                                  {"sourceURL", url},
                                                  {"isInline", inline_sheet},
                                                  {"origin", "regular"}})}});
}

TEST(StylesEvents, TrackLinkedSheetsOnly) {
  Styles styles;
  EXPECT_EQ(styles.event("CSS.styleSheetAdded", added("1", "https://a.example/a.css")), true);
  EXPECT_EQ(styles.event("CSS.styleSheetAdded", added("2", "")), false);
  EXPECT_EQ(styles.event("CSS.styleSheetAdded", added("3", "https://a.example/x", true)), false);
  EXPECT_EQ(styles.sheets().size(), 1u);
  EXPECT_EQ(styles.event("CSS.styleSheetChanged", Value::object({{"styleSheetId", "9"}})), false);
  EXPECT_EQ(styles.event("CSS.styleSheetChanged", Value::object({{"styleSheetId", "1"}})), true);
  EXPECT_EQ(styles.sheets().size(), 1u);
  EXPECT_EQ(styles.event("Page.loadEventFired", Value::object({})), true);
  EXPECT_EQ(styles.event("Page.frameNavigated", Value::object({})), false);
  EXPECT_EQ(styles.event("CSS.styleSheetRemoved", Value::object({{"styleSheetId", "1"}})), true);
  EXPECT_EQ(styles.event("CSS.styleSheetRemoved", Value::object({{"styleSheetId", "1"}})), false);
  EXPECT_EQ(styles.event("CSS.styleSheetRemoved", Value::object({{"styleSheetId", 1}})), false);

  auto bad = styles.event("CSS.styleSheetAdded", json_value(R"({"header":{"styleSheetId":"5"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `frameId`");
  EXPECT_FALSE(styles.event("CSS.styleSheetAdded", Value::object({})));
}

TEST(StylesEvents, AtMost256Sheets) {
  Styles styles;
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(styles.event("CSS.styleSheetAdded", added(std::to_string(1000 + i),
                                                        "https://a.example/" + std::to_string(i))),
              true);
  EXPECT_EQ(styles.event("CSS.styleSheetAdded", added("2000", "https://a.example/more.css")),
            false);
  EXPECT_EQ(styles.sheets().size(), 256u);
}

TEST(StylesSnapshot, SheetLimitsAndUnavailableSheets) {
  const Header header{"1", "F", "https://a.example/a.css", false};
  Sheets sheets;
  EXPECT_TRUE(sheets.add(header, Value()));
  EXPECT_TRUE(sheets.by_url.empty()) << "an unavailable sheet is skipped";
  EXPECT_EQ(sheets.to_json(), "{}");
  EXPECT_EQ(sheets.add(header, Value::object({{"text", 5}})).error().text(), "invalid stylesheet");
  EXPECT_TRUE(sheets.add(header, Value::object({{"text", std::string(2 * 1024 * 1024, 'a')}})));
  EXPECT_EQ(sheets.add(header, Value::object({{"text", std::string(2 * 1024 * 1024 + 1, 'a')}}))
                .error()
                .text(),
            "stylesheet limit exceeded");

  // Six sheets of 2 MiB make the 12 MiB of one snapshot; one byte more fails.
  Sheets total;
  const std::string two_mib(2 * 1024 * 1024, 'x');
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(total.add({"1", "F", "https://a.example/" + std::to_string(i), false},
                          Value::object({{"text", two_mib}})));
  EXPECT_EQ(total.add({"7", "F", "https://a.example/7", false}, Value::object({{"text", "a"}}))
                .error()
                .text(),
            "stylesheet limit exceeded");

  Sheets two;
  ASSERT_TRUE(
      two.add({"2", "F2", "https://b.example/b.css", false}, Value::object({{"text", "b{}"}})));
  ASSERT_TRUE(
      two.add({"1", "F1", "https://a.example/a.css", false}, Value::object({{"text", "a{}"}})));
  EXPECT_EQ(
      two.to_json(),
      R"({"https://a.example/a.css":{"text":"a{}","frameId":"F1"},"https://b.example/b.css":{"text":"b{}","frameId":"F2"}})");
}

TEST(StylesSnapshot, ResourceListIsStrict) {
  auto ok = read_resources(json_value(R"([{"url":"https://a.example/i.png","frameId":"F"}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front().url, "https://a.example/i.png");
  EXPECT_FALSE(read_resources(json_value(R"([{"url":"u","frameId":"F","x":1}])")));
  EXPECT_FALSE(read_resources(json_value(R"([{"url":"u"}])")));
  EXPECT_FALSE(read_resources(json_value(R"({"url":"u","frameId":"F"})")));
  Value many = Value::array({});
  for (int i = 0; i < 4097; ++i) many.push_back(Value::object({{"url", "u"}, {"frameId", "F"}}));
  EXPECT_EQ(read_resources(many).error().text(), "too many CSS resources");
}

TEST(StylesSnapshot, EmbeddingBudget) {
  auto reply = [](std::size_t base64_length) {
    return Value::object({{"content", std::string(base64_length, 'A')}, {"base64Encoded", true}});
  };
  const Resource a{"https://a.example/a.png", "F"}, b{"https://a.example/b.woff2", "F"},
      c{"https://a.example/c.gif", "F"}, d{"https://a.example/d.svg", "F"};
  const std::size_t mib = 1024 * 1024;
  Embedded embedded;
  // Payloads just under 2 MiB fill the 8 MiB budget four times over; a fifth does not fit and
  // is skipped, and a small one after it still fits.
  for (const auto& r : {a, b, c, d}) {
    ASSERT_TRUE(embedded.wanted(r));
    ASSERT_TRUE(embedded.add(r, reply(2 * mib - 16)));
  }
  EXPECT_EQ(embedded.by_url.size(), 4u);
  const Resource e{"https://a.example/e.png", "F"}, f{"https://a.example/f.png", "F"};
  ASSERT_TRUE(embedded.add(e, reply(2 * mib - 16)));
  EXPECT_FALSE(embedded.by_url.contains(e.url));
  ASSERT_TRUE(embedded.add(f, reply(64)));
  EXPECT_TRUE(embedded.by_url.contains(f.url));
  EXPECT_EQ(embedded.budget, 0u);
  EXPECT_FALSE(embedded.wanted({"https://a.example/g.png", "F"})) << "no budget: not fetched";

  Embedded fresh;
  EXPECT_FALSE(fresh.wanted({"https://a.example/no-extension", "F"}));
  // Content over 2 MiB keeps its URL instead of failing the snapshot.
  ASSERT_TRUE(fresh.add(a, reply(2 * mib + 1)));
  EXPECT_TRUE(fresh.by_url.empty());
  EXPECT_EQ(fresh.budget, 8 * mib);
  ASSERT_TRUE(fresh.add(a, Value()));
  EXPECT_TRUE(fresh.by_url.empty());
  EXPECT_EQ(fresh.add(a, Value::object({{"content", 1}, {"base64Encoded", true}})).error().text(),
            "invalid resource content");
  EXPECT_EQ(fresh.add(a, Value::object({{"content", "AAAA"}})).error().text(),
            "invalid resource encoding");

  ASSERT_TRUE(fresh.add(d, Value::object({{"content", "<svg/>"}, {"base64Encoded", false}})));
  EXPECT_EQ(fresh.by_url[d.url], "data:image/svg+xml;base64," + base::base64::encode("<svg/>"));
  ASSERT_TRUE(fresh.add(a, Value::object({{"content", "iVBORw0KGgo="}, {"base64Encoded", true}})));
  EXPECT_EQ(fresh.by_url[a.url], "data:image/png;base64,iVBORw0KGgo=");
}

TEST(StylesSnapshot, ExpressionsCarryTheWholeCompiler) {
  auto r = resources_expression("{}");
  EXPECT_TRUE(r.starts_with("(()=>{\"use strict\";var CVStyles="));
  EXPECT_TRUE(r.ends_with(";return CVStyles.resources({});})()"));
  auto c = compile_expression("{}", "{\"u\":\"d\"}");
  EXPECT_EQ(c.size(),
            corvane_bridge::dom::scripts::styles().size() +
                std::string_view("(()=>{;return CVStyles.compile({},{\"u\":\"d\"});})()").size());
}

}  // namespace
