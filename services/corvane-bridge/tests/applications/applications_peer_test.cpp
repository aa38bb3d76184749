// Inspection, launch, quit and liveness of applications through the real system programs (ps,
// lsof, the stand-ins), with Debian's Chromium behind fixture bundles. Each test runs in a PID
// and mount namespace of its own, where it sees only what it launched. A fixture bundle's
// Contents/MacOS is Chromium's folder mounted read-only in that namespace, so the executable's
// real path lies inside the bundle, as on macOS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "macos/system_programs.hpp"
#include "support/bundles.hpp"
#include "support/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace apps = corvane_bridge::applications;
namespace platform = corvane_bridge::platform;
namespace mac = corvane_bridge::platform::macos;

constexpr const char* kNotFound = "未找到可核验的应用安装。";
constexpr const char* kNotRunning = "应用已安装，请先在设备上启动并开启本机 CDP 调试接口。";
constexpr const char* kNotAttachable =
    "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";

using corvane_test::BundleOptions;

// Two identifiers: a bundle of either verifies.
apps::Spec fixture_spec() {
  return corvane_test::fixture_spec({"com.example.fixture", "com.example.other"});
}

class Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    ::setenv("HOME", home_.c_str(), 1);
    bundles_.emplace(home_ / "Applications");
    chromium_ = (home_ / "Applications/Fixture.app/Contents/MacOS/chromium").string();
  }
  void TearDown() override { bundles_.reset(); }
  void clear_applications() { bundles_->clear(); }
  fs::path make_bundle(const std::string& name, const BundleOptions& o) {
    return bundles_->make(name, o);
  }
  template <typename T>
  T run(base::Awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }
  // Chromium processes in this test's session that are not helpers, as the process listing
  // shows them. (Chromium starts its helpers over a few seconds, so counts are waited for rather
  // than read once.)
  std::vector<mac::Row> browsers() {
    auto rows = run(mac::processes());
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<mac::Row> out;
    for (const auto& row : rows.value_or(std::vector<mac::Row>{}))
      if (row.command == chromium_ && row.session == std::to_string(::getsid(0)))
        out.push_back(row);
    return out;
  }
  base::Result<> open_plain(const fs::path& bundle, std::vector<std::string> args, bool fresh) {
    std::vector<std::string> open_args;
    if (fresh) open_args.push_back("-n");
    open_args.insert(open_args.end(), {"-a", bundle.string(), "--args"});
    open_args.insert(open_args.end(), args.begin(), args.end());
    auto r = run(platform::command("/usr/bin/open", open_args));
    if (!r) return base::fail(r.error());
    return {};
  }
  // The application of a row, its launch waiting up to 60 s for the DevTools port instead of
  // the product's 30: on a loaded machine Debian's Chromium took up to 30 s to open that port,
  // and more as the load grew. These cases are about what is verified, not how fast it starts.
  apps::Application application(apps::Spec spec) {
    apps::Application app(std::move(spec));
    app.limits.launch_wait = std::chrono::seconds(60);
    return app;
  }
  bool wait_for_browsers(std::size_t count) {
    for (int i = 0; i < 100; ++i) {
      if (browsers().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The pid of the one browser, or 0.
  std::uint32_t single_browser() {
    for (int i = 0; i < 100; ++i) {
      auto rows = browsers();
      if (rows.size() == 1) return rows[0].pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

  corvane_test::TempDir tmp_;
  fs::path home_;
  std::optional<corvane_test::Bundles> bundles_;
  std::string chromium_;
  base::Runtime rt_;
};

TEST_F(Apps, InspectionSkipsBundlesThatDoNotVerify) {
  const apps::Spec spec = fixture_spec();
  struct Case {
    const char* what;
    BundleOptions options;
  };
  Case cases[] = {
      {"unsigned", {}},        {"another team", {}},  {"identifier not listed", {}},
      {"background only", {}}, {"executable ..", {}}, {"executable with /", {}},
  };
  cases[0].options.team.clear();
  cases[1].options.team = "TEAM2";
  cases[2].options.identifier = "com.example.unlisted";
  cases[3].options.background_only = true;
  cases[4].options.executable = "..";
  cases[5].options.executable = "sub/chromium";
  for (const Case& c : cases) {
    clear_applications();
    make_bundle("Fixture", c.options);
    auto obs = run(mac::inspect(spec));
    ASSERT_TRUE(obs) << c.what << ": " << obs.error().text();
    EXPECT_EQ(obs->message, kNotFound) << c.what;
    EXPECT_FALSE(obs->installed) << c.what;
    EXPECT_FALSE(obs->executable) << c.what;
  }

  // A verified bundle that does not run.
  clear_applications();
  make_bundle("Fixture", {});
  auto obs = run(mac::inspect(spec));
  ASSERT_TRUE(obs) << obs.error().text();
  EXPECT_EQ(obs->message, kNotRunning);
  EXPECT_TRUE(obs->installed);
  EXPECT_FALSE(obs->running);
  EXPECT_EQ(obs->executable, chromium_);

  // An Info.plist without an executable fails the whole inspection.
  std::ofstream(home_ / "Applications/Fixture.app/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.example.fixture</string></dict>"
         "</plist>";
  auto broken = run(mac::inspect(spec));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("missing field `CFBundleExecutable`", 0), 0u)
      << broken.error().text();

  ::unsetenv("HOME");
  EXPECT_FALSE(run(mac::inspect(spec)));
}

TEST_F(Apps, EnsureOpenLaunchesQuitKills) {
  make_bundle("Fixture", {});
  apps::Application app = application(fixture_spec());
  auto opened = run(app.ensure_open());
  ASSERT_TRUE(opened) << opened.error().text() << " / " << app.message;
  ASSERT_TRUE(app.process);
  EXPECT_TRUE(app.message.empty());
  EXPECT_TRUE(app.installed);
  EXPECT_EQ(app.process->command, chromium_);
  EXPECT_GE(app.process->port, 1024);
  // Chromium has no Node inspector: the chosen inspector port does not check out.
  EXPECT_FALSE(app.process->inspector);
  EXPECT_TRUE(corvane_test::wait_for_tcp(app.process->port, std::chrono::seconds(5)));
  // One browser process; its zygote, renderer, GPU and utility processes are helpers.
  EXPECT_EQ(single_browser(), app.process->pid);

  // Attachable already: ensure_open launches nothing more.
  const platform::Process first = *app.process;
  ASSERT_TRUE(run(app.ensure_open()));
  EXPECT_EQ(app.process, first);
  EXPECT_EQ(single_browser(), first.pid);

  auto alive = run(mac::process_alive(first));
  ASSERT_TRUE(alive) << alive.error().text();
  EXPECT_TRUE(*alive);
  platform::Process other_run = first;
  other_run.started = "Thu Jan  1 00:00:00 1970";
  EXPECT_FALSE(run(mac::process_alive(other_run)).value());

  auto quit = run(mac::quit_running(chromium_, std::nullopt));
  ASSERT_TRUE(quit) << quit.error().text();
  EXPECT_FALSE(run(mac::process_alive(first)).value());
  EXPECT_TRUE(wait_for_browsers(0));
  // Nothing runs: quitting again succeeds at once.
  EXPECT_TRUE(run(mac::quit_running(chromium_, std::nullopt)));

  run(app.refresh());
  EXPECT_FALSE(app.process);
  EXPECT_EQ(app.message, kNotRunning);
}

TEST_F(Apps, InstancesWithoutAUsablePortAreReportedNotRelaunched) {
  const fs::path bundle = make_bundle("Fixture", {});
  apps::Application app = application(fixture_spec());
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no port", {}},
      {"port below 1024", {"--remote-debugging-port=1023"}},
      {"negative port", {"--remote-debugging-port=-9222"}},
  };
  for (const Case& c : cases) {
    // A new instance each time: helpers of the one just quit may still be ending.
    ASSERT_TRUE(open_plain(bundle, c.args, true)) << c.what;
    const std::uint32_t before = single_browser();
    ASSERT_NE(before, 0u) << c.what;
    auto r = run(app.ensure_open());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), kNotAttachable) << c.what;
    EXPECT_EQ(app.message, kNotAttachable) << c.what;
    EXPECT_EQ(single_browser(), before) << c.what << ": never relaunched";
    auto quit = run(mac::quit_running(chromium_, std::nullopt));
    ASSERT_TRUE(quit) << c.what << ": " << quit.error().text();
  }

  // Two instances, each with a good port: which one is meant cannot be told.
  const auto p1 = corvane_test::free_port(false), p2 = corvane_test::free_port(false);
  ASSERT_TRUE(open_plain(bundle, {"--remote-debugging-port=" + std::to_string(p1)}, true));
  ASSERT_TRUE(open_plain(bundle,
                         {"--remote-debugging-port=" + std::to_string(p2),
                          "--user-data-dir=" + (tmp_.path() / "second").string()},
                         true));
  ASSERT_TRUE(wait_for_browsers(2));
  auto obs = run(mac::inspect(fixture_spec()));
  ASSERT_TRUE(obs) << obs.error().text();
  EXPECT_EQ(obs->message, kNotAttachable);
  EXPECT_TRUE(obs->running);
  auto quit = run(mac::quit_running(chromium_, std::nullopt));
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().text(), "同一用户存在多个应用实例，暂不退出。");
}

