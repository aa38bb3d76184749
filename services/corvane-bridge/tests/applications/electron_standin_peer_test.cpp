// The stand-in Electron application as the bridge meets it: launched through the open stand-in,
// verified by the real system programs, its DevTools endpoint relayed by its main process to
// its Chromium, and its Node inspector offering what the main-process scripts need.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/runtime.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "corvane_test/desktop.hpp"
#include "corvane_test/process.hpp"
#include "support/standin_test.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace electron_standin_peer_test {

namespace {

namespace apps = corvane_bridge::applications;
namespace cdp = corvane_bridge::cdp;
namespace mac = corvane_bridge::platform::macos;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNotAttachable =
    "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";

class Standin : public corvane_test::StandinTest {
 protected:
  void SetUp() override { standin_.emplace(home_); }
  json get(const std::string& url) {
    auto r = run(corvane_test::fetch_json(url));
    EXPECT_TRUE(r) << url << ": " << r.error().text();
    return r.value_or(json());
  }
};

TEST_F(Standin, VerifiedLaunchRelaysDevToolsAndOffersTheMainInspector) {
  apps::Application app(standin_->spec());
  app.limits = corvane_test::launch_room();
  auto opened = run(app.ensure_open());
  ASSERT_TRUE(opened) << opened.error().text() << " / " << app.message;
  ASSERT_TRUE(app.process);
  const corvane_bridge::platform::Process process = *app.process;
  EXPECT_EQ(process.command, standin_->executable().string());
  ASSERT_TRUE(process.inspector) << "the inspector port checks out";
  auto state = standin_->wait_ready(90s);
  ASSERT_TRUE(state);
  // The verified listener is the main process, not its Chromium.
  EXPECT_EQ((*state)["pid"], process.pid);
  EXPECT_NE((*state)["chromium"], process.pid);
  EXPECT_NE((*state)["devtools"], process.port);

  // Chromium's target list through the relay carries the relayed port, and the page endpoint
  // passes the bridge's target check.
  json targets = get("http://127.0.0.1:" + std::to_string(process.port) + "/json/list");
  std::string page_id, page_ws;
  for (const json& t : targets)
    if (t.value("type", "") == "page" && t.value("url", "").ends_with("/index.html")) {
      page_id = t["id"];
      page_ws = t["webSocketDebuggerUrl"];
    }
  ASSERT_FALSE(page_id.empty()) << targets.dump();
  ASSERT_TRUE(apps::validate_target(page_ws, process.port, page_id)) << page_ws;
  auto page = run(cdp::Cdp::connect(page_ws));
  ASSERT_TRUE(page) << page.error().text();
  // A new window shows its initial blank document until the page's navigation commits.
  json title;
  corvane_test::wait_until(
      [&] {
        auto t = run(page->evaluate(
            "document.readyState === 'complete' && location.pathname === '/index.html' ? "
            "document.title : null"));
        EXPECT_TRUE(t) << t.error().text();
        title = t ? t->to_json() : json();
        return !t || !title.is_null();
      },
      60s);
  EXPECT_EQ(title, "Standin");
  run(cdp::Cdp::close(std::move(*page)));

  // The Node inspector: one "node" target with a UUID id at ws://127.0.0.1:P/<id>.
  json inspectors = get("http://127.0.0.1:" + std::to_string(*process.inspector) + "/json/list");
  ASSERT_EQ(inspectors.size(), 1u) << inspectors.dump();
  const std::string node_id = inspectors[0]["id"];
  EXPECT_EQ(inspectors[0]["type"], "node");
  EXPECT_TRUE(base::Uuid::parse(node_id)) << node_id;
  EXPECT_EQ(inspectors[0]["webSocketDebuggerUrl"],
            "ws://127.0.0.1:" + std::to_string(*process.inspector) + "/" + node_id);
  auto main = run(cdp::Cdp::connect_local(inspectors[0]["webSocketDebuggerUrl"], "inspector"));
  ASSERT_TRUE(main) << main.error().text();
  auto pid = run(main->evaluate("process.pid"));
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(pid->to_json(), process.pid);
  ASSERT_TRUE(run(main->call("Runtime.enable", base::json::Value::object({}))));
  int contexts = 0;
  for (const cdp::Event& e : main->take_events())
    contexts += e.method == "Runtime.executionContextCreated";
  EXPECT_EQ(contexts, 1);
  // The electron module: only through the main module (plain require is not defined here), and
  // its web contents are the Chromium's page targets, one object per target.
  const std::string lookup = "process.mainModule.require('electron').webContents";
  for (const auto& [expression, expected] : std::vector<std::pair<std::string, json>>{
           {"typeof require", "undefined"},
           {lookup + ".fromDevToolsTargetId('" + page_id + "')?.devToolsTargetId", page_id},
           {lookup + ".fromDevToolsTargetId('" + page_id + "') === " + lookup +
                ".fromDevToolsTargetId('" + page_id + "')",
            true},
           {lookup + ".fromDevToolsTargetId('0000') === undefined", true},
       }) {
    auto value = run(main->evaluate(expression));
    ASSERT_TRUE(value) << expression << ": " << value.error().text();
    EXPECT_EQ(value->to_json(), expected) << expression;
  }
  run(cdp::Cdp::close(std::move(*main)));

  // Running and verified: nothing is launched again.
  ASSERT_TRUE(run(app.ensure_open()));
  EXPECT_EQ(app.process, process);
  EXPECT_EQ(standin_->instances().size(), 1u);

  // The main process ends with its Chromium.
  ASSERT_EQ(::kill((*state)["chromium"].get<pid_t>(), SIGKILL), 0);
  EXPECT_TRUE(corvane_test::wait_until([&] { return standin_->instances().empty(); }, 60s));
  EXPECT_FALSE(run(mac::process_alive(process)).value_or(true));
}

TEST_F(Standin, ControlEndpointDrivesWindowsAndTheOwnDialog) {
  apps::Application app(standin_->spec());
  ASSERT_NO_FATAL_FAILURE(open_standin(app));
  auto windows = [&] { return run(standin_->control("windows")).value_or(json()); };
  ASSERT_EQ(windows().size(), 1u) << windows().dump();

  auto opened = run(standin_->control("open", json{{"url", "/index.html?second"}}));
  ASSERT_TRUE(opened) << opened.error().text();
  const std::string second = (*opened)["id"];
  json list = windows();
  ASSERT_EQ(list.size(), 2u) << list.dump();

  // Every window is a page target on the relayed port.
  json targets = get("http://127.0.0.1:" + std::to_string(app.process->port) + "/json/list");
  bool listed = false;
  for (const json& t : targets) listed |= t.value("id", "") == second;
  EXPECT_TRUE(listed) << targets.dump();

  ASSERT_TRUE(run(standin_->control("navigate", json{{"id", second}, {"url", "/index.html#n"}})));
  // Another document: a reload sent before it commits reaches the page being replaced.
  auto navigated = [&] {
    for (const json& w : windows())
      if (w.value("id", "") == second) return w.value("url", "").ends_with("/index.html#n");
    return false;
  };
  ASSERT_TRUE(corvane_test::wait_until(navigated, 60s)) << windows().dump();
  auto reloaded = run(standin_->control("reload", json{{"id", second}}));
  ASSERT_TRUE(reloaded) << reloaded.error().text();

  // Without a hook the application's own dialog answers; an unknown page is refused.
  auto own = run(standin_->control(
      "dialog", json{{"target", second}, {"options", {{"properties", {"openFile"}}}}}));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, (json{{"canceled", true}, {"filePaths", json::array()}, {"system", true}}));
  EXPECT_FALSE(run(standin_->control("dialog", json{{"target", "nope"}})));

