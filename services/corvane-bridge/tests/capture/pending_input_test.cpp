#include "corvane_bridge/pending_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/runtime.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace pending_input_test {

namespace {

using base::json::Value;
using corvane_bridge::pending_input::coalesce;
using corvane_bridge::pending_input::Pending;
using nlohmann::json;
using namespace std::chrono_literals;

// The cases are written as nlohmann values and queued as the bridge's own.
Value v(const json& j) { return Value::from_json(j); }

json hover(int stream, int x) { return {{"type", "hover"}, {"stream", stream}, {"x", x}}; }
json scroll(json dx, json dy = 0, json node = 7) {
  return {{"type", "scroll"}, {"stream", 1}, {"nodeId", node}, {"rx", 0.5},
          {"ry", 0.5},        {"dx", dx},    {"dy", dy}};
}
json click() { return {{"type", "click"}, {"stream", 1}}; }
json typed(json text, json sequence = nullptr, json node = nullptr) {
  json t = {{"type", "text"}, {"stream", 1}, {"text", text}};
  if (!sequence.is_null()) t["sequence"] = sequence;
  if (!node.is_null()) t["nodeId"] = node;
  return t;
}
json envelope(std::string id, json command) {
  return {{"type", "application-input"}, {"id", id}, {"command", command}};
}

std::vector<json> drain(base::Runtime& rt, Pending& q) {
  std::vector<json> out;
  while (q.size() > 0) out.push_back(rt.block_on(q.pop()).to_json());
  return out;
}

TEST(PendingInput, MergeRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<json> pushes;
    std::vector<json> queued;
  };
  const std::vector<Case> cases = {
      {"first hover is appended", {hover(1, 1)}, {hover(1, 1)}},
      {"same stream keeps the newer hover", {hover(1, 1), hover(1, 2)}, {hover(1, 2)}},
      {"other stream stays", {hover(1, 1), hover(2, 2)}, {hover(1, 1), hover(2, 2)}},
      {"only the newest entry merges",
       {hover(1, 1), click(), hover(1, 2)},
       {hover(1, 1), click(), hover(1, 2)}},
      {"scrolls sum as doubles", {scroll(3, 1), scroll(4, -1)}, {scroll(7.0, 0.0)}},
      {"sum of 2000 merges", {scroll(1500), scroll(500)}, {scroll(2000.0, 0.0)}},
      {"sum over 2000 stays apart", {scroll(1500), scroll(600)}, {scroll(1500), scroll(600)}},
      {"one step over 2000 stays apart", {scroll(2001), scroll(-1)}, {scroll(2001), scroll(-1)}},
      {"non-number dx", {scroll(1), scroll("2")}, {scroll(1), scroll("2")}},
      {"non-finite dx", {scroll(1), scroll(nan)}, {scroll(1), scroll(nan)}},
      {"other node", {scroll(1), scroll(2, 0, 8)}, {scroll(1), scroll(2, 0, 8)}},
      {"missing node on both counts as equal",
       {json{{"type", "scroll"}, {"dx", 1}, {"dy", 0}},
        json{{"type", "scroll"}, {"dx", 2}, {"dy", 0}}},
       {json{{"type", "scroll"}, {"dx", 3.0}, {"dy", 0.0}}}},
      {"typed text joins, the newer number answers; a text that would lose it stays apart",
       {typed("a", 1), typed("é", 2), typed("😀")},
       {typed("aé", 2), typed("😀")}},
      {"typed text without numbers joins", {typed("a"), typed("b")}, {typed("ab")}},
      {"a number that is not one stays apart",
       {typed("a", 1), typed("b", "2"), typed("c", -3)},
       {typed("a", 1), typed("b", "2"), typed("c", -3)}},
      {"a text that is not one stays apart", {typed("a"), typed(5)}, {typed("a"), typed(5)}},
      {"text for another node stays apart",
       {typed("a", nullptr, 3), typed("b", nullptr, 4)},
       {typed("a", nullptr, 3), typed("b", nullptr, 4)}},
      {"16,000 units join, one more stays apart",
       {typed(std::string(15999, 'x')), typed("y"), typed("😀")},
       {typed(std::string(15999, 'x') + "y"), typed("😀")}},
      {"envelopes of one route merge their commands",
       {envelope("a", scroll(1)), envelope("a", scroll(2))},
       {envelope("a", scroll(3.0, 0.0))}},
      {"envelopes of two routes stay apart",
       {envelope("a", scroll(1)), envelope("b", scroll(2))},
       {envelope("a", scroll(1)), envelope("b", scroll(2))}},
      {"envelope and bare command stay apart",
       {envelope("a", hover(1, 1)), hover(1, 2)},
       {envelope("a", hover(1, 1)), hover(1, 2)}},
  };
  base::Runtime rt({.io_threads = 1, .blocking_threads = 1});
  for (const auto& c : cases) {
    Pending q;
    for (const auto& p : c.pushes) EXPECT_TRUE(q.push(v(p))) << c.name;
    auto got = drain(rt, q);
    ASSERT_EQ(got.size(), c.queued.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN never equals itself: compare the texts.
      EXPECT_EQ(got[i].dump(), c.queued[i].dump()) << c.name;
    }
  }
}

