#include <cmath>

#include "fixture.hpp"

namespace quenby_platform::testing {
namespace {

using quenby_proto::window::WindowResumeTokenPayload;

TEST_F(FakeDesktopTest, ScreensPutTheMainDisplayFirst) {
  desk->displays = {{7, {{1920, 0}, {1280, 0}}}, {3, {{0, 0}, {1920.4, 1080.5}}}};
  desk->main_display = 3;
  auto screens = macos::enumerate_screens(*host);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].source.id, "screen:0:0");
  EXPECT_EQ(screens[0].source.name, "整个屏幕（主显示器）");
  EXPECT_EQ(screens[0].native_id, 3u);
  EXPECT_EQ(*screens[0].source.bounds, (WindowBounds{0, 0, 1920, 1081}));
  EXPECT_EQ(screens[1].source.id, "screen:1:0");
  EXPECT_EQ(screens[1].source.name, "整个屏幕（显示器 2）");
  EXPECT_EQ(*screens[1].source.bounds, (WindowBounds{1920, 0, 1280, 1}));  // zero height reads 1
  EXPECT_EQ(screens[1].source.app_name, "桌面屏幕");
  EXPECT_EQ(screens[1].source.bounds_source, "screen");
  EXPECT_TRUE(screens[1].is_screen);
  EXPECT_FALSE(screens[1].pid);
  auto token = WindowResumeTokenPayload::decode(*screens[1].source.resume_token);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token,
            (WindowResumeTokenPayload{"screen", "screen:1:0", "整个屏幕（显示器 2）", {}, {}, {}}));

  desk->display_list_fails = true;
  screens = macos::enumerate_screens(*host);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].native_id, 3u);
}

TEST_F(FakeDesktopTest, WindowFilters) {
  add_app_window(10, "Safari", 1, "Docs");
  add_app_window(10, "Safari", 2, "too narrow", {{0, 0}, {79, 500}});
  add_app_window(10, "Safari", 3, "too low", {{0, 0}, {500, 59}});
  add_app_window(11, "Notes", 4, std::nullopt, {{0, 0}, {500, 150}});  // untitled strip
  add_app_window(11, "Notes", 5, "titled strip", {{0, 0}, {500, 150}});
  add_app_window(12, "Mail", 6, "above", {{0, -11}, {500, 400}});
  add_app_window(12, "Mail", 7, "edge", {{0, -10}, {500, 400}});
  add_app_window(13, "Dock", 8, "x");
  add_app_window(14, "CONTROL CENTER", 9, "y");
  add_app_window(15, "Finder", 10, "Item-0");
  add_app_window(16, "Docker", 11, "Containers");
  add_app_window(17, "Agent", 12, "menu agent");
  desk->applications[17].activation_policy = 1;
  add_app_window(18, "Ghost", 13, "no app");
  desk->applications.erase(18);
  add_app_window(19, "Fade", 14, "transparent").alpha = 0.01;
  add_app_window(10, "Safari", 1, "Docs again");  // same number listed twice
  auto& layered = add_app_window(20, "Panel", 15, "layer");
  layered.layer = 3;

  auto ids = ids_of(macos::enumerate_windows(*host));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"window:1:0", "window:5:0", "window:7:0", "window:11:0"}));
}

TEST_F(FakeDesktopTest, UntitledWindowsAndOffScreenWindows) {
  // An application with a titled window does not offer its untitled ones.
  add_app_window(10, "Safari", 1, std::nullopt);
  add_app_window(10, "Safari", 2, "Titled");
  // An application with only an untitled window offers it under its owner name.
  add_app_window(11, "Preview", 3, std::nullopt);
  // An untitled window that yields no image is not offered.
  add_app_window(12, "Blank", 4, std::nullopt).image.reset();
  // Off screen: titled through Accessibility, or titled in the list and capturable.
  auto& hidden = add_app_window(13, "Music", 5, std::nullopt);
  hidden.onscreen = false;
  desk->add_ax_window(13, 5, hidden.bounds, "Library");
  auto& off_listed = add_app_window(14, "Books", 6, "Shelf");
  off_listed.onscreen = false;
  auto& off_blank = add_app_window(15, "Maps", 7, "Route");
  off_blank.onscreen = false;
  off_blank.image.reset();
  auto& off_untitled = add_app_window(16, "Clock", 8, std::nullopt);
  off_untitled.onscreen = false;

  auto windows = macos::enumerate_windows(*host);
  EXPECT_EQ(ids_of(windows),
            (std::vector<std::string>{"window:2:0", "window:3:0", "window:5:0", "window:6:0"}));
  EXPECT_EQ(windows[1].source.name, "Preview");
  EXPECT_EQ(windows[2].source.name, "Library");
  EXPECT_EQ(windows[2].executable_name, "Music");
}

