// What the input replay writes for the page: numbers in expressions, key and mouse events, and
// the point results it accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane_bridge/dom/input.hpp"

namespace {

using namespace corvane_bridge::dom;
using input::Key;

TEST(ReplayExpressions, NumbersAreShortestDecimalsWithoutExponent) {
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {0.5, "0.5"},
      {1.0, "1"},
      {0.0, "0"},
      {0.000001, "0.000001"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {2000.0, "2000"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& row : rows) EXPECT_EQ(input::number_text(row.value), row.text);
  EXPECT_EQ(input::point_expression(9007199254740991ULL, 0.25, 1),
            "window.__cvBridge?.point(9007199254740991,0.25,1)");
  EXPECT_EQ(input::hover_expression(1, 0.5),
            "({x:Math.min(innerWidth-1,innerWidth*1),y:Math.min(innerHeight-1,innerHeight*0.5)})");
  EXPECT_EQ(
      input::select_expression(7, DomSelection{{12, 0}, {14, 3}}),
      R"(window.__cvBridge?.select(7,{"anchor":{"nodeId":12,"offset":0},"focus":{"nodeId":14,"offset":3}}))");
}

TEST(ReplayExpressions, StreamMatchesOnlyItsLowerCaseText) {
  const auto stream = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_TRUE(input::runs_stream(base::json::Value::string("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                                 stream));
  EXPECT_FALSE(input::runs_stream(base::json::Value::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                  stream));
  EXPECT_FALSE(
      input::runs_stream(base::json::Value::string("67e5504410b1426f9247bb680e5fe0c8"), stream));
  EXPECT_FALSE(input::runs_stream(base::json::Value(), stream));
}

TEST(ReplayPoints, FiniteNonNegativeCoordinatesOnly) {
  struct Row {
    const char* result;
    bool ok;
  };
  const Row rows[] = {
      {R"({"x":0,"y":0})", true},    {R"({"x":5000,"y":5000.5})", true},
      {R"({"x":-0.0,"y":1})", true}, {R"({"x":-1,"y":5})", false},
      {R"({"x":"1","y":5})", false}, {R"({"y":5})", false},
      {R"([1,2])", false},           {R"(null)", false},
  };
  for (const auto& row : rows) {
    auto p = input::read_point(base::json::parse(row.result).value());
    EXPECT_EQ(p.has_value(), row.ok) << row.result;
    if (!p) {
      EXPECT_EQ(p.error().text(), "invalid point");
    }
  }
  const auto infinite =
      base::json::Value::object({{"x", std::numeric_limits<double>::infinity()}, {"y", 1}});
  EXPECT_FALSE(input::read_point(infinite));
}

TEST(ReplayEvents, KeysCarryTextAndCommandsOnTheirDownEventOnly) {
  using base::json::write_compact;
  // The exact texts the page is sent, members sorted by key.
  EXPECT_EQ(
      write_compact(input::key_down(Key::Enter, 0)),
      R"({"key":"Enter","modifiers":0,"text":"\r","type":"keyDown","windowsVirtualKeyCode":13})");
  EXPECT_EQ(write_compact(input::key_up(Key::Enter, 0)),
            R"({"key":"Enter","modifiers":0,"type":"keyUp","windowsVirtualKeyCode":13})");
  auto select_all = input::key_down(Key::A, 4);
  EXPECT_TRUE(write_compact(select_all).starts_with(R"({"commands":["selectAll"],"key":)"))
      << write_compact(select_all);
  EXPECT_FALSE(select_all.find("text"));
  EXPECT_FALSE(input::key_up(Key::A, 4).find("commands"));
  EXPECT_FALSE(input::key_down(Key::A, 0).find("commands"));

  auto press = input::mouse_event("mousePressed", {3, 4.5}, "right");
  EXPECT_EQ(write_compact(press),
            R"({"button":"right","clickCount":1,"type":"mousePressed","x":3.0,"y":4.5})");
}

}  // namespace
