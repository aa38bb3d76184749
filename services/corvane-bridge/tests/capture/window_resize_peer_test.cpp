// Resizing a real window: Xvfb with openbox, our X11 test window run from a fixture bundle, its
// window record from the real CorvaneHost --list-apps --json, and xwininfo as the witness.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/window_resize.hpp"
#include "corvane_test/desktop.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "macos/x11_desktop.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace window_resize_peer_test {

namespace {

namespace fs = std::filesystem;
namespace window_resize = corvane_bridge::window_resize;
using namespace std::chrono_literals;
using corvane_test::Process;

constexpr std::string_view kClass = "CorvaneTestWindow";

class WindowResizePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<corvane_test::XDesktop>(
        corvane_test::XDesktop::Options{.width = 1280, .height = 800, .window_manager = true});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    auto services = macos::open_x11_desktop({desktop_->display(), true});
    ASSERT_TRUE(services) << services.error().text();
    window_resize::native::use_platform(
        {services->accessibility, services->windows, macos::proc_process_info(), services->clock});
    application_ = bundle(std::string(kClass), CORVANE_TEST_WINDOW);
  }
  // The desktop's connection goes before its X server.
  void TearDown() override { window_resize::native::use_platform({}); }

  // A bundle whose executable links to `program`.
  corvane_bridge::stream_apps::Application bundle(const std::string& name,
                                                  const std::string& program) {
    auto folder = tmp_.path() / (name + ".app");
    fs::create_directories(folder / "Contents" / "MacOS");
    fs::create_symlink(program, folder / "Contents" / "MacOS" / name);
    corvane_bridge::stream_apps::Application app;
    app.id = "stream:0123456789abcdef0123456789abcdef";
    app.title = name;
    app.match = name;
    app.executable = name;
    app.path = folder.string();
    return app;
  }

  // Our test window, shown; `prefix` runs it under another program (setpriv).
  std::unique_ptr<Process> window(std::vector<std::string> args,
                                  std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(CORVANE_TEST_WINDOW);
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(
        argv, corvane_test::ProcessOptions{.env = {{"DISPLAY", desktop_->display()}},
                                           .pipe_stdout = true});
    auto ready = p->wait_for("event", "ready", 15s);
    EXPECT_FALSE(ready.is_null()) << "the test window did not show";
    return p;
  }

  // The host agent's record of the one window titled `title`.
  corvane_bridge::quenby::Window host_window(const std::string& title) {
    corvane_bridge::quenby::Window out;
    corvane_test::wait_until(
        [&] {
          auto r = corvane_test::run_process({CORVANE_HOST, "--list-apps", "--json"},
                                             {{"DISPLAY", desktop_->display()}}, 15s);
          auto list = nlohmann::json::parse(r.out, nullptr, false);
          if (!list.is_array()) return false;
          for (const auto& w : list) {
            if (w.value("title", "") != title) continue;
            out.id = w.at("id").get<std::string>();
            out.pid = w.at("pid").get<std::uint32_t>();
            out.title = title;
            out.app_name = w.value("app_name", "");
            return true;
          }
          return false;
        },
        15s);
    EXPECT_FALSE(out.id.empty()) << "CorvaneHost did not list " << title;
    return out;
  }

  // xwininfo's view of the window: x, y, width, height.
  std::array<int, 4> geometry(const corvane_bridge::quenby::Window& w) {
    auto number = window_resize::native::window_number(w.id);
    auto r = corvane_test::run_process({"xwininfo", "-id", std::to_string(number.value_or(0))},
                                       {{"DISPLAY", desktop_->display()}}, 10s);
    std::array<int, 4> g{-1, -1, -1, -1};
    const std::pair<const char*, int> keys[] = {{"Absolute upper-left X:", 0},
                                                {"Absolute upper-left Y:", 1},
                                                {"Width:", 2},
                                                {"Height:", 3}};
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      for (const auto& [key, index] : keys) {
        auto at = line.find(key);
        if (at != std::string::npos) g[index] = std::atoi(line.c_str() + at + std::strlen(key));
      }
    }
    return g;
  }

  window_resize::Outcome resize(const window_resize::Binding& b, std::uint32_t w, std::uint32_t h) {
    base::Runtime rt;
    auto done = rt.block_on(b.target.resize(w, h));
    if (!done) return window_resize::Outcome::failed(done.error().text());
    return *done;
  }

  corvane_test::TempDir tmp_;
  std::unique_ptr<corvane_test::XDesktop> desktop_;
  corvane_bridge::stream_apps::Application application_;
};

base::json::Value resized(std::uint32_t w, std::uint32_t h) {
  return window_resize::Outcome{window_resize::Outcome::Resized{w, h}}.to_json();
}