// The bundle checks run beside the first process listing, and the two listener checks beside
// each other. When both sides fail, the inspection still ends with the error of the earlier step;
// a failure that the steps never reach (a listing after no bundle verified, an inspector port
// that does not check out) stays without effect.
TEST_F(Apps, ParallelChecksKeepTheStepsErrorOrder) {
  namespace programs = ::macos::system_programs;
  const std::string stand_ins(programs::build_tree_folder());
  struct Restore {
    std::string folder;
    ~Restore() { programs::set(programs::table_for(folder)); }
  } restore{stand_ins};
  int scripts = 0;
  auto script = [&](const std::string& body) {
    const fs::path path = tmp_.path() / ("program" + std::to_string(++scripts));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  auto use = [&](const std::map<std::string, std::string>& replaced) {
    programs::Table table = programs::table_for(stand_ins);
    for (const auto& [name, path] : replaced) table[name] = path;
    programs::set(std::move(table));
  };
  const std::string failing = script("exit 1");
  const std::string short_rows = script("echo '1 2 3'");
  const std::string no_executable =
      script(R"(printf '{"CFBundleIdentifier":"com.example.fixture"}')");
  const std::string kListingBroken = "invalid process row";
  const std::string kPlistBroken = "missing field `CFBundleExecutable`";

  make_bundle("Fixture", {});
  struct Listing {
    const char* what;
    std::map<std::string, std::string> programs;
    std::string error;  // empty: an observation
  } listings[] = {
      {"plist and listing fail",
       {{"/usr/bin/plutil", no_executable}, {"/bin/ps", failing}},
       kPlistBroken},
      {"plutil and listing fail",
       {{"/usr/bin/plutil", failing}, {"/bin/ps", short_rows}},
       std::string(platform::kCommandFailed)},
      {"nothing verifies, listing fails",
       {{"/usr/bin/codesign", failing}, {"/bin/ps", failing}},
       ""},
      {"listing alone fails", {{"/bin/ps", short_rows}}, kListingBroken},
  };
  for (const Listing& c : listings) {
    use(c.programs);
    auto obs = run(mac::inspect(fixture_spec()));
    if (c.error.empty()) {
      ASSERT_TRUE(obs) << c.what << ": " << obs.error().text();
      EXPECT_EQ(obs->message, kNotFound) << c.what;
      EXPECT_FALSE(obs->installed) << c.what;
    } else {
      ASSERT_FALSE(obs) << c.what;
      EXPECT_EQ(obs.error().text().rfind(c.error, 0), 0u) << c.what << ": " << obs.error().text();
    }
  }

  // A running instance with both ports on its command line; lsof answers per port.
  use({});
  apps::Application app = application(fixture_spec());
  ASSERT_TRUE(run(app.ensure_open()));
  ASSERT_TRUE(app.process);
  const platform::Process process = *app.process;
  auto args =
      run(platform::command("/bin/ps", {"-ww", "-p", std::to_string(process.pid), "-o", "args="}));
  ASSERT_TRUE(args);
  const auto inspector = mac::port_argument(*args, "--inspect=127.0.0.1:");
  ASSERT_TRUE(inspector);
  const std::string pid = std::to_string(process.pid);
  auto answer = [&](const std::string& how, std::uint16_t port) -> std::string {
    const std::string p = std::to_string(port);
    if (how == "own") return "printf 'p" + pid + "\\nn127.0.0.1:" + p + "\\n'";
    if (how == "open") return "printf 'p" + pid + "\\nn*:" + p + "\\n'";
    if (how == "none") return "exit 0";
    return "exit 1";
  };
  struct Listeners {
    const char* devtools;
    const char* inspector;
    std::string error;  // empty: attachable
    bool with_inspector = false;
  } listeners[] = {
      {"open", "open", "调试端口归属不匹配或对外开放。"},
      {"none", "fails", "missing listener"},
      {"fails", "own", std::string(platform::kCommandFailed)},
      {"own", "open", ""},
      {"own", "fails", ""},
      {"own", "own", "", true},
  };
  for (const Listeners& c : listeners) {
    const std::string what = std::string(c.devtools) + "/" + c.inspector;
    use({{"/usr/sbin/lsof",
          script("case \"$3\" in\n  -iTCP:" + std::to_string(process.port) + ") " +
                 answer(c.devtools, process.port) + " ;;\n  -iTCP:" + std::to_string(*inspector) +
                 ") " + answer(c.inspector, *inspector) + " ;;\n  *) exit 1 ;;\nesac")}});
    auto obs = run(mac::inspect(fixture_spec()));
    if (!c.error.empty()) {
      ASSERT_FALSE(obs) << what;
      EXPECT_EQ(obs.error().text(), c.error) << what;
      continue;
    }
    ASSERT_TRUE(obs) << what << ": " << obs.error().text();
    ASSERT_TRUE(obs->process) << what << ": " << obs->message;
    EXPECT_EQ(obs->process->pid, process.pid) << what;
    EXPECT_EQ(obs->process->inspector,
              c.with_inspector ? std::optional<std::uint16_t>(*inspector) : std::nullopt)
        << what;
  }
  use({});
  ASSERT_TRUE(run(mac::quit_running(chromium_, std::nullopt)));
}

TEST_F(Apps, AnotherListenerOnTheDebugPortIsRefused) {
  make_bundle("Fixture", {});
  apps::Application app = application(fixture_spec());
  ASSERT_TRUE(run(app.ensure_open()));
  ASSERT_TRUE(app.process);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app.process->port);
  ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto obs = run(mac::inspect(fixture_spec()));
  ASSERT_FALSE(obs);
  EXPECT_EQ(obs.error().text(), "调试端口归属不匹配或对外开放。");
  run(app.refresh());
  EXPECT_FALSE(app.process);
  EXPECT_FALSE(app.installed);
  EXPECT_EQ(app.message, "无法核验本机应用，请重试。");
  ::close(fd);
}

