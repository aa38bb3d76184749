// The controlled browser with Debian's Chromium behind a "Google Chrome.app" under the test's
// HOME, verified and launched through the real system programs and the stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/browser.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "macos/system_programs.hpp"
#include "support/electron_standin.hpp"
#include "support/home_test.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace browser_peer_test {

namespace {

namespace fs = std::filesystem;
namespace browser = corvane_bridge::browser;
namespace apps = corvane_bridge::applications;
namespace cdp = corvane_bridge::cdp;
using nlohmann::json;
using namespace std::chrono_literals;

class ControlledBrowser : public corvane_test::HomeTest {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "data";
    bundle_ = corvane_test::make_chromium_bundle(home_ / "Applications", "Google Chrome",
                                                 "com.google.Chrome", "EQHXZ8M8AV");
    executable_ = bundle_ / "Contents/MacOS/Google Chrome";
    // The server binds any free port and names it ("Serving HTTP on 127.0.0.1 port N ..."): a
    // port picked here first could be taken by another test's peer meanwhile.
    pages_.emplace(
        std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                                 "127.0.0.1", "--directory",
                                 std::string(CORVANE_PEERS_DIR) + "/electron_standin/pages"},
        corvane_test::ProcessOptions{.pipe_stdout = true});
    const auto line = pages_->read_line(60s);
    ASSERT_TRUE(line) << "the page server did not start";
    const auto at = line->find(" port ");
    ASSERT_NE(at, std::string::npos) << *line;
    origin_ = "http://127.0.0.1:" + std::to_string(std::stoi(line->substr(at + 6)));
  }
  void TearDown() override { corvane_test::end_processes_of(executable_); }

  // Browser processes that are not helpers: the main process only. A child the browser has
  // forked but that has not started its own program yet still has the browser's command line;
  // its parent running the same executable tells it apart (a loaded machine shows such children
  // for a while).
  std::size_t instances() {
    const auto pids = corvane_test::pids_running(executable_);
    std::size_t n = 0;
    for (pid_t pid : pids) {
      const std::string proc = "/proc/" + std::to_string(pid);
      const std::string cmdline = corvane_test::read_file(proc + "/cmdline");
      // The parent is the field after the state, which follows the command's closing bracket.
      const std::string stat = corvane_test::read_file(proc + "/stat");
      const auto close = stat.rfind(')');
      pid_t parent = 0;
      if (close != std::string::npos) std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent);
      n += cmdline.find("--type=") == std::string::npos &&
           cmdline.find("--user-data-dir=") != std::string::npos &&
           std::find(pids.begin(), pids.end(), parent) == pids.end();
    }
    return n;
  }
  std::vector<browser::Target> tabs(browser::Controlled& b) {
    auto r = run(b.targets());
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<browser::Target>{});
  }

  fs::path root_, bundle_, executable_;
  std::optional<corvane_test::Process> pages_;
  std::string origin_;
};

TEST_F(ControlledBrowser, EnsureLaunchesOnceWithAPrivateProfile) {
  browser::Controlled b(root_);
  auto ensured = run(b.ensure());
  ASSERT_TRUE(ensured) << ensured.error().text();
  ASSERT_TRUE(b.launched());
  const fs::path profile = root_ / "browser/chrome";
  EXPECT_EQ(corvane_test::file_mode(profile), 0700u);
  const auto proof = b.proof();
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->first.id, "bridge-browser-chrome");
  EXPECT_EQ(proof->first.profile, fs::canonical(profile).string());
  EXPECT_EQ(proof->first.executable, fs::canonical(executable_).string());
  EXPECT_EQ(proof->second, *b.launched());
  EXPECT_EQ(b.launched()->command, executable_.string());

  const auto first = *b.launched();
  ASSERT_TRUE(run(b.ensure()));
  EXPECT_EQ(b.launched(), first);
  EXPECT_EQ(instances(), 1u);
}