TEST_F(FakeDesktopTest, MinimizedWindowTakesTheAccessibilityFrameAndSkipsAlpha) {
  auto& w = add_app_window(10, "Safari", 1, "Docs", {{0, 0}, {10, 10}});
  w.alpha = 0.0;
  w.onscreen = false;
  auto el = desk->add_ax_window(10, 1, {{50, 60}, {700, 500}}, "Docs", /*minimized=*/true);
  auto windows = macos::enumerate_windows(*host);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(*windows[0].source.bounds, (WindowBounds{50, 60, 700, 500}));
  EXPECT_FLOAT_EQ(*desk->node(el).timeout, 0.08f);
  EXPECT_FLOAT_EQ(*desk->node(desk->application_element(10)).timeout, 0.08f);

  // Without trust nothing is asked of Accessibility and the window is dropped.
  desk->trusted = false;
  EXPECT_TRUE(macos::enumerate_windows(*host).empty());
}

TEST_F(FakeDesktopTest, WindowRecordAndResumeToken) {
  add_app_window(42, " Safari ", 9, " Start Page ", {{10.5, -3.5}, {800.4, 600.6}});
  auto windows = macos::enumerate_windows(*host);
  ASSERT_EQ(windows.size(), 1u);
  const auto& t = windows[0];
  EXPECT_EQ(t.source.id, "window:9:0");
  EXPECT_EQ(t.source.name, "Start Page");
  EXPECT_EQ(t.source.app_name, "Safari");
  EXPECT_EQ(t.executable_name, "Safari");
  EXPECT_EQ(t.pid, 42u);
  EXPECT_EQ(t.native_id, 9u);
  EXPECT_EQ(*t.source.bounds, (WindowBounds{11, -4, 800, 601}));
  EXPECT_EQ(t.source.bounds_source, "window");
  EXPECT_EQ(t.source.app_icon, "");
  EXPECT_FALSE(t.source.thumbnail);
  auto token = WindowResumeTokenPayload::decode(*t.source.resume_token);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (WindowResumeTokenPayload{"window", "window:9:0", "Start Page", "Safari",
                                              "Safari", 42u}));
}

TEST_F(FakeDesktopTest, AccessibilityMatchByWindowNumberOrFrame) {
  mac::Rect list{{100, 100}, {800, 600}};
  auto exact = desk->add_ax_window(10, 5, {{0, 0}, {1, 1}}, "A");
  auto other = desk->add_ax_window(10, 6, list, "B");
  auto no_number = desk->add_ax_window(10, std::nullopt, {{124, 148}, {848, 664}}, " C ");
  auto too_far = desk->add_ax_window(10, std::nullopt, {{125, 100}, {800, 600}}, "D");
  EXPECT_TRUE(macos::ax_window_info_if_matches(*host, exact, 5, list));
  EXPECT_FALSE(macos::ax_window_info_if_matches(*host, other, 5, list));  // number decides
  auto info = macos::ax_window_info_if_matches(*host, no_number, 5, list);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "C");
  EXPECT_FALSE(macos::ax_window_info_if_matches(*host, too_far, 5, list));
  EXPECT_FALSE(macos::ax_window_info_if_matches(*host, mac::AxElement{}, 5, list));
}

TEST_F(FakeDesktopTest, AliveAndLiveBounds) {
  add_app_window(10, "Safari", 1, "Docs");
  auto target = window_target(1);
  desk->find_window(1)->onscreen = false;  // off screen still counts as alive
  EXPECT_TRUE(controller.is_target_alive(target));
  desk->find_window(1)->bounds = {{5, 6}, {39, 500}};
  EXPECT_FALSE(controller.is_target_alive(target));
  desk->find_window(1)->bounds = {{5, 6}, {300, 200}};
  desk->find_window(1)->alpha = 0.01;
  EXPECT_FALSE(controller.is_target_alive(target));
  EXPECT_EQ(controller.live_target_bounds(target), (WindowBounds{5, 6, 300, 200}));
  desk->windows.clear();
  EXPECT_FALSE(controller.is_target_alive(target));
  EXPECT_EQ(controller.live_target_bounds(target), (WindowBounds{100, 100, 800, 600}));
  DiscoveredTarget screen;
  screen.is_screen = true;
  EXPECT_TRUE(controller.is_target_alive(screen));
}