TEST_F(Apps, ProfileRowsCountOnlyTheirFolder) {
  const fs::path bundle = make_bundle("Fixture", {});
  // Another instance of the same executable, without the profile.
  ASSERT_TRUE(open_plain(
      bundle, {"--remote-debugging-port=" + std::to_string(corvane_test::free_port(false))},
      false));
  ASSERT_TRUE(wait_for_browsers(1));

  apps::Spec spec = fixture_spec();
  spec.profile = (tmp_.path() / "private profile").string();
  apps::Application app = application(spec);
  run(app.refresh());
  EXPECT_EQ(app.message, kNotRunning);
  auto opened = run(app.ensure_open());
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(app.process);
  EXPECT_TRUE(wait_for_browsers(2));
  // A folder that is only a prefix of the profile does not count.
  apps::Spec prefix = spec;
  prefix.profile = (tmp_.path() / "private").string();
  auto obs = run(mac::inspect(prefix));
  ASSERT_TRUE(obs);
  EXPECT_FALSE(obs->running);
  ASSERT_TRUE(run(mac::quit_running(chromium_, spec.profile)));
  EXPECT_TRUE(wait_for_browsers(1));
}

TEST_F(Apps, TheBridgeItselfIsProtected) {
  BundleOptions probe;
  probe.link = fs::read_symlink("/proc/self/exe").string();
  make_bundle("Fixture", probe);
  auto obs = run(mac::inspect(fixture_spec()));
  ASSERT_TRUE(obs) << obs.error().text();
  EXPECT_EQ(obs->message, "该应用正在承载当前开发会话，已保护，不接管。");
  EXPECT_TRUE(obs->running);
  auto quit = run(mac::quit_running(probe.link, std::nullopt));
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().text(), "当前开发会话已保护，不退出应用。");
}

