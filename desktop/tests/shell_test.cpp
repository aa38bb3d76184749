// The program's logic on the fake shell: placement, tray and focus handling, exit requests, the
// navigation rule, launches, and the panel commands against a scripted agent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "desktop_test_support.hpp"
#include "main.hpp"
#include "permissions.hpp"
#include "program_double.hpp"
#include "runtime.hpp"
#include "webview/fake.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane_bridge_desktop;
using namespace corvane_bridge_desktop::runtime;
namespace status = corvane_bridge::status;
using desktop_test::Program;
using desktop_test::read_file;
using desktop_test::read_lines;
using desktop_test::TempDir;
using webview::Monitor;
using webview::fake::FakeShell;

// ---------------------------------------------------------------- context

TEST(Context, CarriesThePackageAndTheDecodedWindowIcon) {
  const webview::Context c = main::inner();
  EXPECT_EQ(c.product_name, "Corvane");
  EXPECT_EQ(c.version, "0.1.13");
  EXPECT_EQ(c.package_name, "corvane-bridge-desktop");
  EXPECT_EQ(c.description, "");
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/icon.png", "icons/icon.ico", "icons/icon.icns"}));
  // 256 x 256 RGBA, decoded when the program was built: a rounded square, so a clear corner and
  // an opaque middle.
  EXPECT_EQ(c.window_icon.width, 256u);
  EXPECT_EQ(c.window_icon.height, 256u);
  ASSERT_EQ(c.window_icon.rgba.size(), 262'144u);
  auto alpha = [&](std::size_t x, std::size_t y) {
    return static_cast<unsigned char>(c.window_icon.rgba[(y * 256 + x) * 4 + 3]);
  };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 20), 255);
}

// ---------------------------------------------------------------- placement

TEST(PositionPanel, SizesAndPlacesInsideTheWorkArea) {
  struct Case {
    const char* what;
    Monitor m;
    double x, y;
    std::uint32_t w, h;
    std::int32_t px, py;
  };
  const Case cases[] = {
      {"top-right of 1280x800", {0, 0, 1280, 800, 1}, 1280, 0, 380, 490, 892, 8},
      {"scale 2: margin 16, 760x980", {0, 0, 2560, 1600, 2}, 2560, 0, 760, 980, 1784, 16},
      {"900-high work area at scale 2", {0, 0, 2560, 900, 2}, 1000, 0, 760, 868, 620, 16},
      {"centred under the anchor", {0, 0, 1280, 800, 1}, 600, 10, 380, 490, 410, 8},
      {"left edge", {0, 0, 1280, 800, 1}, 0, 0, 380, 490, 8, 8},
      {"lower half sits at the bottom", {0, 0, 1280, 800, 1}, 600, 790, 380, 490, 410, 302},
      {"offset work area", {100, 30, 1000, 700, 1}, 1100, 30, 380, 490, 712, 38},
      {"tiny work area", {0, 0, 10, 10, 1}, 5, 0, 1, 1, 8, 8},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    shell.monitors = {c.m};
    auto w = shell.create_window({.label = "main"}).value();
    position_panel(shell, *w, c.x, c.y);
    auto st = shell.fake_window("main")->state();
    ASSERT_TRUE(st.size) << c.what;
    EXPECT_EQ(*st.size, std::make_pair(c.w, c.h)) << c.what;
    EXPECT_EQ(*st.position, std::make_pair(c.px, c.py)) << c.what;
  }
  // No monitor holds the point, or the lookup fails: nothing changes.
  FakeShell shell;
  shell.monitors = {{0, 0, 100, 100, 1}};
  auto w = shell.create_window({.label = "main"}).value();
  position_panel(shell, *w, 500, 500);
  shell.monitor_lookup_fails = true;
  position_panel(shell, *w, 50, 50);
  EXPECT_FALSE(shell.fake_window("main")->state().size);
  EXPECT_FALSE(shell.fake_window("main")->state().position);
}

