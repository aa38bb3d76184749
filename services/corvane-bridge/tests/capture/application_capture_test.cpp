// The capture's own records and its window catalogue: command and operation readers, the
// catalogue message with its bound, owner inheritance along opener chains, and message cuts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/window_observer.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace application_capture_test {

namespace {

namespace capture = corvane_bridge::application_capture;
namespace apps = corvane_bridge::applications;
using nlohmann::json;

std::string command_error(const json& value) {
  auto r = capture::Command::read(base::json::Value::from_json(value));
  return r ? std::string() : r.error().text(false);
}

TEST(CaptureRecords, CommandsAndOperations) {
  struct Case {
    json value;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {{{"type", "open"}, {"extra", 1}}, ""},
      {{{"type", "sync"}}, ""},
      {{{"type", "select"}, {"id", "x"}}, ""},
      {{{"type", "select"}, {"id", "x"}, {"extra", 1}}, "unknown field `extra`, expected `id`"},
      {{{"type", "select"}}, "missing field `id`"},
      {{{"type", "select"}, {"id", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"type", "discover-apps"}},
       "unknown variant `discover-apps`, expected one of `open`, `sync`, `select`"},
      {json(5), "invalid type: integer `5`, expected internally tagged enum Command"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_error(c.value), c.error) << c.value;

  auto select = capture::Command::read(
      base::json::Value::from_json(json{{"type", "select"}, {"id", "window:7"}}));
  ASSERT_TRUE(select);
  EXPECT_EQ(std::get<capture::Command::Select>(select->value).id, "window:7");

  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto op = capture::Operation::read(base::json::Value::from_json(
      json{{"type", "operation"}, {"id", id}, {"command", {{"type", "open"}}}}));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->id.to_string(), id);
  EXPECT_TRUE(std::holds_alternative<capture::Command::Open>(op->command.value));
  auto extra = capture::Operation::read(base::json::Value::from_json(
      json{{"type", "operation"}, {"id", id}, {"command", {{"type", "open"}}}, {"x", 1}}));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text(false),
            "unknown field `x`, expected one of `type`, `id`, `command`");
  auto bad_id = capture::Operation::read(base::json::Value::from_json(
      json{{"type", "operation"}, {"id", "nope"}, {"command", {{"type", "open"}}}}));
  EXPECT_FALSE(bad_id);
}

apps::Window window(std::string id, std::string title = "") {
  apps::Window w;
  w.id = std::move(id);
  w.title = std::move(title);
  return w;
}

