// The capture of a whole application, played as a session's worker would: Capture::start with
// a fixture bundle's catalogue row, the "open" operation pushed into its queue, both channels
// read. The application is Debian's Chromium behind a fixture bundle (its Contents/MacOS is
// Chromium's folder mounted read-only), found or launched through the system-program stand-ins.
// Each test runs in a PID and mount namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "corvane_test/process.hpp"
#include "support/bundles.hpp"
#include "support/capture_reader.hpp"
#include "support/home_test.hpp"
#include "support/peers.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace application_capture_peer_test {

namespace {

namespace fs = std::filesystem;
namespace apps = corvane_bridge::applications;
namespace capture = corvane_bridge::application_capture;
namespace cdp = corvane_bridge::cdp;
namespace mac = corvane_bridge::platform::macos;
using corvane_test::of_type;
using corvane_test::push_open;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kWaiting = "正在等待应用窗口";
constexpr const char* kNotDone = "此操作未完成，请重试。";
constexpr const char* kNotAttachable =
    "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";
constexpr const char* kPageChanged = "应用页面已变化，正在重新接入。";
constexpr const char* kFramesPaused = "局部画面采集已暂停，请重新同步。";
constexpr const char* kExited = "应用已退出，请重新打开。";

class CaptureTest : public corvane_test::HomeTest {
 protected:
  void SetUp() override {
    chromium_ = (home_ / "Applications/Fixture.app/Contents/MacOS/chromium").string();
    bundles_.emplace(home_ / "Applications");
    bundle_ = bundles_->make("Fixture");
    auto& l = limits_;
    l.observer_period = 500ms;
    l.maintenance = 1s;
    l.window_wait = 60s;  // a loaded machine starts the fixture's Chromium slowly
    l.window_retry = 200ms;
    l.event = 2s;
  }
  void TearDown() override {
    (void)run(mac::quit_running(chromium_, std::nullopt));
    bundles_.reset();
  }

  capture::Capture start(bool relayed = true) {
    capture::Seams seams;
    seams.page.times.cdp.request = 30s;  // the recorder's injection on a loaded machine
    seams.page.times.cdp.message_limit = message_limit_;
    auto c =
        capture::Capture::start(rt_.executor(), corvane_test::fixture_spec(),
                                (tmp_.path() / "data").string(), "", std::move(seams), limits_);
    // `relayed` false leaves the capture's own channel in place.
    if (relayed) corvane_test::read_through(rt_, c);
    return c;
  }
  // The next message, or null after `limit` or at the end of the channel.
  json next(capture::Capture& c, std::chrono::milliseconds limit = 60s) {
    return corvane_test::next_message(rt_, c, limit);
  }
  // Messages until one matches; the skipped ones go to `skipped`.
  json until(capture::Capture& c, const std::function<bool(const json&)>& match,
             std::vector<json>* skipped = nullptr, std::chrono::milliseconds limit = 60s) {
    return corvane_test::read_until(rt_, c, match, limit, skipped);
  }

  // Opening from the start: connecting, tabs, reset, recording, then the operation's result.
  // Events of the page may come in between once the recorder runs.
  std::string expect_opened(capture::Capture& c, const std::string& op) {
    json first = next(c);
    EXPECT_EQ(first, (json{{"type", "state"}, {"state", "connecting"}, {"message", kWaiting}}));
    json tabs = next(c);
    EXPECT_EQ(tabs.value("type", ""), "tabs") << tabs;
    EXPECT_EQ(tabs["tabs"].size(), 1u) << tabs;
    EXPECT_EQ(tabs["active"], tabs["tabs"][0]["id"]);
    EXPECT_EQ(tabs["tabs"][0]["kind"], "application");
    json reset = next(c);
    EXPECT_EQ(reset.value("type", ""), "reset") << reset;
    json recording = next(c);
    EXPECT_EQ(recording, (json{{"type", "state"}, {"state", "recording"}, {"message", ""}}));
    json result = until(c, of_type("operation-result"));
    EXPECT_EQ(result,
              (json{{"type", "operation-result"}, {"id", op}, {"ok", true}, {"message", ""}}));
    return reset.value("stream", "");
  }