TEST(Navigation, OnlyOurOwnPages) {
  struct Case {
    std::string url;
    std::optional<std::string> http_host;
    bool allowed;
  };
  const Case cases[] = {
      {"corvane://localhost/index.html", std::nullopt, true},
      {"corvane://other/index.html", std::nullopt, false},
      {"https://example.com/", std::nullopt, false},
      {"https://corvane.localhost/index.html", std::nullopt, false},
      {"https://corvane.localhost/index.html", "corvane.localhost", true},
      {"http://corvane.localhost/", "corvane.localhost", true},
      {"https://corvane.localhost:8443/", "corvane.localhost", false},
      // The URL parser drops a scheme's default port, as browsers do.
      {"https://corvane.localhost:443/", "corvane.localhost", true},
      {"https://evil.example/", "corvane.localhost", false},
      {"file:///etc/passwd", std::nullopt, false},
      {"javascript:alert(1)", std::nullopt, false},
      {"not a url", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_allowed(c.url, "corvane", c.http_host), c.allowed) << c.url;
  }
}

TEST(Program, LaunchPlacesAndShowsThePanelAndStartsTheBridge) {
  Program p;
  auto st = p.panel()->state();
  EXPECT_TRUE(st.visible);
  EXPECT_EQ(*st.position, std::make_pair(892, 8));
  EXPECT_EQ(*st.size, std::make_pair(380u, 490u));
  EXPECT_EQ(st.focus_requests, 1);
  const auto& options = p.panel()->options();
  EXPECT_FALSE(options.visible);
  EXPECT_TRUE(options.always_on_top);
  EXPECT_TRUE(options.skip_taskbar);
  EXPECT_FALSE(options.decorations);
  EXPECT_EQ(options.page, "index.html");
  EXPECT_TRUE(p.eventually([&] { return p.agent_runs == 1; }));
  auto tray = p.shell.tray();
  EXPECT_EQ(tray->menu(), (std::vector<webview::MenuItem>{{"open", "打开 Corvane", true},
                                                          {"quit", "退出 Corvane", true}}));
  EXPECT_FALSE(tray->options().menu_on_left_click);
  EXPECT_EQ(tray->options().tooltip, "Corvane");
}

TEST(Program, AutostartShowsNothingAndSecondLaunchShowsWithoutPlacing) {
  Program p(Options{.autostart = true});
  auto st = p.panel()->state();
  EXPECT_FALSE(st.visible);
  EXPECT_FALSE(st.position);
  p.shell.second_launch({"Corvane"}, "/");
  st = p.panel()->state();
  EXPECT_TRUE(st.visible);
  EXPECT_EQ(st.focus_requests, 1);
  EXPECT_FALSE(st.position);
  // The tray's "open" shows it where it is; a left click places it under the click.
  (void)p.panel()->hide();
  p.shell.tray()->activate("open");
  EXPECT_FALSE(p.panel()->state().position);
  (void)p.panel()->hide();
  p.shell.tray()->user_event({.kind = webview::TrayEvent::Kind::Click, .x = 1000, .y = 0});
  EXPECT_TRUE(p.panel()->state().visible);
  EXPECT_EQ(*p.panel()->state().position, std::make_pair(810, 8));
}

TEST(Program, OnlyAReleasedLeftClickTogglesThePanel) {
  Program p(Options{.autostart = true}, false);
  using K = webview::TrayEvent::Kind;
  const webview::TrayEvent ignored[] = {
      {.kind = K::Click, .button = webview::MouseButton::Left, .state = webview::ButtonState::Down},
      {.kind = K::Click, .button = webview::MouseButton::Right},
      {.kind = K::Click, .button = webview::MouseButton::Middle},
      {.kind = K::DoubleClick},
      {.kind = K::Enter},
      {.kind = K::Move},
      {.kind = K::Leave},
  };
  for (const auto& e : ignored) p.shell.tray()->user_event(e);
  EXPECT_EQ(p.panel()->state().shows, 0);
  EXPECT_EQ(*p.app->hide_generation, 0u);

  p.shell.tray()->user_event({.x = 1280, .y = 0});
  EXPECT_TRUE(p.panel()->state().visible);
  // The click that hides also takes the focus: the focus loss's hide is cancelled by the click.
  p.panel()->user_focus(true);
  p.panel()->user_focus(false);
  p.shell.tray()->user_event({.x = 1280, .y = 0});
  auto st = p.panel()->state();
  EXPECT_FALSE(st.visible);
  EXPECT_EQ(st.hides, 1);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(p.panel()->state().hides, 1);
  EXPECT_EQ(p.panel()->state().focus_questions, 0);
  // A failed visibility question counts as hidden: placed and shown.
  p.panel()->questions_fail = true;
  p.shell.tray()->user_event({.x = 1280, .y = 0});
  EXPECT_TRUE(p.panel()->state().visible);
}