// One inspection of the running browser asks each question once: one plutil and one codesign
// run, two process listings around the listener checks, the main process's command line once (the
// profile check's reading also gives the ports), and one lsof run per port.
TEST_F(ControlledBrowser, AnInspectionAsksEachQuestionOnce) {
  namespace programs = macos::system_programs;
  browser::Controlled b(root_);
  ASSERT_TRUE(run(b.ensure()));
  const auto proof = b.proof();
  ASSERT_TRUE(proof);
  // Chromium has no Node inspector, but its launch names a port, which is checked (and fails).
  std::string arguments =
      corvane_test::read_file("/proc/" + std::to_string(proof->second.pid) + "/cmdline");
  std::replace(arguments.begin(), arguments.end(), '\0', ' ');
  const auto inspector =
      corvane_bridge::platform::macos::port_argument(arguments, "--inspect=127.0.0.1:");
  ASSERT_TRUE(inspector) << arguments;
  EXPECT_FALSE(proof->second.inspector);
  const fs::path log = tmp_.path() / "programs.log";
  auto table = programs::table_for(programs::build_tree_folder());
  for (std::string_view program :
       {programs::kPs, programs::kLsof, programs::kPlutil, programs::kCodesign}) {
    const std::string name = fs::path(program).filename().string();
    const fs::path wrapper = tmp_.path() / name;
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s %s\\n' " << name << " \"$*\" >> '"
                           << log.string() << "'\nexec '" << programs::resolve(program)
                           << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    table[std::string(program)] = wrapper.string();
  }
  programs::set(std::move(table));
  auto seen = run(corvane_bridge::platform::macos::inspect(proof->first));
  programs::set(programs::table_for(programs::build_tree_folder()));
  ASSERT_TRUE(seen) << seen.error().text();
  ASSERT_TRUE(seen->process);
  EXPECT_EQ(*seen->process, proof->second);

  // Independent runs go side by side, so only the listings and the command line keep an order.
  std::istringstream lines(corvane_test::read_file(log));
  std::vector<std::string> calls, ps_calls;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ps ")) ps_calls.push_back(line);
    calls.push_back(line);
  }
  const std::string listing = "ps -ww -axo pid=,ppid=,uid=,sess=,lstart=,comm=";
  const std::string command_line = "ps -ww -p " + std::to_string(proof->second.pid) + " -o args=";
  EXPECT_EQ(ps_calls, (std::vector<std::string>{listing, command_line, listing}));
  auto lsof = [](std::uint16_t port) {
    return "lsof -nP -a -iTCP:" + std::to_string(port) + " -sTCP:LISTEN -Fpn";
  };
  const fs::path info = bundle_ / "Contents/Info.plist";
  std::vector<std::string> expected{
      listing,
      command_line,
      listing,
      lsof(proof->second.port),
      lsof(*inspector),
      "plutil -convert json -o - " + info.string(),
      "codesign --verify --strict -R =anchor apple generic and certificate leaf[subject.OU] = "
      "\"EQHXZ8M8AV\" and identifier \"com.google.Chrome\" " +
          bundle_.string(),
  };
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