  // Chromium processes (not helpers) of this test.
  std::size_t browsers() {
    auto rows = run(mac::processes());
    std::size_t n = 0;
    for (const auto& row : rows.value_or(std::vector<mac::Row>{}))
      if (row.command == chromium_) ++n;
    return n;
  }
  bool wait_browsers(std::size_t count) {
    return corvane_test::wait_until([&] { return browsers() == count; }, 60s);
  }
  base::Result<> open_plain(std::vector<std::string> args) {
    std::vector<std::string> open_args{"-n", "-a", bundle_.string(), "--args"};
    open_args.insert(open_args.end(), args.begin(), args.end());
    auto r = run(corvane_bridge::platform::command("/usr/bin/open", open_args));
    if (!r) return base::fail(r.error());
    return {};
  }

  // A DevTools connection of the test's own to the application's first window.
  std::pair<apps::Window, cdp::Cdp> window_connection() {
    apps::Application app(corvane_test::fixture_spec());
    run(app.refresh());
    EXPECT_TRUE(app.process) << app.message;
    auto windows = run(app.wait_windows(60s, 200ms));
    EXPECT_TRUE(windows && !windows->empty());
    auto c = run(cdp::Cdp::connect(windows->front().url));
    EXPECT_TRUE(c);
    return {windows->front(), std::move(*c)};
  }
  json evaluate(cdp::Cdp& page, const std::string& expression) {
    auto v = run(page.evaluate(expression));
    EXPECT_TRUE(v) << expression << ": " << v.error().text();
    return v ? v->to_json() : json();
  }

  // Navigates the test's own connection to a plain page with a canvas repainted every frame;
  // the capture follows it to a new stream, whose id is returned.
  std::string canvas_page(capture::Capture& c, cdp::Cdp& page) {
    EXPECT_TRUE(
        run(page.call("Page.navigate", base::json::Value::object({{"url", "about:blank"}}))));
    json reset = until(c, of_type("reset"));
    const std::string stream = reset.value("stream", "");
    // Packets of the old stream may still wait in the channel.
    while (run(base::timeout(200ms, c.packets.recv()))) {
    }
    evaluate(page, R"(
      const k = document.createElement('canvas'); k.width = 64; k.height = 48;
      document.body.style.margin = '0'; document.body.appendChild(k);
      const g = k.getContext('2d'); let n = 0;
      (function draw() { g.fillStyle = `rgb(${n % 256},40,90)`; g.fillRect(0, 0, 64, 48); n += 8;
        requestAnimationFrame(draw); })(); 1)");
    return stream;
  }
  // Whether a "surfaces" packet of `stream` with a PNG patch comes within about 100 s.
  bool pixels_arrive(capture::Capture& c, const std::string& stream) {
    for (int i = 0; i < 50; ++i) {
      auto r = run(base::timeout(2s, c.packets.recv()));
      if (!r || !*r) continue;
      const auto& bytes = **r;
      EXPECT_GE(bytes.size(), 4u);
      if (bytes.size() < 4) return false;
      const std::size_t head = (std::size_t(bytes[0]) << 24) | (std::size_t(bytes[1]) << 16) |
                               (std::size_t(bytes[2]) << 8) | bytes[3];
      json header = json::parse(std::string(bytes.begin() + 4, bytes.begin() + 4 + head));
      EXPECT_EQ(header["type"], "surfaces");
      if (header["stream"] != stream) continue;  // of the page before the navigation
      // The blob is a PNG.
      if (!header["frames"].empty() && bytes.size() > 4 + head && bytes[4 + head + 1] == 'P')
        return true;
    }
    return false;
  }

