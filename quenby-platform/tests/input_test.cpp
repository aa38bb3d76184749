#include <cmath>

#include "fixture.hpp"

namespace quenby_platform::testing {
namespace {

using mac::EventType;
using nlohmann::json;
using std::chrono::milliseconds;

class InputTest : public FakeDesktopTest {
 protected:
  RemoteBehaviorData action(std::string type) {
    RemoteBehaviorData a;
    a.type = std::move(type);
    return a;
  }
  RemoteBehaviorData at(std::string type, double x, double y) {
    auto a = action(std::move(type));
    a.x = x;
    a.y = y;
    return a;
  }
  RemoteBehaviorData keys(std::string type, std::vector<json> k) {
    auto a = action(std::move(type));
    a.key = std::move(k);
    return a;
  }
  void inject(const RemoteBehaviorData& a, std::optional<WindowBounds> rect = std::nullopt) {
    ASSERT_TRUE(controller.inject_input(a, rect));
  }
  // "down 8" / "up 55" / "text ab" for keyboard events; other events by type number.
  std::vector<std::string> key_log() {
    std::vector<std::string> out;
    for (const auto& e : desk->events) {
      if (e.type != EventType::key_down && e.type != EventType::key_up) continue;
      std::string s = e.type == EventType::key_down ? "down " : "up ";
      if (!e.unicode.empty()) {
        std::string text;
        for (char16_t c : e.unicode) text.push_back(static_cast<char>(c));
        s += "text " + text;
      } else {
        s += std::to_string(e.keycode);
      }
      out.push_back(s);
    }
    return out;
  }
  void make_terminal_frontmost() {
    add_app_window(77, "Terminal", 70, "bash");
    std::rotate(desk->windows.rbegin(), desk->windows.rbegin() + 1, desk->windows.rend());
  }
};

TEST(Coordinates, PerMilleToScreenPoints) {
  WindowBounds r{100, 50, 800, 600};
  EXPECT_EQ(map_normalized_coords(r, 500, 500), (ScreenPoint{500, 350}));
  EXPECT_EQ(map_normalized_coords(r, 1200, -5), (ScreenPoint{900, 50}));
  EXPECT_EQ(map_normalized_coords(r, std::nan(""), 0), (ScreenPoint{100, 50}));
  EXPECT_EQ(map_normalized_coords(WindowBounds{10, 10, 0, 0}, 1000, 500), (ScreenPoint{11, 11}));
  EXPECT_EQ(map_normalized_coords(WindowBounds{2147483647, 0, 10, 10}, 1000, 0).x, -2147483639);
  EXPECT_EQ(map_normalized_coords(kDefaultTargetRect, 1000, 1000), (ScreenPoint{1920, 1080}));
}

TEST_F(InputTest, ClicksCountWithin450msAnd6Points) {
  WindowBounds r{100, 50, 800, 600};
  inject(at("leftClick", 500, 500), r);
  ASSERT_EQ(desk->events.size(), 3u);
  EXPECT_EQ(desk->events[0].type, EventType::mouse_moved);
  EXPECT_EQ(desk->events[0].location, (mac::Point{500, 350}));
  EXPECT_EQ(desk->events[1].type, EventType::left_mouse_down);
  EXPECT_EQ(desk->events[1].click_state, 1);
  EXPECT_EQ(desk->events[2].type, EventType::left_mouse_up);
  EXPECT_EQ(desk->events[2].click_state, 1);
  std::vector<std::int64_t> states;
  for (int i = 0; i < 3; ++i) {
    desk->advance(milliseconds(450));
    inject(at("leftClick", 502, 502), r);  // within 6 points
    states.push_back(*desk->events.back().click_state);
  }
  EXPECT_EQ(states, (std::vector<std::int64_t>{2, 3, 1}));
  desk->advance(milliseconds(451));
  inject(at("leftClick", 502, 502), r);
  EXPECT_EQ(desk->events.back().click_state, 1);
  inject(at("rightClick", 502, 502), r);  // right soon after left counts on
  EXPECT_EQ(desk->events.back().type, EventType::right_mouse_up);
  EXPECT_EQ(desk->events.back().click_state, 2);
  desk->events.clear();
  inject(at("doubleClick", 0, 0), r);
  auto downs = desk->events_of(EventType::left_mouse_down);
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].click_state, 1);
  EXPECT_EQ(downs[1].click_state, 2);
}

