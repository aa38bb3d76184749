// Inspection, launch, quit and liveness of applications through the real system programs (ps,
// lsof, the stand-ins), with Debian's Chromium behind fixture bundles. Each test runs in a PID
// and mount namespace of its own, where it sees only what it launched. A fixture bundle's
// Contents/MacOS is Chromium's folder mounted read-only in that namespace, so the executable's
// real path lies inside the bundle, as on macOS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "support/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace apps = corvane_bridge::applications;
namespace platform = corvane_bridge::platform;
namespace mac = corvane_bridge::platform::macos;

constexpr const char* kChromiumFolder = "/usr/lib/chromium";
constexpr const char* kNotFound = "未找到可核验的应用安装。";
constexpr const char* kNotRunning = "应用已安装，请先在设备上启动并开启本机 CDP 调试接口。";
constexpr const char* kNotAttachable =
    "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";

struct BundleOptions {
  std::string identifier = "com.example.fixture";
  std::string executable = "chromium";
  std::string signed_team = "TEAM1";
  std::string link;  // a program the executable links to, instead of Chromium's folder
  bool background_only = false;
  bool sign = true;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

apps::Spec fixture_spec() {
  apps::Spec spec;
  spec.id = "fixture";
  spec.name = "Fixture";
  spec.bundle_ids = {"com.example.fixture", "com.example.other"};
  spec.team_id = "TEAM1";
  return spec;
}

class Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_ / "Applications");
    ::setenv("HOME", home_.c_str(), 1);
    chromium_ = (home_ / "Applications/Fixture.app/Contents/MacOS/chromium").string();
  }
  // The mounts go before the folder is removed, or the removal would reach into Chromium's.
  void TearDown() override { clear_applications(); }
  void clear_applications() {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    mounts_.clear();
    fs::remove_all(home_ / "Applications");
  }

  // A bundle as an installer leaves it: Info.plist, the executable, the launch arguments
  // Chromium needs here, and the signature record.
  fs::path make_bundle(const std::string& name, const BundleOptions& o) {
    const fs::path bundle = home_ / "Applications" / (name + ".app");
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>" +
        o.identifier +
        "</string>"
        "<key>CFBundleExecutable</key><string>" +
        o.executable + "</string>" +
        (o.background_only ? "<key>LSBackgroundOnly</key><true/>" : "") + "</dict></plist>\n";
    write(bundle / "Contents/Info.plist", info);
    const fs::path macos = bundle / "Contents/MacOS";
    fs::create_directories(macos);
    if (!o.link.empty()) {
      fs::create_symlink(o.link, macos / o.executable);
    } else {
      EXPECT_EQ(::mount(kChromiumFolder, macos.c_str(), nullptr, MS_BIND, nullptr), 0);
      mounts_.push_back(macos);
      EXPECT_EQ(::mount(nullptr, macos.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                0);
    }
    write(bundle / "Contents/Resources/linux-launch-arguments", "--no-sandbox\n--headless\n");
    if (o.sign)
      write(bundle / "Contents/_CodeSignature/signature.json",
            nlohmann::json{{"team", o.signed_team},
                           {"identifier", o.identifier},
                           {"infoPlistSha256", base::crypto::sha256_hex(info)}}
                .dump());
    return bundle;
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
  std::string chromium_;
  std::vector<fs::path> mounts_;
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
  cases[0].options.sign = false;
  cases[1].options.signed_team = "TEAM2";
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
  write(home_ / "Applications/Fixture.app/Contents/Info.plist",
        "<plist><dict><key>CFBundleIdentifier</key><string>com.example.fixture</string></dict></"
        "plist>");
  auto broken = run(mac::inspect(spec));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("missing field `CFBundleExecutable`", 0), 0u)
      << broken.error().text();

  ::unsetenv("HOME");
  EXPECT_FALSE(run(mac::inspect(spec)));
}

TEST_F(Apps, EnsureOpenLaunchesQuitKills) {
  make_bundle("Fixture", {});
  apps::Application app(fixture_spec());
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
  apps::Application app(fixture_spec());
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

TEST_F(Apps, AnotherListenerOnTheDebugPortIsRefused) {
  make_bundle("Fixture", {});
  apps::Application app(fixture_spec());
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
  apps::Application app(spec);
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