  fs::path bundle_;
  std::string chromium_;
  std::optional<corvane_test::Bundles> bundles_;
  capture::Limits limits_;
  std::size_t message_limit_ = cdp::kMessageLimit;
};

TEST_F(CaptureTest, OpensOnceThenServesPageEventsInputAndCaptureCommands) {
  auto c = start();
  const std::string op = push_open(c);
  const std::string stream = expect_opened(c, op);
  EXPECT_TRUE(wait_browsers(1));
  ASSERT_FALSE(stream.empty());

  // The recorder's events reach the worker as messages.
  auto [window, page] = window_connection();
  evaluate(page, "document.body.appendChild(document.createElement('p')).textContent='hello';1");
  json event = until(c, [](const json& m) {
    return m.value("type", "") == "event" && m.dump().find("hello") != std::string::npos;
  });
  EXPECT_FALSE(event.is_null());

  // A failing input command (here one the reader refuses) reports only the short text.
  EXPECT_TRUE(c.pending.push(
      corvane_test::queued({{"type", "click"}, {"stream", stream}, {"rx", 0.5}, {"ry", 0.5}})));
  json failed = until(c, of_type("error"));
  EXPECT_EQ(failed, (json{{"type", "error"}, {"message", kNotDone}}));

  // "sync" attaches the same window again under a new stream.
  EXPECT_TRUE(c.pending.push(corvane_test::queued({{"type", "sync"}})));
  json tabs = until(c, of_type("tabs"));
  EXPECT_EQ(tabs["active"], window.id);
  json reset = until(c, of_type("reset"));
  EXPECT_NE(reset.value("stream", ""), stream);
  EXPECT_EQ(until(c, of_type("state"))["state"], "recording");

  // "select" of an unknown window: the catalogue, then the reason as an error (a page runs).
  EXPECT_TRUE(c.pending.push(corvane_test::queued({{"type", "select"}, {"id", "nope"}})));
  std::vector<json> before;
  json error = until(c, of_type("error"), &before);
  EXPECT_EQ(error["message"], "窗口已经失效。");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back().value("type", ""), "tabs");

  // A second open takes the running instance: nothing is launched again.
  const std::string again = push_open(c);
  json result = until(c, of_type("operation-result"));
  EXPECT_EQ(result["id"], again);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(browsers(), 1u);

  // An unreadable operation ends the capture: both channels end, the application runs on.
  EXPECT_TRUE(c.pending.push(corvane_test::queued({{"type", "operation"},
                                                   {"id", base::Uuid::new_v4().to_string()},
                                                   {"command", {{"type", "open"}}},
                                                   {"x", 1}})));
  EXPECT_TRUE(until(c, [](const json&) { return false; }).is_null());
  auto ended = run(base::timeout(5s, c.events.recv()));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
  EXPECT_EQ(browsers(), 1u);
}

// Input queued as fast as the queue takes it, for far longer than the page's own queue could
// hold the reports and events each command leaves: every command acts once and in order, and the
// page stays attached.
TEST_F(CaptureTest, ABurstOfInputKeepsThePageAttached) {
  auto c = start();
  const std::string op = push_open(c);
  const std::string stream = expect_opened(c, op);
  ASSERT_FALSE(stream.empty());
  auto [window, page] = window_connection();
  evaluate(page, R"(const f = document.body.appendChild(document.createElement('input'));
                    f.id = 'burst'; f.value = 'abc'; f.focus(); 1)");

  constexpr std::uint64_t kCommands = 1000;
  for (std::uint64_t n = 1; n <= kCommands; ++n) {
    // A character typed, then taken back: the field ends as it began when each acts once.
    json command =
        n % 2 ? json{{"type", "text"}, {"stream", stream}, {"text", "x"}}
              : json{{"type", "key"}, {"stream", stream}, {"key", "Backspace"}, {"modifiers", 0}};
    command["sequence"] = n;
    while (!c.pending.push(corvane_test::queued(command))) std::this_thread::sleep_for(1ms);
  }
  std::vector<json> seen;
  json last = until(
      c,
      [](const json& m) {
        return m.value("type", "") == "focus" && m.value("sequence", 0u) == kCommands;
      },
      &seen, 120s);
  EXPECT_FALSE(last.is_null());
  for (const auto& m : seen) {
    const std::string type = m.value("type", "");
    EXPECT_TRUE(type != "reset" && type != "error" && type != "state") << m.dump().substr(0, 300);
  }
  EXPECT_EQ(evaluate(page, "document.getElementById('burst').value"), "abc");
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
}