TEST_F(InputTest, MovesNeedBothCoordinatesAndDragWhileAButtonIsDown) {
  auto a = action("mouseMove");
  a.x = 10;
  inject(a);
  EXPECT_TRUE(desk->events.empty());
  inject(at("pressButtonLeft", 0, 0));
  EXPECT_TRUE(controller.left_button_held);
  inject(at("mouseDrag", 500, 500));
  EXPECT_EQ(desk->events.back().type, EventType::left_mouse_dragged);
  EXPECT_EQ(desk->events.back().location, (mac::Point{960, 540}));
  inject(at("releaseButtonLeft", 500, 500));
  EXPECT_FALSE(controller.left_button_held);
  inject(at("mouseMove", 0, 0));
  EXPECT_EQ(desk->events.back().type, EventType::mouse_moved);
  desk->cursor = mac::Point{10.5, 20.4};
  auto rel = action("mouseMoveRelative");
  rel.dx = 5.5;
  inject(rel);
  EXPECT_EQ(desk->events.back().location, (mac::Point{17, 20}));
}

TEST_F(InputTest, Wheels) {
  struct Case {
    std::string type;
    std::optional<std::int32_t> amount;
    std::int32_t wheel1, wheel2;
    std::uint32_t count;
  };
  for (const Case& c : std::vector<Case>{{"scrollUp", {}, 24, 0, 1},
                                         {"scrollUp", 0, 24, 0, 1},
                                         {"scrollUp", 1, 24, 0, 1},
                                         {"scrollUp", 3, 72, 0, 1},
                                         {"scrollDown", 3, -72, 0, 1},
                                         {"scrollRight", 2, 0, -48, 2},
                                         {"scrollLeft", 2, 0, 48, 2},
                                         {"scrollUp", 2147483647, 2147483647, 0, 1}}) {
    desk->events.clear();
    auto a = action(c.type);
    a.amount = c.amount;
    inject(a);
    auto wheels = desk->events_of(EventType::scroll_wheel);
    ASSERT_EQ(wheels.size(), 1u) << c.type;
    EXPECT_EQ(wheels[0].wheel1, c.wheel1) << c.type;
    EXPECT_EQ(wheels[0].wheel2, c.wheel2) << c.type;
    EXPECT_EQ(wheels[0].wheel_count, c.count) << c.type;
  }
  desk->events.clear();
  auto s = action("mouseScroll");
  s.dy = -2.5;
  inject(s);
  EXPECT_EQ(desk->events_of(EventType::scroll_wheel)[0].wheel1, -72);
}

TEST_F(InputTest, ControlLettersBecomeCommandShortcutsOutsideTerminals) {
  inject(keys("keyboardPressKey", {"ctrl", "c"}));
  EXPECT_EQ(key_log(), (std::vector<std::string>{"down 59", "down 55", "down 8", "up 8", "up 55"}));
  EXPECT_TRUE(controller.clipboard_dirty);
  // The chord carries Command only, and the Control flag comes back afterwards.
  EXPECT_EQ(desk->events[1].flags, mac::kFlagCommand);
  EXPECT_EQ(desk->events[4].flags, 0u);
  EXPECT_EQ(host->input.held_flags, mac::kFlagControl);
}

TEST_F(InputTest, ControlLettersStayInTerminalsExceptPaste) {
  make_terminal_frontmost();
  inject(keys("keyboardPressKey", {"ctrl", "c"}));
  EXPECT_EQ(key_log(), (std::vector<std::string>{"down 59", "down 8"}));
  EXPECT_EQ(desk->events.back().flags, mac::kFlagControl);
  EXPECT_FALSE(controller.clipboard_dirty);
  controller.release_all_inputs();
  desk->events.clear();
  inject(keys("keyboardPressKey", {"ctrl", "v"}));
  EXPECT_EQ(key_log(), (std::vector<std::string>{"down 59", "down 55", "down 9", "up 9", "up 55"}));
}

TEST_F(InputTest, ShiftHeldKeepsPlainLetters) {
  inject(keys("keyboardPressKey", {"shift", "c"}));
  EXPECT_EQ(key_log(), (std::vector<std::string>{"down 56", "down 8"}));
  EXPECT_EQ(desk->events.back().flags, mac::kFlagShift);
}

TEST_F(InputTest, PunctuationAndCharactersAreTyped) {
  inject(keys("keyboardPressKey", {"@"}));
  EXPECT_EQ(key_log(),
            (std::vector<std::string>{"up 56", "up 56", "up 60", "down text @", "up text @"}));
  desk->events.clear();
  inject(keys("keyboardReleaseKey", {"@"}));
  EXPECT_TRUE(desk->events.empty());
  inject(keys("keyboardPressKey", {"é"}));
  ASSERT_EQ(desk->events.size(), 2u);
  EXPECT_EQ(desk->events[0].unicode, u"é");
  desk->events.clear();
  inject(keys("keyboardPressKey", {"nosuchkey", "ab"}));
  EXPECT_TRUE(desk->events.empty());
  inject(keys("keyboardPressKey", {"pause"}));  // a code without a macOS key
  EXPECT_TRUE(desk->events.empty());
  EXPECT_TRUE(controller.pressed_keys.contains(0x13));
}