  ASSERT_TRUE(run(standin_->control("close", json{{"id", second}})));
  EXPECT_TRUE(corvane_test::wait_until([&] { return windows().size() == 1; }, 60s))
      << windows().dump();

  ASSERT_TRUE(run(standin_->control("quit", json::object())));
  EXPECT_TRUE(corvane_test::wait_until([&] { return standin_->instances().empty(); }, 60s));
}

TEST_F(Standin, StartedByHandWithoutADebugPortIsNotAttachable) {
  auto by_hand = standin_->start_by_hand();
  // As much room as a launch gets: a loaded machine starts the stand-in and its Chromium slowly.
  ASSERT_TRUE(standin_->wait_ready(90s));
  apps::Application app(standin_->spec());
  app.limits = corvane_test::launch_room();
  auto r = run(app.ensure_open());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNotAttachable);
  EXPECT_EQ(standin_->instances().size(), 1u) << "never launched again";
}

// The window marker of an instance killed before the marker got going (a quit for the other mode
// right after a launch) ends at once: left running, it gave the next instances' windows the dead
// pid, and window lists, which skip windows of processes that are gone, never showed them.
TEST(StandinWindows, AMarkerWhoseApplicationIsAlreadyGoneEnds) {
  corvane_test::XDesktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const auto script = std::filesystem::path(CORVANE_PEERS_DIR) / "electron_standin/own_windows.py";
  corvane_test::Process marker(
      {"/usr/bin/python3", script.string(), std::to_string(gone), "Standin.unowned", "Standin"},
      {.env = {{"DISPLAY", desktop.display()}}});
  ASSERT_TRUE(marker.started());
  EXPECT_EQ(marker.wait(60s), 0) << "the marker outlived its application";
}

}  // namespace

}  // namespace electron_standin_peer_test