TEST_F(CaptureTest, RunningInstancesAreTakenOrRefused) {
  // Started by hand without a debug port: refused, nothing started a second time.
  ASSERT_TRUE(open_plain({}));
  ASSERT_TRUE(wait_browsers(1));
  {
    auto c = start();
    const std::string op = push_open(c);
    EXPECT_EQ(next(c)["state"], "connecting");
    json result = next(c);
    EXPECT_EQ(
        result,
        (json{
            {"type", "operation-result"}, {"id", op}, {"ok", false}, {"message", kNotAttachable}}));
    json tabs = next(c);
    EXPECT_EQ(tabs, (json{{"type", "tabs"}, {"active", ""}, {"tabs", json::array()}}));
    EXPECT_EQ(next(c), (json{{"type", "state"}, {"state", "idle"}, {"message", kNotAttachable}}));
    run(capture::Capture::close(std::move(c)));
  }
  EXPECT_EQ(browsers(), 1u);
  ASSERT_TRUE(run(mac::quit_running(chromium_, std::nullopt)));
  ASSERT_TRUE(wait_browsers(0));

  // Started by hand with a verified debug port: taken as it is.
  const auto port = corvane_test::free_port(false);
  ASSERT_TRUE(open_plain({"--remote-debugging-port=" + std::to_string(port)}));
  ASSERT_TRUE(wait_browsers(1));
  ASSERT_TRUE(corvane_test::wait_for_tcp(port, 10s));
  auto c = start();
  const std::string op = push_open(c);
  expect_opened(c, op);
  EXPECT_EQ(browsers(), 1u);
  run(capture::Capture::close(std::move(c)));
}

TEST_F(CaptureTest, FollowsWindowsAsTheyOpenCloseAndReload) {
  auto c = start();
  expect_opened(c, push_open(c));
  auto [first, page] = window_connection();

  // A new window is attached and listed.
  auto created =
      run(page.call("Target.createTarget",
                    base::json::Value::object({{"url", "about:blank"}, {"newWindow", true}})));
  ASSERT_TRUE(created) << created.error().text();
  const std::string second = created->member("targetId").as_string();
  json tabs = until(
      c, [&](const json& m) { return m.value("type", "") == "tabs" && m["active"] == second; });
  ASSERT_FALSE(tabs.is_null());
  EXPECT_EQ(tabs["tabs"].size(), 2u);
  EXPECT_EQ(until(c, of_type("reset")).value("type", ""), "reset");

  // Closing the attached window attaches the first listed.
  auto closed =
      run(page.call("Target.closeTarget", base::json::Value::object({{"targetId", second}})));
  ASSERT_TRUE(closed);
  tabs = until(c, [&](const json& m) {
    return m.value("type", "") == "tabs" && m["active"] == first.id && m["tabs"].size() == 1;
  });
  EXPECT_FALSE(tabs.is_null());

  // A reload loses the page: the catalogue and "connecting", then the same window again.
  evaluate(page, "setTimeout(() => location.reload(), 10); 1");
  std::vector<json> seen;
  json connecting = until(
      c,
      [](const json& m) {
        return m.value("type", "") == "state" && m.value("state", "") == "connecting";
      },
      &seen);
  EXPECT_EQ(connecting["message"], kPageChanged);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value("type", ""), "tabs");
  const auto lost = std::chrono::steady_clock::now();
  json recording = until(c, [](const json& m) {
    return m.value("type", "") == "state" && m.value("state", "") == "recording";
  });
  EXPECT_FALSE(recording.is_null());
  // Back by the observer's own look, well before the window wait (60 s) would have ended it; how
  // soon is the bench's to say.
  EXPECT_LT(std::chrono::steady_clock::now() - lost, limits_.observer_period + 30s);
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
}