TEST_F(ControlledBrowser, LinkedProfileIsRefusedBeforeAnyLaunch) {
  fs::create_directories(root_ / "browser");
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", root_ / "browser/chrome");
  browser::Controlled b(root_);
  auto r = run(b.open(origin_ + "/index.html"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "浏览器资料目录不能是链接。");
  EXPECT_FALSE(b.launched());
  EXPECT_EQ(instances(), 0u);
  EXPECT_NE(corvane_test::file_mode(tmp_.path() / "elsewhere"), 0700u);
}

TEST_F(ControlledBrowser, FirstOpenReplacesTheLoneBlankTab) {
  browser::Controlled b(root_);
  ASSERT_TRUE(run(b.ensure()));
  auto before = tabs(b);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].url, "about:blank");

  // The first link: the new tab is listed, then the lone blank tab goes.
  auto first = run(b.open(origin_ + "/index.html"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->process, *b.launched());
  EXPECT_EQ(first->url,
            "ws://127.0.0.1:" + std::to_string(b.launched()->port) + "/devtools/page/" + first->id);
  auto after = tabs(b);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, first->id);

  // Later links close nothing.
  auto second = run(b.open(origin_ + "/index.html?second"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(tabs(b).size(), 2u);
  ASSERT_TRUE(run(b.activate(*first)));
}

TEST_F(ControlledBrowser, SnapshotsListOpenersAndOnlyWebWindows) {
  browser::Controlled b(root_);
  auto first = run(b.open(origin_ + "/index.html"));
  ASSERT_TRUE(first) << first.error().text();

  // A child window of the first tab carries its opener.
  auto page = run(cdp::Cdp::connect(first->url));
  ASSERT_TRUE(page) << page.error().text();
  json params{{"expression", "window.open('/index.html?child', '_blank') !== null"},
              {"userGesture", true},
              {"returnByValue", true}};
  auto opened = run(page->call("Runtime.evaluate", base::json::Value::from_json(params)));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->member("result").member("value").is_true()) << opened->dump();
  run(cdp::Cdp::close(std::move(*page)));

  // A settings page is a listed tab but no window.
  auto connection = run(b.socket());
  ASSERT_TRUE(connection) << connection.error().text();
  auto settings = run(connection->call("Target.createTarget",
                                       base::json::Value::object({{"url", "chrome://version/"}})));
  ASSERT_TRUE(settings) << settings.error().text();
  const std::string settings_id = settings->member("targetId").as_string();
  run(cdp::Cdp::close(std::move(*connection)));

  apps::WindowSnapshot snap;
  std::string child;
  for (int i = 0; i < 50 && child.empty(); ++i) {
    auto r = run(browser::snapshot(b));
    ASSERT_TRUE(r) << r.error().text();
    snap = std::move(*r);
    for (const auto& [target, opener] : snap.owners)
      if (opener == first->id) child = target;
    if (child.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(child.empty()) << "no child with its opener";
  auto has_window = [&](const std::string& id) {
    for (const auto& w : snap.windows)
      if (w.id == id) return true;
    return false;
  };
  auto listed = [&](const std::string& id) {
    return std::find(snap.pages.begin(), snap.pages.end(), id) != snap.pages.end();
  };
  EXPECT_TRUE(has_window(child));
  EXPECT_TRUE(has_window(first->id));
  EXPECT_TRUE(listed(settings_id));
  EXPECT_FALSE(has_window(settings_id));

  // The observer's own browser from the proof sees the same.
  auto observer = browser::Controlled::from_proof(*b.proof());
  auto seen = run(browser::snapshot(observer));
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->pages.size(), snap.pages.size());
}

TEST_F(ControlledBrowser, AKilledBrowserIsRelaunchedUnderTheSameProfile) {
  browser::Controlled b(root_);
  auto first = run(b.open(origin_ + "/index.html"));
  ASSERT_TRUE(first) << first.error().text();
  const auto before = *b.launched();
  const auto profile = b.proof()->first.profile;
  ASSERT_EQ(::kill(static_cast<pid_t>(before.pid), SIGKILL), 0);
  for (int i = 0; i < 100 && instances() != 0; ++i) std::this_thread::sleep_for(100ms);

  // The old tab belongs to no running browser any more.
  auto stale = run(b.verify(*first));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "浏览器进程已变化。");

  auto again = run(b.open(origin_ + "/index.html?again"));
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(b.launched());
  EXPECT_NE(b.launched()->pid, before.pid);
  EXPECT_EQ(b.proof()->first.profile, profile);
  EXPECT_EQ(instances(), 1u);
  EXPECT_TRUE(run(b.verify(*again)));
  auto wrong = run(b.verify(*first));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "浏览器窗口不属于此连接。");
}

}  // namespace

}  // namespace browser_peer_test
