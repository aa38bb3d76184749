#include "fixture.hpp"

namespace quenby_platform::testing {
namespace {

using std::chrono::milliseconds;

class FocusTest : public FakeDesktopTest {
 protected:
  void SetUp() override {
    add_app_window(10, "Safari", 1, "Docs", {{100, 100}, {800, 600}});
    add_app_window(10, "Safari", 2, "Other", {{50, 50}, {700, 500}});
    add_app_window(20, "Notes", 3, "Shopping", {{0, 0}, {600, 400}});
    front = desk->add_ax_window(10, 1, {{100, 100}, {800, 600}}, "Docs");
    second = desk->add_ax_window(10, 2, {{50, 50}, {700, 500}}, "Other");
    desk->node(desk->application_element(10)).attributes["AXMainWindow"] =
        mac::CfValue::element(second);
  }
  bool resized(mac::AxElement e) {
    return desk->logged("set " + std::to_string(e.handle) + " AXSize");
  }
  bool raised(mac::AxElement e) {
    return desk->logged("action " + std::to_string(e.handle) + " AXRaise");
  }

  mac::AxElement front, second;
};

TEST_F(FocusTest, LooseFocusActivatesRaisesAndEnlarges) {
  macos::focus_native_window_with_policy(*host, 1, false);
  EXPECT_TRUE(desk->logged("unhide 10"));
  EXPECT_TRUE(desk->logged("activate 10 3"));
  EXPECT_FALSE(desk->logged("open file:///Applications/Safari.app/"));  // active and on screen
  EXPECT_TRUE(
      desk->logged("set " + std::to_string(desk->application_element(10).handle) + " AXFrontmost"));
  EXPECT_TRUE(raised(front));
  EXPECT_FALSE(raised(second));
  EXPECT_EQ(desk->find_window(1)->bounds, (mac::Rect{{0, 0}, {1920, 1080}}));
  EXPECT_TRUE(desk->logged("set " + std::to_string(front.handle) + " AXMain"));
  EXPECT_TRUE(desk->logged("set " + std::to_string(front.handle) + " AXFocused"));
  EXPECT_FLOAT_EQ(*desk->node(front).timeout, 0.15f);
}

TEST_F(FocusTest, NearlyFullWindowsFullScreenAndExactModeKeepTheirSize) {
  desk->node(front).attributes["AXSize"] = mac::CfValue::ax_size({1900, 1000});
  macos::focus_native_window_with_policy(*host, 1, false);
  EXPECT_TRUE(raised(front));
  EXPECT_FALSE(resized(front));

  desk->node(second).attributes["AXFullScreen"] = mac::CfValue::boolean(true);
  macos::focus_native_window_with_policy(*host, 2, false);
  EXPECT_TRUE(raised(second));
  EXPECT_FALSE(resized(second));

  desk->log.clear();
  desk->node(front).attributes["AXSize"] = mac::CfValue::ax_size({800, 600});
  desk->node(front).attributes["AXMinimized"] = mac::CfValue::boolean(true);
  macos::focus_native_window_with_policy(*host, 1, true);
  EXPECT_TRUE(raised(front));
  EXPECT_TRUE(desk->logged("set " + std::to_string(front.handle) + " AXMinimized"));
  EXPECT_FALSE(resized(front));
}

TEST_F(FocusTest, ExactModeRaisesOnlyTheVeryWindow) {
  desk->node(front).window.reset();  // no window number for this element
  macos::focus_native_window_with_policy(*host, 1, true);
  EXPECT_FALSE(raised(front));
  EXPECT_FALSE(raised(second));
  macos::focus_native_window_with_policy(*host, 1, false);  // loose: the frame matches
  EXPECT_TRUE(raised(front));
}

TEST_F(FocusTest, ReopensAndWaitsForAWindowThatWasOffScreen) {
  desk->find_window(3)->onscreen = false;
  desk->on_open_application = [&] { desk->find_window(3)->onscreen = true; };
  macos::focus_native_window_with_policy(*host, 3, false);
  EXPECT_TRUE(desk->logged("open file:///Applications/Notes.app/"));
  // Three equal readings settle it: three sleeps of 30 ms.
  EXPECT_EQ(desk->sleeps,
            (std::vector<milliseconds>{milliseconds(30), milliseconds(30), milliseconds(30)}));
}

TEST_F(FocusTest, FrontmostChecks) {
  EXPECT_TRUE(macos::is_window_frontmost_on_screen(*host, 1));
  EXPECT_TRUE(macos::is_exact_window_frontmost_on_screen(*host, 1));
  EXPECT_TRUE(macos::is_window_frontmost_on_screen(*host, 2));  // same process in front
  EXPECT_FALSE(macos::is_exact_window_frontmost_on_screen(*host, 2));
  EXPECT_FALSE(macos::is_window_frontmost_on_screen(*host, 3));
  // Dock and Item-0 windows in front are skipped.
  mac::FakeWindow dock;
  dock.number = 90;
  dock.pid = 90;
  dock.owner_name = "Dock";
  dock.bounds = {{0, 0}, {1920, 1080}};
  desk->add_application(90, "Dock");
  desk->windows.insert(desk->windows.begin(), dock);
  mac::FakeWindow item = dock;
  item.number = 91;
  item.owner_name = "Finder";
  item.title = "Item-0";
  desk->windows.insert(desk->windows.begin(), item);
  EXPECT_TRUE(macos::is_exact_window_frontmost_on_screen(*host, 1));
  EXPECT_FALSE(macos::is_window_frontmost_on_screen(*host, 0));
}

TEST_F(FocusTest, InputFocusOnlyForClicksAndTypingAndAtMostOncePer350ms) {
  auto notes = window_target(3);
  auto activations = [&] {
    return std::count(desk->log.begin(), desk->log.end(), std::string("activate 20 3"));
  };
  RemoteBehaviorData move;
  move.type = "mouseMove";
  controller.ensure_target_focused_for_input(notes, move);
  move.type = "keyboardReleaseKey";
  controller.ensure_target_focused_for_input(notes, move);
  EXPECT_EQ(activations(), 0);

  RemoteBehaviorData type;
  type.type = "keyboardType";
  controller.ensure_target_focused_for_input(notes, type);
  EXPECT_EQ(activations(), 1);
  desk->advance(milliseconds(349));
  type.type = "leftClick";
  controller.ensure_target_focused_for_input(notes, type);
  EXPECT_EQ(activations(), 1);
  desk->advance(milliseconds(1));
  controller.ensure_target_focused_for_input(notes, type);
  EXPECT_EQ(activations(), 2);

  // Already in front: nothing to do.
  auto docs = window_target(1);
  controller.ensure_target_focused_for_input(docs, type);
  EXPECT_EQ(std::count(desk->log.begin(), desk->log.end(), std::string("activate 10 3")), 0);
}

TEST_F(FocusTest, WakePinnedWindow) {
  auto target = window_target(2);
  target.pinned = true;
  ASSERT_TRUE(controller.wake_and_focus_target(target));
  EXPECT_TRUE(raised(second));
  desk->windows.erase(desk->windows.begin() + 1);  // window 2 closed
  auto r = controller.wake_and_focus_target(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "固定窗口已关闭或隐藏，请重新打开应用");
  EXPECT_EQ(target.native_id, 2u);  // not replaced
}

TEST_F(FocusTest, WakeSwitchesToAnotherWindowOfTheSameApplication) {
  auto target = window_target(1);
  desk->windows.erase(desk->windows.begin());  // window 1 closed
  ASSERT_TRUE(controller.wake_and_focus_target(target));
  EXPECT_EQ(target.source.id, "window:2:0");
  EXPECT_EQ(*target.source.bounds, (WindowBounds{0, 0, 1920, 1080}));  // enlarged while focusing
}

TEST_F(FocusTest, WakeFailsForAnApplicationHiddenInTheTray) {
  auto target = window_target(3);
  desk->windows.erase(desk->windows.begin() + 2);
  auto r = controller.wake_and_focus_target(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "目标应用窗口「Shopping」处于托盘或隐藏状态且无法唤起，请先在桌面打开该应用窗口");
  EXPECT_EQ(desk->sleeps.size(), 8u);
}

TEST_F(FocusTest, FocusTargetIgnoresScreens) {
  DiscoveredTarget screen;
  screen.is_screen = true;
  screen.native_id = 1;
  controller.focus_target(screen);
  EXPECT_TRUE(controller.wake_and_focus_target(screen));
  EXPECT_FALSE(desk->logged("activate 10 3"));
}

}  // namespace
}  // namespace quenby_platform::testing