// The page says itself that it was reloaded: the capture attaches it again at once, not a
// period of the window observer later (here ten minutes, which would end the wait below first).
TEST_F(CaptureTest, AReloadedPageIsAttachedAgainWithoutWaitingForTheObserversPeriod) {
  limits_.observer_period = 10min;
  auto c = start();
  const std::string first = expect_opened(c, push_open(c));
  auto [window, page] = window_connection();

  evaluate(page, "setTimeout(() => location.reload(), 10); 1");
  json connecting = until(c, [](const json& m) {
    return m.value("type", "") == "state" && m.value("state", "") == "connecting";
  });
  EXPECT_EQ(connecting["message"], kPageChanged);
  std::vector<json> seen;
  json recording = until(
      c,
      [](const json& m) {
        return m.value("type", "") == "state" && m.value("state", "") == "recording";
      },
      &seen, 60s);
  ASSERT_FALSE(recording.is_null());
  // The same window, under a new stream, and nothing on the way that the viewer would show.
  json tabs, reset;
  for (const auto& m : seen) {
    if (m.value("type", "") == "tabs") tabs = m;
    if (m.value("type", "") == "reset") reset = m;
    EXPECT_NE(m.value("type", ""), "state") << m;
    EXPECT_NE(m.value("type", ""), "error") << m;
  }
  EXPECT_EQ(tabs["active"], window.id) << tabs;
  ASSERT_EQ(reset.value("type", ""), "reset");
  EXPECT_NE(reset["stream"], first);
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
}

// The application quits under its attached page: once the process is gone the viewer hears that
// the application quit, instead of waiting for a window that never comes back.
TEST_F(CaptureTest, AnApplicationThatQuitsIsReportedGone) {
  auto c = start();
  expect_opened(c, push_open(c));
  ASSERT_TRUE(run(mac::quit_running(chromium_, std::nullopt)));

  std::vector<json> seen;
  json idle = until(
      c,
      [](const json& m) {
        return m.value("type", "") == "state" && m.value("state", "") != "recording" &&
               m.value("message", "") != kPageChanged;
      },
      &seen);
  EXPECT_EQ(idle, (json{{"type", "state"}, {"state", "idle"}, {"message", kExited}}));
  // The catalogue just before the report lists nothing.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (json{{"type", "tabs"}, {"active", ""}, {"tabs", json::array()}}));
  run(capture::Capture::close(std::move(c)));
}

TEST_F(CaptureTest, CanvasPixelsArriveAsSurfacePackets) {
  auto c = start();
  expect_opened(c, push_open(c));
  auto [window, page] = window_connection();
  const std::string stream = canvas_page(c, page);
  ASSERT_FALSE(stream.empty());
  // Packets come once the recorder lists the canvas; the header names this stream's surfaces.
  EXPECT_TRUE(pixels_arrive(c, stream));

  // Another client replaces the stream: an empty packet, the pause notice, no more ticks.
  evaluate(page, "window.__cvStream = '00000000-0000-4000-8000-000000000000'; 1");
  json paused = until(c, [](const json& m) { return m.value("message", "") == kFramesPaused; });
  EXPECT_EQ(paused.value("type", ""), "error");
  bool empty_seen = false;
  for (int i = 0; i < 5; ++i) {
    auto r = run(base::timeout(1s, c.packets.recv()));
    if (!r || !*r) break;
    const auto& bytes = **r;
    const std::size_t head = (std::size_t(bytes[2]) << 8) | bytes[3];
    json header = json::parse(std::string(bytes.begin() + 4, bytes.begin() + 4 + head));
    empty_seen = empty_seen || header["frames"].empty();
  }
  EXPECT_TRUE(empty_seen);
  auto more = run(base::timeout(1500ms, c.packets.recv()));
  EXPECT_FALSE(more) << "a tick ran after the pause";
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
}