TEST_F(InputTest, ReturnReleasesShiftFirst) {
  inject(keys("keyboardPressKey", {"enter"}));
  EXPECT_EQ(key_log(), (std::vector<std::string>{"up 56", "up 56", "up 60", "down 36"}));
}

TEST_F(InputTest, CapsLockTogglesOnKeyDownOnly) {
  desk->session_flags = mac::kFlagAlphaShift | mac::kFlagShift;
  inject(keys("keyboardPress", {20}));
  ASSERT_EQ(desk->events.size(), 1u);
  EXPECT_EQ(desk->events[0].keycode, 57);
  EXPECT_EQ(desk->events[0].flags, 0u);  // the system's Caps Lock bit, inverted
  inject(keys("keyboardRelease", {20}));
  EXPECT_EQ(desk->events.size(), 1u);
}

TEST_F(InputTest, TextGoesInChunksOf20Units) {
  auto a = action("keyboardType");
  a.text = std::string(45, 'x');
  inject(a);
  std::vector<std::size_t> sizes;
  for (const auto& e : desk->events)
    if (!e.unicode.empty()) sizes.push_back(e.unicode.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 20, 20, 5, 5}));
  // A surrogate pair is never split between two events.
  desk->events.clear();
  a.text = std::string(19, 'x') + "😀x";
  inject(a);
  sizes.clear();
  for (const auto& e : desk->events)
    if (!e.unicode.empty() && e.type == EventType::key_down) sizes.push_back(e.unicode.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{19, 3}));
}

TEST_F(InputTest, ReplaceInATerminal) {
  make_terminal_frontmost();
  auto a = action("keyboardReplace");
  a.text = "ls -la\r\n";
  a.enter = true;
  auto start = desk->clock_now;
  inject(a);
  auto log = key_log();
  std::vector<std::string> typed;
  for (const auto& l : log)
    if (l.starts_with("down text")) typed.push_back(l);
  EXPECT_EQ(typed, (std::vector<std::string>{"down text ls -la"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "down 51"), 50);
  EXPECT_EQ(log.front(), "down 53");
  EXPECT_EQ(std::vector<std::string>(log.end() - 6, log.end()),
            (std::vector<std::string>{"down 36", "up 36", "up 59", "up 56", "up 58", "up 55"}));
  EXPECT_GT(desk->clock_now - start, milliseconds(1000));
  // The 120 ms pause follows the text.
  EXPECT_NE(std::find(desk->sleeps.begin(), desk->sleeps.end(), milliseconds(120)),
            desk->sleeps.end());

  desk->events.clear();
  a.text = "\n\n";
  a.enter = false;
  inject(a);
  for (const auto& l : key_log()) EXPECT_FALSE(l.starts_with("down text")) << l;
}

TEST_F(InputTest, ReplaceElsewhereSelectsAllAndDeletes) {
  auto a = action("keyboardReplace");
  a.text = "hello";
  inject(a);
  EXPECT_EQ(key_log(), (std::vector<std::string>{"down 55", "down 0", "up 0", "up 55", "down 51",
                                                 "up 51", "down text hello", "up text hello",
                                                 "up 59", "up 56", "up 58", "up 55"}));
}

TEST_F(InputTest, ReleaseAllLetsGoOfKeysAndHeldButtonsOnce) {
  inject(keys("keyboardPressKey", {"shift", "a"}));
  inject(at("pressButtonLeft", 10, 10));
  desk->events.clear();
  inject(action("releaseAll"));
  auto ups = key_log();
  std::sort(ups.begin(), ups.end());
  EXPECT_EQ(ups, (std::vector<std::string>{"up 0", "up 56"}));
  EXPECT_EQ(desk->events_of(EventType::left_mouse_up).size(), 1u);
  EXPECT_TRUE(controller.pressed_keys.empty());
  EXPECT_EQ(host->input.held_flags, 0u);
  desk->events.clear();
  inject(action("releaseAll"));
  EXPECT_TRUE(desk->events.empty());
}

TEST_F(InputTest, UnknownActionsDoNothing) {
  for (const char* name : {"", "unknown", "resumeInput", "text", "mouseClick", "bogus"}) {
    auto a = at(name, 1, 1);
    a.text = "x";
    a.key = std::vector<json>{"a"};
    inject(a);
  }
  EXPECT_TRUE(desk->events.empty());
}

}  // namespace
}  // namespace quenby_platform::testing