// A TCP relay from one loopback port to another that starts listening after a pause: Chromium
// builds its page addresses from the Host header, so through the relay the instance looks as if
// it listened on the relay's port.
constexpr const char* kRelay = R"(
import asyncio, sys
src, dst = int(sys.argv[1]), int(sys.argv[2])
async def pipe(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    finally:
        w.close()
async def handle(r, w):
    r2, w2 = await asyncio.open_connection("127.0.0.1", dst)
    await asyncio.gather(pipe(r, w2), pipe(r2, w))
async def main():
    await asyncio.sleep(float(sys.argv[3]))
    server = await asyncio.start_server(handle, "127.0.0.1", src)
    print("ready", flush=True)
    await server.serve_forever()
asyncio.run(main())
)";

TEST_F(Apps, WindowsAreTheVisiblePagesOneEach) {
  make_bundle("Fixture", {});
  // A profile of its own: Chromium then opens a new tab in the window it has.
  apps::Spec spec = fixture_spec();
  spec.profile = (tmp_.path() / "profile").string();
  apps::Application app = application(spec);
  ASSERT_TRUE(run(app.ensure_open()));
  ASSERT_TRUE(app.process);
  auto first = run(app.wait_windows(std::chrono::seconds(20), std::chrono::milliseconds(200)));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].process, *app.process);
  EXPECT_TRUE(apps::validate_target((*first)[0].url, app.process->port, (*first)[0].id));

  auto connected = run(corvane_bridge::cdp::Cdp::connect((*first)[0].url));
  ASSERT_TRUE(connected) << connected.error().text();
  corvane_bridge::cdp::Cdp page = std::move(*connected);
  // The strict look, polled: Chromium settles visibility a moment after a change.
  auto settles = [&](std::size_t pages, const std::vector<std::string>& windows) {
    apps::WindowSnapshot last;
    for (int i = 0; i < 50; ++i) {
      auto snapshot = run(app.snapshot_verified(false));
      EXPECT_TRUE(snapshot) << snapshot.error().text();
      if (!snapshot) return false;
      last = std::move(*snapshot);
      std::vector<std::string> ids;
      for (const auto& w : last.windows) ids.push_back(w.id);
      std::sort(ids.begin(), ids.end());
      if (last.pages.size() == pages && ids == windows && last.owners.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << last.pages.size() << " pages, " << last.windows.size() << " windows";
    return false;
  };
  auto create = [&](bool new_window) {
    nlohmann::json params{{"url", "about:blank"}};
    if (new_window) params["newWindow"] = true;
    auto created = run(page.call("Target.createTarget", base::json::Value::from_json(params)));
    EXPECT_TRUE(created) << created.error().text();
    return created ? created->member("targetId").as_string() : std::string();
  };
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  // A new tab in the same window hides the page it covers: still one window, now the tab.
  const std::string tab = create(false);
  EXPECT_TRUE(settles(2, {tab}));
  // A new window adds one.
  const std::string other = create(true);
  EXPECT_TRUE(settles(3, sorted({tab, other})));
  // A minimised window is not shown.
  auto window = run(page.window_info(other));
  ASSERT_TRUE(window && *window);
  auto minimised =
      run(page.call("Browser.setWindowBounds",
                    base::json::Value::object(
                        {{"windowId", (*window)->member("windowId")},
                         {"bounds", base::json::Value::object({{"windowState", "minimized"}})}})));
  ASSERT_TRUE(minimised) << minimised.error().text();
  EXPECT_TRUE(settles(3, {tab}));

  // Closing a window: refused for another run of the same pid, done for the verified one (the
  // page it covered shows again).
  auto look = run(app.snapshot_verified(false));
  ASSERT_TRUE(look && look->windows.size() == 1);
  apps::Window stale = look->windows[0];
  stale.process.started = "Thu Jan  1 00:00:00 1970";
  auto refused = run(app.close_window(stale));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "应用身份已变化，已拒绝关闭窗口。");
  EXPECT_TRUE(settles(3, {tab}));
  // The inspector port is no part of that identity: a window recorded with another one closes.
  apps::Window current = look->windows[0];
  current.process.inspector =
      current.process.inspector ? std::nullopt : std::optional<std::uint16_t>(9);
  auto closed = run(app.close_window(current));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_TRUE(settles(2, {(*first)[0].id}));
  run(corvane_bridge::cdp::Cdp::close(std::move(page)));
  ASSERT_TRUE(run(mac::quit_running(chromium_, spec.profile)));
}