// An alert opened while one of a frame's own calls waits (here by its look at the surfaces): the
// page holds that call until the alert is answered, so the capture gives up on the frame, the
// alert reaches the viewer, and after the answer screenshots go on without a pause notice.
TEST_F(CaptureTest, AnAlertDuringATickReachesTheViewerAndTicksGoOn) {
  auto c = start();
  expect_opened(c, push_open(c));
  auto [window, page] = window_connection();
  const std::string stream = canvas_page(c, page);
  ASSERT_FALSE(stream.empty());
  ASSERT_TRUE(pixels_arrive(c, stream));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    evaluate(page, R"(
      { const b = window.__cvBridge, own = b.surfaces;
        b.surfaces = function () { b.surfaces = own; alert('from the tick');
                                   return own.apply(this, arguments); }; }
      1)");
    std::vector<json> skipped;
    // The answer of the round before is reported twice (reply and closing): skip to the new one.
    json opened = until(
        c,
        [](const json& m) {
          return m.value("type", "") == "dialog" && m.value("dialog", json()).is_object();
        },
        &skipped);
    ASSERT_TRUE(opened.is_object()) << "no dialog reached the viewer";
    EXPECT_EQ(opened["dialog"]["message"], "from the tick");
    ASSERT_TRUE(c.pending.push(corvane_test::queued({{"type", "respond-dialog"},
                                                     {"stream", stream},
                                                     {"dialogId", opened["dialog"]["id"]},
                                                     {"accept", true},
                                                     {"promptText", ""}})));
    json closed = until(c, of_type("dialog"), &skipped);
    ASSERT_TRUE(closed.is_object());
    EXPECT_TRUE(closed["dialog"].is_null()) << closed;
    for (const auto& m : skipped) {
      EXPECT_NE(m.value("message", ""), kFramesPaused);
      EXPECT_NE(m.value("message", ""), kPageChanged);
    }
    EXPECT_TRUE(pixels_arrive(c, stream)) << "screenshots after the alert";
  }
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
}

// Dialogs back to back: when one closes the page is already inside the next, so the focus cannot
// be read then. Each dialog still reaches the viewer, is answered by it, and the capture stays
// attached; the page's own results are the viewer's answers. The alert is long (5,000 characters,
// Chinese among them): its text reaches the viewer whole.
TEST_F(CaptureTest, DialogsInARowEachReachTheViewer) {
  auto c = start();
  const std::string stream = expect_opened(c, push_open(c));
  auto [window, page] = window_connection();
  std::string long_alert;
  for (int i = 0; i < 1000; ++i) long_alert += "提示ab。";
  evaluate(page, R"(
    setTimeout(() => {
      const r = [];
      alert('提示ab。'.repeat(1000));
      r.push(confirm('two'));
      r.push(prompt('three', 'default'));
      window.__results = r;
    }, 0); 1)");

  struct Step {
    const char* kind;
    const char* message;
    bool accept;
    const char* text;
  };
  // A confirm that the bridge dismissed itself would read false: the viewer says true.
  const Step steps[] = {{"alert", long_alert.c_str(), true, ""},
                        {"confirm", "two", true, ""},
                        {"prompt", "three", true, "from the viewer"}};
  std::vector<json> skipped;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.kind);
    json opened = until(
        c,
        [](const json& m) {
          return m.value("type", "") == "dialog" && m.value("dialog", json()).is_object();
        },
        &skipped);
    ASSERT_TRUE(opened.is_object()) << "the dialog did not reach the viewer";
    EXPECT_EQ(opened["stream"], stream);
    EXPECT_EQ(opened["dialog"]["kind"], step.kind);
    EXPECT_EQ(opened["dialog"]["message"], step.message);
    ASSERT_TRUE(c.pending.push(corvane_test::queued({{"type", "respond-dialog"},
                                                     {"stream", stream},
                                                     {"dialogId", opened["dialog"]["id"]},
                                                     {"accept", step.accept},
                                                     {"promptText", step.text}})));
  }
  json results;
  corvane_test::wait_until(
      [&] {
        results = evaluate(page, "window.__results ?? null");
        return results.is_array();
      },
      60s);
  EXPECT_EQ(results, (json{true, "from the viewer"}));
  for (const auto& m : skipped) {
    EXPECT_NE(m.value("message", ""), kPageChanged) << m;
    EXPECT_NE(m.value("type", ""), "reset") << "attached again";
  }
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
}

