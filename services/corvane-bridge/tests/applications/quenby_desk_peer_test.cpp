// The host-agent service with the real CorvaneHost in personal-device mode on an Xvfb desktop
// with openbox, against the stand-in signalling service (tests/peers/socketio_server) over TLS,
// which the host trusts through SSL_CERT_FILE. Each test runs in a PID namespace of its own, so
// the check for a host started by hand sees only that test's processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_bridge/stream_apps.hpp"
#include "corvane_test/desktop.hpp"
#include "support/electron_standin.hpp"
#include "support/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace quenby = corvane_bridge::quenby;
namespace stream_apps = corvane_bridge::stream_apps;
using namespace std::chrono_literals;

constexpr const char* kWindowClass = "CorvaneTestWindow";

std::vector<pid_t> host_processes() { return corvane_test::pids_running(CORVANE_HOST); }

class QuenbyDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<corvane_test::XDesktop>(
        corvane_test::XDesktop::Options{.window_manager = true});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    home_ = tmp_.path() / "home";
    data_ = tmp_.path() / "data";
    fs::create_directories(home_);
    auto service = corvane_test::StreamService::start(tmp_.path() / "tls");
    ASSERT_TRUE(service) << service.error().text();
    service_.emplace(std::move(*service));
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("USER", "desk", 1);
    ::setenv("DISPLAY", desktop_->display().c_str(), 1);
    ::setenv("SSL_CERT_FILE", service_->cert().c_str(), 1);
    ::unsetenv("VO_QUENBY_INSTANCE_ID");
    ::unsetenv("USERNAME");
    quenby::settings().stream_origin = service_->origin();
    limits_.window_wait = 30s;
  }

  quenby::Host host() { return quenby::Host(data_, CORVANE_HOST, home_, true, limits_); }
  template <typename T>
  T run(base::Awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }
  // Our X11 test window, shown.
  std::unique_ptr<corvane_test::Process> window(const std::string& title) {
    auto p = std::make_unique<corvane_test::Process>(
        std::vector<std::string>{CORVANE_TEST_WINDOW, "--title", title},
        corvane_test::ProcessOptions{.pipe_stdout = true});
    EXPECT_FALSE(p->wait_for("event", "ready", 15s).is_null()) << "the test window did not show";
    return p;
  }
  // A bundle "{kWindowClass}.app" whose executable is our test window, titled `title`.
  stream_apps::Application bundle(const std::string& title) {
    const fs::path b = home_ / "Applications" / (std::string(kWindowClass) + ".app");
    fs::create_directories(b / "Contents/MacOS");
    fs::create_directories(b / "Contents/Resources");
    std::ofstream(b / "Contents/Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>com.example.window</string>"
           "<key>CFBundleExecutable</key><string>window</string></dict></plist>";
    fs::create_symlink(CORVANE_TEST_WINDOW, b / "Contents/MacOS/window");
    std::ofstream(b / "Contents/Resources/linux-launch-arguments") << "--title\n" << title << "\n";
    stream_apps::Application app;
    app.title = app.match = kWindowClass;
    app.path = b.string();
    app.executable = "window";
    app.kind = stream_apps::Kind::Bundle;
    return app;
  }

  corvane_test::TempDir tmp_;
  std::unique_ptr<corvane_test::XDesktop> desktop_;
  std::optional<corvane_test::StreamService> service_;
  fs::path home_, data_;
  quenby::Limits limits_;
  base::Runtime rt_;
};

