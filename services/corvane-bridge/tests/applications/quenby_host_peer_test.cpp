// The host-agent service against fake host programs (shell scripts that behave as the host
// agent does, or fail the ways it can), each test in a PID namespace of its own so the check
// for a host started by hand sees only that test's processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/quenby.hpp"
#include "support/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace quenby = corvane_bridge::quenby;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://play.example.com";

// A host agent that writes a fresh record of `instance` (none when empty), notes its pid, and
// lives until its standard input closes.
std::string record_writer(const std::string& instance,
                          const std::string& file = "connection.json") {
  return "#!/bin/sh\n"
         "echo $$ > \"$HOME/host.pid\"\n"
         "echo \"$@\" > \"$HOME/host.args\"\n"
         "env > \"$HOME/host.env\"\n"
         "mkdir -p \"$HOME/.vo_quenby\"\n" +
         (instance.empty()
              ? std::string()
              : "now=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\n"
                "link=\"$VO_QUENBY_WEB_INVITE_BASE_URL/#/"
                "remote?connect=1&device=dev&password=pw\"\n"
                "printf '{\"instanceId\":\"" +
                    instance +
                    "\",\"device\":\"dev\",\"password\":\"pw\",\"url\":\"%s\","
                    "\"screenUrl\":\"%s&mode=screen\",\"updatedAt\":\"%s\"}' \"$link\" \"$link\" "
                    "\"$now\" > \"$HOME/.vo_quenby/" +
                    file + "\"\n") +
         "exec cat > /dev/null\n";
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    data_ = tmp_.path() / "data";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    quenby::settings().stream_origin = kOrigin;
    // Long enough for a fake host's start on a loaded two-core machine; the time-out cases
    // shorten it.
    limits_.ready_wait = 20s;
  }
  fs::path program(const std::string& script, const std::string& name = "CorvaneHost-fake") {
    const fs::path path = tmp_.path() / "bin" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  quenby::Host host(const fs::path& program, bool personal = false) {
    return quenby::Host(data_, program, home_, personal, limits_);
  }
  template <typename T>
  T run(base::Awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }
  pid_t host_pid() {
    std::ifstream in(home_ / "host.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 50; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  corvane_test::TempDir tmp_;
  fs::path home_, data_;
  quenby::Limits limits_;
  base::Runtime rt_;
};

TEST(QuenbyService, Settings) {
  EXPECT_EQ(quenby::bundled_binary_for("/A/Corvane.app/Contents/MacOS/Corvane"),
            "/A/Corvane.app/Contents/MacOS/CorvaneHost");
  EXPECT_EQ(quenby::bundled_binary_for("/opt/corvane/Corvane"), "/opt/corvane/quenby/CorvaneHost");
  EXPECT_EQ(quenby::bundled_binary_for(""), "./quenby/CorvaneHost");
  EXPECT_EQ(quenby::start_host_args(false), (std::vector<std::string>{"--exit-on-stdin-close"}));
  EXPECT_EQ(quenby::start_host_args(true),
            (std::vector<std::string>{"--exit-on-stdin-close", "--personal-device"}));
  EXPECT_EQ(quenby::host_process_args(true, {"--print-link", "--json"}),
            (std::vector<std::string>{"--print-link", "--json", "--personal-device"}));

  const std::string bad = "Quenby 服务地址必须为 HTTPS 来源地址。";
  for (const char* origin :
       {"http://play.example.com", "https://u@play.example.com", "https://play.example.com/x",
        "https://play.example.com/?q", "https://play.example.com/#f"}) {
    quenby::settings().stream_origin = origin;
    auto r = quenby::endpoint();
    ASSERT_FALSE(r) << origin;
    EXPECT_EQ(r.error().text(), bad) << origin;
  }
  quenby::settings().stream_origin = "https://Play.Example.com:8443";
  auto ok = quenby::endpoint();
  ASSERT_TRUE(ok);
  base::Command cmd;
  quenby::configure_host_endpoint(cmd, *ok);
  EXPECT_EQ(cmd.env["VO_QUENBY_WS_BASE_URL"], "https://play.example.com:8443");
  quenby::settings().stream_origin = "https://play.example.com:443/";
  quenby::configure_host_endpoint(cmd, *quenby::endpoint());
  EXPECT_EQ(cmd.env["VO_QUENBY_WEB_INVITE_BASE_URL"], "https://play.example.com");
}

TEST_F(HostTest, StartTakesTheFreshRecordAndReusesTheRunningHost) {
  ::setenv("VO_QUENBY_INSTANCE_ID", "i-from-bridge", 1);
  quenby::Host h = host(program(record_writer("i-123")));
  auto started = run(h.start());
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(h.connection());
  EXPECT_EQ(h.connection()->device, "dev");
  const pid_t pid = host_pid();
  EXPECT_EQ(h.child_pid(), pid);

  struct stat st {};
  ASSERT_EQ(::stat(h.record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.record_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_ / ".vo_quenby/bridge-host.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(data_ / "quenby"));

  std::ifstream args(home_ / "host.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "--exit-on-stdin-close");
  std::ifstream env_file(home_ / "host.env");
  std::string env((std::istreambuf_iterator<char>(env_file)), {});
  EXPECT_NE(env.find("VO_QUENBY_API_BASE_URL=https://play.example.com\n"), std::string::npos);
  EXPECT_EQ(env.find("VO_QUENBY_INSTANCE_ID"), std::string::npos);

  // A second start reuses the running host.
  ASSERT_TRUE(run(h.start()));
  EXPECT_EQ(h.child_pid(), pid);

  // A second bridge of the same user starts nothing.
  quenby::Host other = host(program(record_writer("i-456"), "second"));
  auto refused = run(other.start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "当前用户的另一个连接程序正在使用画面服务，请先关闭对应画面。");
  EXPECT_EQ(host_pid(), pid);

  run(h.stop());
  EXPECT_FALSE(h.connection());
  EXPECT_FALSE(h.child_pid());
  EXPECT_TRUE(gone(pid));
  // The lock is free again.
  auto after = run(other.start());
  EXPECT_TRUE(after) << after.error().text();
  run(other.stop());
}

TEST_F(HostTest, StartFailures) {
  limits_.ready_wait = 1s;
  struct Case {
    const char* what;
    std::string script;
    bool personal;
    std::string error;
  };
  const std::string timeout = "画面程序启动超时，未生成本次连接记录，请重试。";
  const Case cases[] = {
      {"early exit", "#!/bin/sh\nexit 0\n", false, "画面程序在启动完成前退出，请重试。"},
      {"no record", record_writer(""), false, timeout},
      {"personal record outside personal mode", record_writer("personal_u"), false, timeout},
      {"bare personal_ prefix", record_writer("personal_", "connection-production.json"), true,
       timeout},
      {"normal record in personal mode", record_writer("i-1", "connection-production.json"), true,
       timeout},
  };
  for (const Case& c : cases) {
    quenby::Host h = host(program(c.script), c.personal);
    auto r = run(h.start());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_FALSE(h.child_pid()) << c.what;
    EXPECT_FALSE(h.connection()) << c.what;
  }

  // A record left from an earlier run is never taken for the new host.
  {
    limits_.ready_wait = 20s;
    quenby::Host writer = host(program(record_writer("i-old")));
    ASSERT_TRUE(run(writer.start()));
    run(writer.stop());
    limits_.ready_wait = 1s;
    quenby::Host h = host(program(record_writer("")));
    auto r = run(h.start());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), timeout);
  }

  // In personal-device mode the personal record is taken.
  {
    limits_.ready_wait = 20s;
    quenby::Host h = host(program(record_writer("personal_u", "connection-production.json")), true);
    auto r = run(h.start());
    ASSERT_TRUE(r) << r.error().text();
    run(h.stop());
  }

  // The host's own path must be absolute and a file: nothing runs from the current folder.
  for (const fs::path& path : {fs::path("CorvaneHost"), tmp_.path() / "missing", tmp_.path()}) {
    quenby::Host h = host(path);
    auto r = run(h.start());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "安装包缺少画面程序，请重新安装完整安装包。") << path;
  }

  // No home folder: nothing starts.
  quenby::Host homeless(data_, program(record_writer("i-1")), fs::path(), false, limits_);
  auto start = run(homeless.start());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "缺少当前用户的主目录，无法确定画面连接记录。");
  auto once = run(homeless.run({"--list-apps"}, 5s));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().text(), "缺少当前用户的主目录，无法确定画面连接记录。");
}