TEST_F(CaptureTest, AStalledReaderEndsTheCaptureAndCloseReturns) {
  auto c = start(false);
  expect_opened(c, push_open(c));
  // Nobody reads: "tabs" every observer period fills the channel, a hand-over times out.
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(limits_.observer_period * 4 + limits_.event + 2s);
  std::size_t buffered = 0;
  for (;;) {
    auto r = run(base::timeout(5s, c.events.recv()));
    ASSERT_TRUE(r) << "the channel did not end";
    if (!*r) break;
    ++buffered;
  }
  EXPECT_LE(buffered, capture::kEventCapacity + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  const auto closing = std::chrono::steady_clock::now();
  run(capture::Capture::close(std::move(c)));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
  EXPECT_EQ(browsers(), 1u);
}

// A page whose records grow past what its DevTools connection takes (here one attribute of
// 34 MB): the viewer hears so and the window is left alone, instead of a "reattaching" that never
// ends while the page records all of itself again every observer period. Asked again, the
// capture tries once more; once the page is small again it attaches.
TEST_F(CaptureTest, APageTooLargeForItsConnectionIsRefusedAndNotAttachedAgainByItself) {
  // A lower limit than the product's: 40 MB of recording starves a loaded machine for minutes.
  message_limit_ = 4u << 20;
  auto c = start();
  const std::string first = expect_opened(c, push_open(c));
  auto [window, page] = window_connection();
  const json refused = {{"type", "state"}, {"state", "idle"}, {"message", capture::kPageTooLarge}};
  auto is_state = [](const json& m) { return m.value("type", "") == "state"; };

  // Grown under the attached recorder.
  // Grown after the evaluation has answered: on a loaded machine the recorder's work on it can
  // outlast the test connection's own command time.
  evaluate(page, R"(setTimeout(() => {
                      const big = document.body.appendChild(document.createElement('div'));
                      big.id = 'big'; big.setAttribute('data-x', 'a'.repeat(5e6)); }, 0); 1)");
  EXPECT_EQ(until(c, is_state), refused);
  // Nothing attaches it again meanwhile: the catalogue of each observer look, no new stream.
  std::vector<json> later;
  until(
      c, [](const json&) { return false; }, &later,
      std::chrono::duration_cast<std::chrono::milliseconds>(limits_.observer_period * 6));
  for (const auto& m : later) EXPECT_EQ(m.value("type", ""), "tabs") << m.dump().substr(0, 300);

  // Asked while the page is still too large: refused again (the recorder's first report may
  // come after the attachment was reported; on a starved machine the attachment may instead run
  // out of its command time), and the capture goes on.
  EXPECT_TRUE(c.pending.push(corvane_test::queued({{"type", "sync"}})));
  const json again =
      until(c, [&](const json& m) { return is_state(m) && m["state"] != "recording"; });
  EXPECT_EQ(again.value("state", ""), "idle") << again;
  const std::string message = again.value("message", "");
  EXPECT_TRUE(message == capture::kPageTooLarge || message == cdp::kCommandFailed) << again;

  // Small again and asked: attached (if the renderer, still busy with the large page, runs the
  // attachment out of time, the observer tries again by itself).
  // The renderer may still be busy recording the large page for the refused attachment, past
  // the test connection's command time (which ends that connection): tried again on a new one.
  auto remove_big = [&](cdp::Cdp& on) {
    return run(on.evaluate("const b = document.getElementById('big'); if (b) b.remove(); 1"))
        .has_value();
  };
  bool removed = remove_big(page);
  for (int attempt = 0; attempt < 4 && !removed; ++attempt) {
    auto [again_window, again] = window_connection();
    removed = remove_big(again);
    run(cdp::Cdp::close(std::move(again)));
  }
  ASSERT_TRUE(removed);
  EXPECT_TRUE(c.pending.push(corvane_test::queued({{"type", "sync"}})));
  json reset = until(c, of_type("reset"));
  ASSERT_FALSE(reset.is_null());
  EXPECT_NE(reset.value("stream", first), first);
  EXPECT_EQ(until(c, is_state)["state"], "recording");
  run(cdp::Cdp::close(std::move(page)));
  run(capture::Capture::close(std::move(c)));
}

}  // namespace

}  // namespace application_capture_peer_test