TEST_F(QuenbyDesk, StartsOnceListsWindowsAndLinks) {
  quenby::Host h = host();
  auto started = run(h.start());
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(h.connection());
  EXPECT_TRUE(h.connection()->instance_id.starts_with("personal_"));
  EXPECT_EQ(h.record_path(), home_ / ".vo_quenby/connection-production.json");
  EXPECT_EQ(corvane_test::file_mode(h.record_path()), 0600u);
  EXPECT_EQ(corvane_test::file_mode(home_ / ".vo_quenby"), 0700u);
  EXPECT_EQ(corvane_test::file_mode(home_ / ".vo_quenby/bridge-host.lock"), 0600u);
  const auto pid = h.child_pid();
  ASSERT_TRUE(pid);

  // Started again: the running host is reused.
  ASSERT_TRUE(run(h.start()));
  EXPECT_EQ(h.child_pid(), pid);
  // Another bridge of the same user starts nothing.
  quenby::Host second = host();
  auto refused = run(second.start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "当前用户的另一个连接程序正在使用画面服务，请先关闭对应画面。");
  EXPECT_EQ(host_processes(), std::vector<pid_t>{*pid});

  // The window list names the window's process.
  auto shown = window("desk window");
  std::optional<quenby::Window> listed;
  for (int i = 0; i < 50 && !listed; ++i) {
    auto windows = run(h.windows());
    ASSERT_TRUE(windows) << windows.error().text();
    for (const auto& w : *windows)
      if (w.title == "desk window") listed = w;
    if (!listed) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->pid, static_cast<std::uint32_t>(shown->pid()));
  EXPECT_EQ(listed->app_name, kWindowClass);
  EXPECT_FALSE(listed->id.empty());

  // Links: the whole screen, one application, and that link pinned to the window.
  auto screen = run(h.link(std::nullopt));
  ASSERT_TRUE(screen) << screen.error().text();
  auto screen_url = quenby::valid_url(*screen);
  ASSERT_TRUE(screen_url) << *screen;
  auto pairs = quenby::fragment_query(*screen_url);
  EXPECT_EQ(pairs["mode"], "screen");
  EXPECT_EQ(pairs["device"], h.connection()->device);
  const stream_apps::Application app = bundle("unused");
  auto link = run(h.link(app));
  ASSERT_TRUE(link) << link.error().text();
  auto app_url = quenby::valid_url(*link);
  ASSERT_TRUE(app_url) << *link;
  EXPECT_EQ(quenby::fragment_query(*app_url)["app"], kWindowClass);
  auto pinned = quenby::pin_window(*link, listed->id);
  ASSERT_TRUE(pinned) << pinned.error().text();
  // The pairs keep their order, "window" comes last.
  EXPECT_TRUE(pinned->starts_with(*link + "&window=")) << *pinned;
  auto pinned_url = quenby::valid_url(*pinned);
  ASSERT_TRUE(pinned_url) << *pinned;
  EXPECT_EQ(quenby::fragment_query(*pinned_url)["window"], listed->id);
  auto twice = quenby::pin_window(*pinned, listed->id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "只能固定应用流窗口。");

  run(h.stop());
  EXPECT_TRUE(corvane_test::wait_until([] { return host_processes().empty(); }, 10s));
}

TEST_F(QuenbyDesk, TheWindowOfALaunchedBundleIsFound) {
  quenby::Host h = host();
  ASSERT_TRUE(run(h.start()));
  const stream_apps::Application app = bundle("launched window");
  auto launched = run(stream_apps::launch(app));
  ASSERT_TRUE(launched) << launched.error().text();
  auto found = run(h.wait_window(app));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->title, "launched window");
  EXPECT_EQ(found->app_name, kWindowClass);
  run(h.stop());
}

TEST_F(QuenbyDesk, AHostStartedByHandIsLeftAlone) {
  // Pointed at the stand-in service, as a user's own set-up would be: a host that cannot reach
  // its service ends by itself, and the check below would race that end.
  const std::string origin = service_->origin();
  corvane_test::Process by_hand({CORVANE_HOST, "--personal-device"},
                                {.env = {{"VO_QUENBY_API_BASE_URL", origin},
                                         {"VO_QUENBY_WS_BASE_URL", origin},
                                         {"VO_QUENBY_WEB_INVITE_BASE_URL", origin}},
                                 .log_path = (tmp_.path() / "by-hand.log").string()});
  // Up once it has registered and written its record; from then on it runs until stopped.
  ASSERT_TRUE(corvane_test::wait_until(
      [&] {
        return fs::exists(home_ / ".vo_quenby/connection-production.json") || !by_hand.running();
      },
      60s));
  ASSERT_TRUE(by_hand.running()) << corvane_test::read_file(tmp_.path() / "by-hand.log");
  ASSERT_EQ(host_processes(), std::vector<pid_t>{by_hand.pid()});
  quenby::Host h = host();
  auto r = run(h.start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "当前用户已手动启动画面程序。请先在电脑上正常退出该程序，再重新请求画面；当前连接不会接"
            "管或关闭它。");
  EXPECT_TRUE(by_hand.running()) << "neither taken over nor closed";
  EXPECT_EQ(host_processes(), std::vector<pid_t>{by_hand.pid()});
}

TEST_F(QuenbyDesk, TheHostEndsWithTheProcessHoldingIt) {
  const fs::path data = data_, home = home_;
  const pid_t bridge = ::fork();
  if (bridge == 0) {
    base::Runtime rt;
    quenby::Host h(data, CORVANE_HOST, home, true, limits_);
    if (!rt.block_on(h.start())) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(corvane_test::wait_until(
      [&] { return fs::exists(home / ".vo_quenby/connection-production.json"); }, 30s));
  const auto hosts = host_processes();
  ASSERT_EQ(hosts.size(), 1u);
  ::kill(bridge, SIGKILL);
  ::waitpid(bridge, nullptr, 0);
  EXPECT_TRUE(corvane_test::wait_until([] { return host_processes().empty(); }, 10s))
      << "the host agent outlived the process holding it";
}

}  // namespace