TEST(CaptureCatalog, WindowsOwnersAndTheMessage) {
  // upsert keeps the position of a known id and appends a new one.
  std::vector<apps::Window> list{window("a", "A"), window("b", "B")};
  capture::upsert_window(list, window("a", "A2"));
  capture::upsert_window(list, window("c", "C"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].title, "A2");
  EXPECT_EQ(list[2].id, "c");

  // A chain of openers is recorded whatever order the map yields; an empty map records nothing.
  std::map<std::string, std::uint64_t> owners{{"A", 0}};
  capture::inherit_browser_owners(owners, {{"C", "B"}, {"B", "A"}, {"X", "Y"}});
  EXPECT_EQ(owners, (std::map<std::string, std::uint64_t>{{"A", 0}, {"B", 0}, {"C", 0}}));
  std::map<std::string, std::uint64_t> none;
  capture::inherit_browser_owners(none, {{"B", "A"}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(capture::orphan_owners(owners, {"A", "C"}), std::vector<std::string>{"B"});

  base::Runtime rt;
  capture::State state(rt.executor(), apps::Spec{}, "", "", {}, {});
  EXPECT_EQ(state.catalog_message().to_json(),
            (json{{"type", "tabs"}, {"active", ""}, {"tabs", json::array()}}));

  // 70 windows, the selected one 69th: the first 63 and the selected; a browser tab with a
  // value other than 0 is still a browser entry.
  for (int i = 0; i < 70; ++i) state.windows.push_back(window("w" + std::to_string(i), "t"));
  state.selected = "w68";
  state.owners["w1"] = 5;
  json tabs = state.catalog_message().to_json();
  ASSERT_EQ(tabs["tabs"].size(), capture::kCatalogEntries);
  EXPECT_EQ(tabs["tabs"][62]["id"], "w62");
  EXPECT_EQ(tabs["tabs"][63]["id"], "w68");
  EXPECT_EQ(tabs["tabs"][1]["kind"], "browser");
  EXPECT_EQ(tabs["tabs"][0],
            (json{{"id", "w0"}, {"kind", "application"}, {"title", "t"}, {"site", ""}}));
  state.selected = "w3";
  EXPECT_EQ(state.catalog_message().to_json()["tabs"][63]["id"], "w63");
}

TEST(CaptureCatalog, MessagesAreCutInUtf16Units) {
  EXPECT_EQ(capture::cut_message(std::string(600, 'x')), std::string(500, 'x'));
  // A character outside the BMP counts two units and is never split.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string text = std::string(499, 'x') + emoji + "y";
  EXPECT_EQ(capture::cut_message(text), std::string(499, 'x'));
  EXPECT_EQ(capture::cut_message("短"), "短");
}

// Catalogue rows of the observer's tests. No such application is installed: its side of each
// cycle fails at once, without a process.
const apps::Spec kAbsent{.id = "absent", .name = "Absent", .executable = "/nonexistent/a/b/c"};
const apps::Spec kBrowser{.id = "browser",
                          .name = "Browser",
                          .executable = "/nonexistent/b",
                          .profile = "/nonexistent/profile"};

// Stopping the observer waits for its task: a cycle caught in a slow step (here the browser's tab
// list, whose frame takes a while to unwind) has ended when stop returns, so nothing of a closed
// capture still runs on the runtime.
TEST(CaptureObserver, StopWaitsForTheCycleInFlight) {
  using namespace std::chrono_literals;
  namespace observer = corvane_bridge::window_observer;
  struct Flags {
    std::atomic<bool> entered = false;
    std::atomic<bool> unwound = false;
  };
  struct SlowToGo {
    std::shared_ptr<Flags> flags;
    ~SlowToGo() {
      std::this_thread::sleep_for(300ms);
      flags->unwound = true;
    }
  };
  auto flags = std::make_shared<Flags>();
  observer::BrowserSnapshot hanging =
      [flags](observer::BrowserPair) -> base::Awaitable<base::Result<apps::WindowSnapshot>> {
    SlowToGo held{flags};
    flags->entered = true;
    co_await base::sleep(1h);
    co_return base::fail("never listed");
  };

  base::Runtime rt;
  auto watching = observer::Observer::start(rt.executor(), 10ms, hanging);
  watching.select(1, kAbsent, observer::BrowserPair{kBrowser, {}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!flags->entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(flags->entered);
  rt.block_on(watching.stop());
  EXPECT_TRUE(flags->unwound);
}

// A look asked for cuts the period short: with a period of an hour, an update still comes at once
// after look_now, and a second look after the first update brings a second one. A look asked for
// before a selection is published belongs to the earlier selection: the new one waits its period.
TEST(CaptureObserver, ALookAskedForComesBeforeThePeriod) {
  using namespace std::chrono_literals;
  namespace observer = corvane_bridge::window_observer;
  auto looks = std::make_shared<std::atomic<int>>(0);
  observer::BrowserSnapshot tabs =
      [looks](observer::BrowserPair) -> base::Awaitable<base::Result<apps::WindowSnapshot>> {
    ++*looks;
    apps::WindowSnapshot snapshot;
    snapshot.pages = {"tab"};
    co_return snapshot;
  };

  base::Runtime rt;
  auto watching = observer::Observer::start(rt.executor(), 1h, tabs);
  auto next = [&](std::chrono::milliseconds limit) {
    auto got = rt.block_on(base::timeout(limit, watching.next()));
    return got && *got ? std::optional<observer::Update>(std::move(**got)) : std::nullopt;
  };

  watching.look_now();
  watching.select(1, kAbsent, observer::BrowserPair{kBrowser, {}});
  EXPECT_FALSE(next(500ms));
  EXPECT_EQ(*looks, 0);

  for (int round = 1; round <= 2; ++round) {
    watching.look_now();
    auto update = next(30s);
    ASSERT_TRUE(update) << "round " << round;
    EXPECT_EQ(update->generation, 1u);
    EXPECT_FALSE(update->application);
    ASSERT_TRUE(update->browser);
    EXPECT_EQ(update->browser->pages, std::vector<std::string>{"tab"});
    EXPECT_EQ(*looks, round);
  }
  // Without a look asked for, the period holds.
  EXPECT_FALSE(next(500ms));
}

}  // namespace

}  // namespace application_capture_test