TEST_F(Apps, TheWaitRidesOutRefusalsAndEndsWhenTheInstanceDies) {
  make_bundle("Fixture", {});
  apps::Application app = application(fixture_spec());
  ASSERT_TRUE(run(app.ensure_open()));
  ASSERT_TRUE(app.process);
  const platform::Process real = *app.process;

  // The instance as if its DevTools port were still coming up: refused until the relay starts.
  const std::uint16_t later = corvane_test::free_port(false);
  app.process->port = later;
  std::optional<corvane_test::Process> relay;
  relay.emplace(std::vector<std::string>{"/usr/bin/python3", "-c", kRelay, std::to_string(later),
                                         std::to_string(real.port), "1.5"},
                corvane_test::ProcessOptions{.pipe_stdout = true});
  const auto begun = std::chrono::steady_clock::now();
  auto windows = run(app.wait_windows(std::chrono::seconds(30), std::chrono::milliseconds(200)));
  ASSERT_TRUE(windows) << windows.error().text();
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
  EXPECT_TRUE(apps::validate_target((*windows)[0].url, later, (*windows)[0].id));
  relay.reset();

  // Killed while its port still refuses: the wait ends well before its time-out.
  app.process->port = corvane_test::free_port(false);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ::kill(static_cast<pid_t>(real.pid), SIGKILL);
  });
  const auto waited = std::chrono::steady_clock::now();
  auto gone = run(app.wait_windows(std::chrono::seconds(60), std::chrono::milliseconds(200)));
  killer.join();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "应用已退出，请重新打开。");
  EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(30));

  // Without a verified process the look reports why.
  app.process.reset();
  app.message = kNotRunning;
  auto none = run(app.snapshot_verified(true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNotRunning);
}

TEST(Command, OutputCapAndFailures) {
  base::Runtime rt;
  // "/bin/kill" stands for any system program here; the cap counts bytes of output.
  auto listing = rt.block_on(platform::command_with_output_limit("/usr/bin/id", {"-u"}, "", 64));
  ASSERT_TRUE(listing) << listing.error().text();
  const std::size_t exact = listing->size();
  EXPECT_TRUE(rt.block_on(platform::command_with_output_limit("/usr/bin/id", {"-u"}, "", exact)));
  auto over =
      rt.block_on(platform::command_with_output_limit("/usr/bin/id", {"-u"}, "", exact - 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), platform::kCommandFailed);
  auto failing = rt.block_on(platform::command("/usr/bin/id", {"--no-such-option"}));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), platform::kCommandFailed);
  auto unknown = rt.block_on(platform::command("/usr/bin/env", {}));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text(), platform::kCommandFailed);
}

}  // namespace