TEST(PendingInput, ScrollSumIsStoredAsFloat) {
  Value existing = v(scroll(3));
  ASSERT_TRUE(coalesce(existing, v(scroll(4))));
  ASSERT_TRUE(existing.find("dx"));
  EXPECT_EQ(existing.find("dx")->kind(), Value::Kind::kFloat);
  EXPECT_EQ(existing.find("dx")->as_float(), 7.0);
}

TEST(PendingInput, FullQueueRefusesWhatDoesNotMerge) {
  base::Runtime rt({.io_threads = 1, .blocking_threads = 1});
  Pending q;
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(q.push(v(click())));
  ASSERT_TRUE(q.push(v(scroll(10))));
  EXPECT_FALSE(q.push(v(click())));
  EXPECT_FALSE(q.push(v(scroll(10, 0, 9))));
  EXPECT_EQ(q.size(), 32u);
  EXPECT_TRUE(q.push(v(scroll(5))));  // merges into the newest entry
  EXPECT_EQ(q.size(), 32u);
  auto got = drain(rt, q);
  EXPECT_EQ(got.back(), scroll(15.0, 0.0));

  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.push(v(click())));
  q.replace(v(hover(1, 1)));
  EXPECT_EQ(drain(rt, q), std::vector<json>{hover(1, 1)});
}

TEST(PendingInput, PopWaitsAndLosesNothingWhenAbandoned) {
  base::Runtime rt({.io_threads = 2, .blocking_threads = 1});
  Pending q;
  // An abandoned wait takes nothing.
  auto waited = rt.block_on(base::timeout(50ms, q.pop()));
  EXPECT_FALSE(waited.has_value());
  // A later push wakes a waiting pop with that value; so does replace.
  for (bool use_replace : {false, true}) {
    auto got = rt.block_on([](Pending q, bool use_replace) -> base::Awaitable<json> {
      auto producer = base::spawn(co_await base::asio::this_coro::executor,
                                  [](Pending q, bool use_replace) -> base::Awaitable<void> {
                                    co_await base::sleep(30ms);
                                    if (use_replace)
                                      q.replace(v(click()));
                                    else
                                      q.push(v(hover(1, 1)));
                                  }(q, use_replace));
      auto got = co_await base::timeout(5s, q.pop());
      co_return got ? got->to_json() : json();
    }(q, use_replace));
    EXPECT_EQ(got, use_replace ? click() : hover(1, 1));
  }
  // A permit left by an abandoned wake-up is harmless: pop still looks at the queue first.
  q.push(v(click()));
  q.push(v(hover(1, 2)));
  EXPECT_EQ(rt.block_on(q.pop()).to_json(), click());
  EXPECT_EQ(rt.block_on(q.pop()).to_json(), hover(1, 2));
  EXPECT_FALSE(rt.block_on(base::timeout(20ms, q.pop())).has_value());
}

}  // namespace

}  // namespace pending_input_test