TEST_F(FakeDesktopTest, EnumerateTargetsListsScreensThenWindows) {
  add_app_window(10, "Safari", 1, "Docs");
  auto [sources, map] = controller.enumerate_targets();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].id, "screen:0:0");
  EXPECT_EQ(sources[1].id, "window:1:0");
  EXPECT_EQ(map.at("window:1:0").pid, 10u);
}

TEST_F(FakeDesktopTest, WindowListFailureGivesNoWindows) {
  add_app_window(10, "Safari", 1, "Docs");
  desk->window_list_fails = true;
  EXPECT_TRUE(macos::enumerate_windows(*host).empty());
  EXPECT_FALSE(macos::query_cg_window_dict_ext(*host, 1));
}

TEST(SystemOwners, IgnoredOwnersAndTitles) {
  for (auto [owner, title] :
       std::vector<std::pair<const char*, const char*>>{{"Dock", ""},
                                                        {" WindowServer ", "x"},
                                                        {"控制中心", ""},
                                                        {"x", "ITEM-0"},
                                                        {"", " Menu Bar "},
                                                        {"Notification Center", ""},
                                                        {"x", "NSToolbarFullScreenWindow"}})
    EXPECT_TRUE(macos::is_ignored_macos_system_owner(owner, title)) << owner << "/" << title;
  for (auto [owner, title] : std::vector<std::pair<const char*, const char*>>{
           {"Docker", ""}, {"Dock2", ""}, {"x", "Item-1"}, {"Safari", "Desktop Pictures"}})
    EXPECT_FALSE(macos::is_ignored_macos_system_owner(owner, title)) << owner << "/" << title;
}

TEST(CfReaders, NumbersStringsAndRects) {
  namespace mac = ::macos;
  mac::CfValue d =
      mac::CfValue::dictionary({{"i", mac::CfValue::integer(-5)},
                                {"f", mac::CfValue::real(3.0)},
                                {"half", mac::CfValue::real(2.5)},
                                {"s", mac::CfValue::string("héllo")},
                                {"bad", mac::CfValue::utf16(u"a\xD800")},
                                {"kCGWindowAlpha", mac::CfValue::integer(1)},
                                {"kCGWindowBounds", mac::rect_dictionary({{1, 2}, {3, 4}})}});
  EXPECT_EQ(macos::cf_dict_get_i64(d, "i"), -5);
  EXPECT_EQ(macos::cf_dict_get_i64(d, "f"), 3);
  EXPECT_FALSE(macos::cf_dict_get_i64(d, "half"));
  EXPECT_FALSE(macos::cf_dict_get_i64(d, "s"));
  EXPECT_FALSE(macos::cf_dict_get_i64(d, "missing"));
  EXPECT_EQ(macos::cf_dict_get_string(d, "s"), "héllo");
  EXPECT_FALSE(macos::cf_dict_get_string(d, "bad"));
  EXPECT_FALSE(macos::cf_dict_get_string(d, "i"));
  EXPECT_EQ(macos::cf_dict_get_f64(d), 1.0);
  EXPECT_EQ(macos::cf_dict_get_rect(d), (mac::Rect{{1, 2}, {3, 4}}));
  EXPECT_FALSE(macos::cf_dict_get_rect(mac::CfValue::dictionary(
      {{"kCGWindowBounds", mac::CfValue::dictionary({{"X", mac::CfValue::integer(1)}})}})));
  EXPECT_FALSE(macos::cf_string_to_owned(nullptr));
  EXPECT_EQ(macos::pixel_round(2.5), 3);
  EXPECT_EQ(macos::pixel_round(-2.5), -3);
  EXPECT_EQ(macos::pixel_round(std::nan("")), 0);
  EXPECT_EQ(macos::pixel_round(1e12), 2147483647);
}

}  // namespace
}  // namespace quenby_platform::testing