TEST_F(WindowResizePeer, OversizedRequestShrinksToTheScreenAndStaysOnIt) {
  auto p = window({"--title", "big", "--x", "100", "--y", "60", "--w", "400", "--h", "300"});
  auto host = host_window("big");
  auto binding = window_resize::Binding::bind(host, application_);
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(binding->host_window_id, host.id);
  EXPECT_EQ(binding->application_id, application_.id);
  EXPECT_EQ(binding->last_sequence, 0u);

  EXPECT_EQ(resize(*binding, 5120, 2880).to_json(), resized(1280, 720));
  auto g = geometry(host);
  EXPECT_EQ(g[2], 1280);
  EXPECT_EQ(g[3], 720);
  EXPECT_GE(g[0], 0);
  EXPECT_GE(g[1], 0);
  EXPECT_LE(g[0] + g[2], 1280);
  EXPECT_LE(g[1] + g[3], 800);
}

TEST_F(WindowResizePeer, WindowCrossingTheRightEdgeIsPulledBack) {
  auto p = window({"--title", "edge", "--x", "900", "--y", "100", "--w", "300", "--h", "200"});
  auto host = host_window("edge");
  auto binding = window_resize::Binding::bind(host, application_);
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(resize(*binding, 600, 400).to_json(), resized(600, 400));
  auto g = geometry(host);
  EXPECT_EQ(g[0] + g[2], 1280) << "x " << g[0];
  EXPECT_EQ(g[3], 400);
}

TEST_F(WindowResizePeer, FixedSizeWindowKeepsItsSizeAfterTheSettleTime) {
  auto p = window(
      {"--title", "fixed", "--x", "100", "--y", "100", "--w", "400", "--h", "300", "--fixed", "1"});
  auto host = host_window("fixed");
  auto binding = window_resize::Binding::bind(host, application_);
  ASSERT_TRUE(binding) << binding.error().text();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resize(*binding, 800, 600).to_json(), resized(400, 300));
  const auto took = std::chrono::steady_clock::now() - start;
  // Thirty pauses of 30 ms before the unchanged size counts as settled.
  EXPECT_GE(took, 850ms);
  EXPECT_EQ(geometry(host)[2], 400);
}

TEST_F(WindowResizePeer, HiddenWindowIsRefusedAndTheBindingStaysUsable) {
  auto p = window({"--title", "hidden", "--x", "100", "--y", "100", "--w", "400", "--h", "300"});
  auto host = host_window("hidden");
  auto binding = window_resize::Binding::bind(host, application_);
  ASSERT_TRUE(binding) << binding.error().text();
  const auto number = std::to_string(*window_resize::native::window_number(host.id));
  const std::map<std::string, std::string> env{{"DISPLAY", desktop_->display()}};
  corvane_test::run_process({"xdotool", "windowminimize", "--sync", number}, env, 10s);
  EXPECT_EQ(resize(*binding, 500, 400).to_json(),
            window_resize::Outcome::failed("窗口已隐藏，请恢复后重试。").to_json());
  corvane_test::run_process({"xdotool", "windowactivate", "--sync", number}, env, 10s);
  // The window manager may still be taking the hidden marks off when xdotool returns.
  const auto shown = [&] {
    auto map = corvane_test::run_process({"xwininfo", "-id", number}, env, 10s);
    auto state =
        corvane_test::run_process({"xprop", "-id", number, "_NET_WM_STATE", "WM_STATE"}, env, 10s);
    return map.out.find("IsViewable") != std::string::npos &&
           state.out.find("_NET_WM_STATE_HIDDEN") == std::string::npos &&
           state.out.find("Iconic") == std::string::npos;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !shown() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resize(*binding, 500, 400).to_json(), resized(500, 400));
}

TEST_F(WindowResizePeer, WindowOfAnotherUserOrApplicationIsNotBound) {
  {
    auto p = window({"--title", "stranger", "--w", "300", "--h", "200"});
    auto other = bundle("Other", "/usr/bin/xdotool");
    auto refused = window_resize::Binding::bind(host_window("stranger"), other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "采集窗口不属于所选应用。");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's window needs root";
  auto p = window({"--title", "nobody", "--w", "300", "--h", "200"},
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto refused = window_resize::Binding::bind(host_window("nobody"), application_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "目标窗口不属于当前用户。");
}

TEST_F(WindowResizePeer, BindingChecksTheHostWindowId) {
  auto p = window({"--title", "ids", "--w", "300", "--h", "200"});
  auto host = host_window("ids");
  for (std::string id : {"window:0:0", "window:12", "window::0", "screen:1:0", "window:12:1"}) {
    auto w = host;
    w.id = id;
    auto refused = window_resize::Binding::bind(w, application_);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "目标窗口标识无效。") << id;
  }
  auto w = host;
  w.pid = 1u << 31;
  auto refused = window_resize::Binding::bind(w, application_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "目标进程标识无效。");
}

}  // namespace

}  // namespace window_resize_peer_test