TEST_F(HostTest, AHostStartedByHandIsLeftAlone) {
  // Any program whose file is named CorvaneHost, run by the same user.
  const fs::path by_hand = tmp_.path() / "by-hand" / "CorvaneHost";
  fs::create_directories(by_hand.parent_path());
  fs::copy_file("/usr/bin/sleep", by_hand);
  corvane_test::Process sleeper({by_hand.string(), "30"});
  ASSERT_TRUE(sleeper.started());
  for (int i = 0; i < 50 && !run(quenby::existing_host()).value_or(false); ++i)
    std::this_thread::sleep_for(50ms);
  quenby::Host h = host(program(record_writer("i-1")));
  auto r = run(h.start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "当前用户已手动启动画面程序。请先在电脑上正常退出该程序，再重新请求画面；当前连接不会接"
            "管或关闭它。");
  EXPECT_EQ(::kill(sleeper.pid(), 0), 0) << "not closed";
  EXPECT_FALSE(fs::exists(home_ / "host.pid")) << "nothing started";
}

TEST_F(HostTest, TheHostEndsWithTheBridge) {
  const fs::path prog = program(record_writer("i-1"));
  const pid_t bridge = ::fork();
  if (bridge == 0) {
    base::Runtime rt;
    quenby::Host h(data_, prog, home_, false, limits_);
    if (!rt.block_on(h.start())) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  pid_t pid = 0;
  for (int i = 0; i < 100 && (pid = host_pid()) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(pid, 0), 0);
  ::kill(bridge, SIGKILL);
  ::waitpid(bridge, nullptr, 0);
  EXPECT_TRUE(gone(pid)) << "the host outlived the bridge";
}

TEST_F(HostTest, OneShotRuns) {
  const std::size_t cap = limits_.run_output;
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    std::string error;
    std::size_t size;
  };
  auto bytes = [](std::size_t n) {
    return "#!/bin/sh\nhead -c " + std::to_string(n) + " /dev/zero | tr '\\0' a\n";
  };
  const std::string not_ready = "画面程序未就绪，请检查程序运行及系统屏幕录制、辅助功能权限。";
  const Case cases[] = {
      {"exactly the cap", bytes(cap), {"--print-link"}, "", cap},
      {"one byte more", bytes(cap + 1), {"--print-link"}, not_ready, 0},
      {"failing exit", "#!/bin/sh\necho '[]'\nexit 2\n", {"--print-link"}, not_ready, 0},
      {"list-apps hangs",
       "#!/bin/sh\nexec sleep 30\n",
       {"--list-apps", "--json"},
       "查询应用窗口超时（60 秒），请稍后重试。",
       0},
      {"link hangs",
       "#!/bin/sh\nexec sleep 30\n",
       {"--print-link", "--list-apps"},
       "生成画面连接超时，请重试。",
       0},
      {"not UTF-8",
       "#!/bin/sh\nprintf '\\377'\n",
       {"--list-apps"},
       "stream did not contain valid UTF-8",
       0},
  };
  for (const Case& c : cases) {
    quenby::Host h = host(program(c.script));
    const bool hangs = c.script.find("sleep") != std::string::npos;
    auto r = run(
        h.run(c.args, hangs ? std::chrono::milliseconds(300) : std::chrono::milliseconds(10'000)));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(r->size(), c.size) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
  // Output comes back whole, untrimmed; the run sees the origin and no inherited instance id.
  ::setenv("VO_QUENBY_INSTANCE_ID", "i-x", 1);
  quenby::Host h =
      host(program("#!/bin/sh\necho \" $VO_QUENBY_WEB_INVITE_BASE_URL "
                   "${VO_QUENBY_INSTANCE_ID:-none} $(pwd)\"\n"));
  auto r = run(h.run({"--list-apps"}, 5s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, " https://play.example.com none " + (data_ / "quenby").string() + "\n");
  quenby::Host personal =
      host(program("#!/bin/sh\necho \"${VO_QUENBY_INSTANCE_ID:-none}\"\n"), true);
  EXPECT_EQ(run(personal.run({"--print-link"}, 5s)).value(), "i-x\n");
}

TEST_F(HostTest, ServicePreStartsAndCloses) {
  limits_.ready_wait = 15s;  // the pre-start's one attempt, on a busy machine
  auto service = quenby::Service::start_with(rt_.executor(), data_, program(record_writer("i-1")),
                                             home_, false, limits_);
  auto shared = service.host();
  // The pre-start runs on a strand of its own, so this test's lock of the mutex may come first:
  // look again until the host runs (the pre-start holds the mutex for its whole attempt).
  auto started = run([](std::shared_ptr<quenby::SharedHost> s) -> base::Awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + s->host.limits().ready_wait + 5s;
    for (;;) {
      {
        auto guard = co_await s->mutex.lock();
        if (s->host.connection()) co_return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await base::sleep(20ms);
    }
  }(shared));
  EXPECT_TRUE(started);
  const pid_t pid = host_pid();
  run(quenby::Service::close(std::move(service)));
  EXPECT_FALSE(shared->host.child_pid());
  EXPECT_TRUE(gone(pid));
}

}  // namespace