TEST(Program, FocusLossHidesAfterADelayAndOnlyTheLastCounts) {
  Program p(Options{}, false);
  ASSERT_TRUE(p.panel()->state().visible);
  p.panel()->user_focus(false);
  std::this_thread::sleep_for(50ms);
  // Taken before the call: the delay starts inside it.
  const auto second = std::chrono::steady_clock::now();
  p.panel()->user_focus(false);
  ASSERT_TRUE(p.eventually([&] { return !p.panel()->state().visible; }, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - second, 120ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.panel()->state().focus_questions, 1);

  // Focus back within the delay: it stays.
  p.shell.second_launch({}, "");
  p.panel()->user_focus(false);
  p.panel()->user_focus(true);
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(p.panel()->state().visible);

  // A close request hides; the program keeps running.
  p.panel()->user_close();
  EXPECT_FALSE(p.panel()->state().visible);
  EXPECT_FALSE(p.shell.exit_code());
}

TEST(Program, FirstExitRequestStopsTheBridgeThenExitsZero) {
  Program p;
  ASSERT_TRUE(p.eventually([&] { return p.agent_runs == 1 && p.status_tx.has_value(); }));
  p.shell.tray()->activate("quit");
  (void)p.call("quit_bridge");
  p.shell.request_exit(0);
  auto code = p.shell.wait_exit(5s);
  ASSERT_EQ(code, 0);
  EXPECT_GE(p.shell.exit_requests(), 3);
  EXPECT_TRUE(p.desktop().exit_allowed);
  EXPECT_FALSE(p.desktop().runtime.running);
  const auto lines = read_lines(p.desktop().log_path);
  EXPECT_EQ(lines.back()["service"], "stopped");
  // A start once exiting is refused.
  auto r = p.call("start_bridge", {{"server", "https://a.example"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Corvane 正在退出。");
}

TEST(Commands, RefusedFromAnythingButOurPageAndUnknownNames) {
  Program p(Options{}, false);
  const webview::Call bad[] = {
      {.command = "Snapshot", .window = "main", .url = "corvane://localhost/index.html"},
      {.command = "snapshot", .window = "main", .url = "https://evil.example/"},
      {.command = "snapshot", .window = "other", .url = "corvane://localhost/index.html"},
      {.command = "snapshot",
       .window = "main",
       .url = "corvane://localhost/index.html",
       .top_frame = false},
  };
  for (const auto& c : bad) {
    auto r = p.shell.call_sync(c, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unknown command " + c.command);
  }
  // Arguments are checked before a handler runs: the marker is not written.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"enabled", "yes"}}}) {
    EXPECT_FALSE(p.call("set_autostart", args));
  }
  EXPECT_FALSE(fs::exists(p.desktop().autostart_marker_path));
  EXPECT_FALSE(p.call("start_bridge", {{"server", 1}}));
  EXPECT_FALSE(p.call("disconnect", {{"connectionId", "nope"}}));
}

TEST(Commands, SnapshotReportsTheView) {
  Program p(Options{}, false);
  auto v = p.call("snapshot");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->dump(),
            R"({"productName":"Corvane","server":"https://corvane.example","name":"这台电脑",)"
            R"("version":"0.1.13","autostart":false,"status":{"paired":false,"pairing":null,)"
            R"("connectionId":null,"service":"stopped","error":null},"visible":true,)"
            R"("alwaysOnTop":true})");
  (void)p.call("hide_panel");
  EXPECT_EQ((*p.call("snapshot"))["visible"], false);
  p.shell.login_query_fails = true;
  auto r = p.call("snapshot");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法读取登录后启动设置");
}

TEST(Commands, StartStopAndRestart) {
  Program p;
  ASSERT_TRUE(p.eventually([&] { return p.status_tx.has_value(); }));
  // A running bridge is never replaced, not even for the same server.
  for (const char* server : {"https://a.example", "https://b.example"}) {
    auto r = p.call("start_bridge", {{"server", server}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "请先停止 Corvane，再修改服务地址。");
  }
  EXPECT_EQ(read_file(p.desktop().preferences_path), R"({"server":"https://a.example"})");
  // A bad origin changes nothing.
  auto bad = p.call("start_bridge", {{"server", "http://a.example"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(p.desktop().runtime.server, "https://a.example");

  EXPECT_TRUE(p.call("stop_bridge"));
  EXPECT_TRUE(p.call("stop_bridge"));  // nothing running: still fine
  EXPECT_EQ((*p.call("snapshot"))["status"]["service"], "stopped");
  ASSERT_TRUE(p.call("start_bridge", {{"server", "https://b.example/"}}));
  EXPECT_EQ(read_file(p.desktop().preferences_path), R"({"server":"https://b.example"})");
  for (const auto& e : fs::directory_iterator(p.tmp.path / "data"))  // no temporary file left
    EXPECT_FALSE(e.path().filename().string().starts_with(".desktop-preferences")) << e.path();
  // b's identity lives apart from a's.
  EXPECT_TRUE(fs::exists(p.tmp.path / "data" / "environments"));
  EXPECT_TRUE(p.eventually([&] { return p.agent_runs == 2; }));
}

TEST(Commands, AnAgentThatCouldNotStartIsCollectedByTheNextStart) {
  Program p(Options{.autostart = true}, false);
  p.agent_fails = true;
  ASSERT_TRUE(p.call("start_bridge", {{"server", "https://a.example"}}));
  ASSERT_TRUE(p.eventually([&] {
    auto v = p.call("snapshot");
    return v && (*v)["status"]["service"] == "stopped";
  }));
  auto v = p.call("snapshot");
  EXPECT_EQ((*v)["status"]["error"], "Corvane 启动失败，请检查服务地址和电脑身份。");
  EXPECT_TRUE(p.panel()->state().visible);  // shown, not focused
  EXPECT_EQ(p.panel()->state().focus_requests, 0);
  p.agent_fails = false;
  ASSERT_TRUE(p.call("start_bridge", {{"server", "https://a.example"}}));
  EXPECT_TRUE(p.eventually([&] { return p.agent_runs == 2; }));
}

TEST(Commands, Disconnect) {
  Program p;
  ASSERT_TRUE(p.eventually([&] { return p.status_tx.has_value(); }));
  const auto id = base::Uuid::parse("6f1b5a8e-2f0c-4a53-9a59-5b2a3b8c9d01").value();
  const auto other = base::Uuid::parse("00000000-0000-4000-8000-000000000000").value();
  auto r = p.call("disconnect", {{"connectionId", id.to_string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "该连接已结束，请刷新后重试。");

  p.publish([&](Snapshot& s) { status::change::connection_opened(s, id); });
  r = p.call("disconnect", {{"connectionId", other.to_string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "该连接已结束，请刷新后重试。");
  EXPECT_TRUE(p.call("disconnect", {{"connectionId", id.to_string()}}));
  EXPECT_EQ((*p.call("snapshot"))["status"]["connectionId"], nullptr);

  // Four wait in the queue of an agent that reads none; the fifth cannot be queued; the four
  // are answered "ended" once the stop drops the queue.
  EXPECT_TRUE(p.call("stop_bridge"));
  p.serve_disconnects = false;
  ASSERT_TRUE(p.call("start_bridge", {{"server", "https://a.example"}}));
  ASSERT_TRUE(p.eventually([&] { return p.status_tx.has_value(); }));
  p.publish([&](Snapshot& s) { status::change::connection_opened(s, id); });
  std::vector<std::shared_ptr<std::optional<base::Result<nlohmann::ordered_json>>>> answers;
  for (int i = 0; i < 5; ++i) {
    auto slot = std::make_shared<std::optional<base::Result<nlohmann::ordered_json>>>();
    answers.push_back(slot);
    p.shell.call({.command = "disconnect",
                  .args = {{"connectionId", id.to_string()}},
                  .window = "main",
                  .url = "corvane://localhost/index.html"},
                 [&p, slot](base::Result<nlohmann::ordered_json> r) {
                   // Answers land on the test's thread, through the shell's queue.
                   p.shell.post([slot, r = std::move(r)]() mutable { *slot = std::move(r); });
                 });
    if (i < 4) std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(p.eventually([&] { return answers[4]->has_value(); }));
  EXPECT_EQ((*answers[4])->error().text(), "暂时无法断开，请稍后重试。");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(answers[i]->has_value());
  EXPECT_TRUE(p.call("stop_bridge"));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p.eventually([&] { return answers[i]->has_value(); }));
    EXPECT_EQ((*answers[i])->error().text(), "该连接已结束，请刷新后重试。");
  }

  EXPECT_TRUE(p.call("stop_bridge"));
  p.desktop().runtime.snapshot = [&] {
    Snapshot s;
    s.connectionId = id;
    auto [tx, rx] = base::watch(s);
    return rx;
  }();
  r = p.call("disconnect", {{"connectionId", id.to_string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Corvane 未运行");
}

TEST(Commands, UnpairNeedsAPairedRunningBridge) {
  Program p(Options{}, false);
  auto r = p.call("unpair");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "这台电脑当前没有配对，请刷新后重试。");
  ASSERT_TRUE(p.call("start_bridge", {{"server", "https://a.example"}}));
  ASSERT_TRUE(p.eventually([&] { return p.status_tx.has_value(); }));
  r = p.call("unpair");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "这台电脑当前没有配对，请刷新后重试。");
  EXPECT_EQ(p.agent_runs, 1);
}

TEST(Commands, AutostartDataAndWorkspace) {
  Program p(Options{}, false);
  EXPECT_EQ(*p.call("set_autostart", {{"enabled", true}}), true);
  EXPECT_EQ(read_file(p.desktop().autostart_marker_path), "default-on-v2\n");
  EXPECT_EQ(*p.call("set_autostart", {{"enabled", false}}), false);
  p.shell.login_item_fails = true;
  EXPECT_EQ(p.call("set_autostart", {{"enabled", true}}).error().text(), "无法修改登录后启动设置");
  p.shell.login_item_fails = false;
  p.shell.login_query_fails = true;
  EXPECT_EQ(p.call("set_autostart", {{"enabled", true}}).error().text(), "无法确认登录后启动设置");

  fs::remove_all(p.tmp.path / "data");
  EXPECT_TRUE(p.call("open_data"));
  EXPECT_TRUE(fs::is_directory(p.tmp.path / "data"));
  EXPECT_TRUE(p.call("open_workspace"));
  EXPECT_EQ(p.shell.opened(), (std::vector<std::string>{(p.tmp.path / "data").string(),
                                                        "https://corvane.example/workspace"}));
  p.shell.open_fails = true;
  EXPECT_EQ(p.call("open_data").error().text(), "无法打开本地数据目录");
  EXPECT_EQ(p.call("open_workspace").error().text(), "无法打开浏览器，请手动打开 Corvane 网页。");
  EXPECT_EQ(p.call("reveal_accessibility_app").error().text(),
            "请安装完整的 Corvane 桌面应用后授权。");
}

TEST(Commands, LaunchStartFailureIsLoggedShownAndReported) {
  TempDir other;
  // Another bridge holds the data folder's identity lock.
  auto held = corvane_bridge::identity::DeviceIdentity::open(other.path, "https://a.example");
  ASSERT_TRUE(held);
  Program p(Options{.data_dir = other.path, .server = "https://a.example", .autostart = true});
  const auto lines = read_lines(p.desktop().log_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "startup-failed");
  EXPECT_EQ(lines[1]["error"], "该目录的 Bridge 已在运行或无法取得独占锁");
  EXPECT_TRUE(p.panel()->state().visible);
  auto v = p.call("snapshot");
  EXPECT_EQ((*v)["status"]["service"], "stopped");
  EXPECT_EQ((*v)["status"]["error"], "该目录的 Bridge 已在运行或无法取得独占锁");
  EXPECT_EQ(p.agent_runs, 0);
}

TEST(AccessibilityStatus, ReadStrictly) {
  struct Case {
    std::string text;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {R"({"accessibility":true})", true},
      {R"({"accessibility":false})"
       "\n",
       false},
      {"[true]", true},
      {R"({"accessibility":true,"extra":1})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"accessibility":"yes"})", std::nullopt},
      {R"({"accessibility":true,"accessibility":true})", std::nullopt},
      {"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = corvane_bridge_desktop::permissions::read_status(c.text);
    EXPECT_EQ(r ? std::optional<bool>(r->accessibility) : std::nullopt, c.value) << c.text;
  }
  auto bad = corvane_bridge_desktop::permissions::read_status("{}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("missing field `accessibility`"), std::string::npos);
}

}  // namespace
