#include "fixture.hpp"

namespace quenby_platform::testing {
namespace {

using quenby_proto::window::WindowResumeTokenPayload;

class ResolveTest : public FakeDesktopTest {
 protected:
  void SetUp() override {
    desk->displays = {{1, {{0, 0}, {1920, 1080}}}, {2, {{1920, 0}, {1280, 1024}}}};
    add_app_window(10, "Safari", 101, "Start Page");
    add_app_window(10, "Safari", 102, "Docs");
    add_app_window(20, "Notes", 201, "Shopping");
    add_app_window(30, "TextEdit", 301, "Readme about safari tricks");
  }

  std::string resolve(std::optional<std::string_view> id,
                      std::optional<std::string_view> token = {},
                      std::optional<std::string_view> mode = {},
                      std::optional<std::string_view> app = {}) {
    auto r = controller.resolve_target_with_mode(id, token, mode, app);
    return r ? r->source.id : "error: " + r.error().text();
  }

  std::string token(std::string kind, std::string id, std::optional<std::string> title,
                    std::optional<std::string> app, std::optional<std::string> exe) {
    return WindowResumeTokenPayload{kind, id, title, app, exe, std::nullopt}.encode();
  }
};

TEST_F(ResolveTest, ScreenShortcutListsDisplaysOnly) {
  desk->log.clear();
  EXPECT_EQ(resolve("screen:1:0"), "screen:1:0");
  for (const auto& line : desk->log) EXPECT_FALSE(line.starts_with("windowList")) << line;
  EXPECT_EQ(resolve(std::nullopt, std::nullopt, " Screen "), "screen:0:0");
  for (const auto& line : desk->log) EXPECT_FALSE(line.starts_with("windowList")) << line;
  EXPECT_EQ(resolve("screen:7:0"), "error: 未找到目标窗口或屏幕，请刷新流列表重试");
  EXPECT_EQ(resolve("screen:7:0", std::nullopt, "screen"), "screen:0:0");
}

TEST_F(ResolveTest, Table) {
  struct Case {
    std::optional<std::string> id, token, mode, app;
    std::string want;
  };
  const std::string gone = "window:999:0";
  const std::vector<Case> cases = {
      {"window:102:0", {}, {}, {}, "window:102:0"},
      {" window:201:0 ", {}, {}, {}, "window:201:0"},
      {gone, token("window", gone, "Docs", "Safari", "Safari"), {}, {}, "window:102:0"},
      {gone, token("window", gone, "Gone", "SAFARI", "safari"), {}, {}, "window:101:0"},
      {gone, token("window", gone, "Gone", "Notes", "nothing"), {}, {}, "window:201:0"},
      {gone, token("window", gone, "Shopping", {}, {}), {}, {}, "window:201:0"},
      {{}, token("screen", "screen:9:0", {}, {}, {}), {}, {}, "screen:0:0"},
      {{}, token("window", "window:301:0", {}, {}, {}), {}, {}, "window:301:0"},
      {{}, "qnwin:!!!", {}, {}, "error: 未找到目标窗口或屏幕，请刷新流列表重试"},
      {{}, "qnwin:!!!", {}, "Notes", "window:201:0"},
      {{}, {}, "APP", "  ", "error: 未指定目标应用标识，请检查连接链接"},
      {{}, {}, "app", {}, "error: 未指定目标应用标识，请检查连接链接"},
      {{}, {}, "app", "Safari.app", "window:101:0"},
      {{}, {}, "app", "safar", "window:101:0"},
      {{}, {}, "app", "tricks", "window:301:0"},
      {{}, {}, "screen", "Notes", "window:201:0"},
      {{}, {}, {}, "Zoom", "error: 未检测到目标应用窗口「Zoom」，请确认应用已启动后重试"},
      {{}, {}, {}, " Zoom App ", "error: 未检测到目标应用窗口「Zoom App」，请确认应用已启动后重试"},
      {{}, {}, "other", {}, "error: 未找到目标窗口或屏幕，请刷新流列表重试"},
      {{}, {}, {}, {}, "error: 未找到目标窗口或屏幕，请刷新流列表重试"},
  };
  for (const auto& c : cases) {
    auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    EXPECT_EQ(resolve(opt(c.id), opt(c.token), opt(c.mode), opt(c.app)), c.want)
        << c.id.value_or("-") << " " << c.mode.value_or("-") << " " << c.app.value_or("-");
  }
}

TEST_F(ResolveTest, NoDisplayForScreenMode) {
  desk->displays.clear();
  desk->display_list_fails = true;
  // The main display is always listed, even when the display list fails.
  EXPECT_EQ(resolve(std::nullopt, std::nullopt, "screen"), "screen:0:0");
}

TEST(MatchApp, PassesAndCase) {
  auto window = [](std::string id, std::optional<std::string> exe, std::optional<std::string> app,
                   std::string name) {
    DiscoveredTarget t;
    t.source.id = id;
    t.source.name = name;
    t.source.app_name = app;
    t.executable_name = exe;
    return t;
  };
  std::vector<DiscoveredTarget> targets = {
      window("w1", "Safari Technology Preview", {}, "one"), window("w2", "Safari", {}, "two"),
      window("w3", "微信", "WeChat", "ÉCRAN Principal"), window("w4", "code.exe", {}, "editor")};
  EXPECT_EQ(match_app_target(targets, "Safari.app")->source.id,
            "w2");  // exact beats earlier containment
  EXPECT_EQ(match_app_target(targets, "safar")->source.id, "w1");
  EXPECT_EQ(match_app_target(targets, "wechat")->source.id, "w3");
  EXPECT_EQ(match_app_target(targets, "微信")->source.id, "w3");
  EXPECT_EQ(match_app_target(targets, "écran")->source.id, "w3");     // title, Unicode lower case
  EXPECT_EQ(match_app_target(targets, "Code.app")->source.id, "w4");  // stems on both sides
  EXPECT_FALSE(match_app_target(targets, "   "));
  EXPECT_FALSE(match_app_target(targets, "zoom"));
}

TEST_F(ResolveTest, FindVisibleWindowIgnoresSmallAndTransparentWindows) {
  auto target = window_target(101);
  desk->windows.clear();
  // Listed (Accessibility reports them minimized with a full frame) but not alive.
  auto& tiny = add_app_window(10, "Safari", 500, "tiny", {{0, 0}, {39, 300}});
  tiny.onscreen = false;
  desk->add_ax_window(10, 500, {{0, 0}, {400, 300}}, "tiny", true);
  auto& clear = add_app_window(10, "Safari", 501, "clear");
  clear.onscreen = false;
  clear.alpha = 0.01;
  desk->add_ax_window(10, 501, {{0, 0}, {400, 300}}, "clear", true);
  EXPECT_EQ(macos::enumerate_windows(*host).size(), 2u);
  EXPECT_FALSE(controller.find_visible_window_for_target(target));
  add_app_window(99, "safari", 502, "other pid, same executable");
  EXPECT_EQ(controller.find_visible_window_for_target(target)->native_id, 502u);
}

}  // namespace
}  // namespace quenby_platform::testing
