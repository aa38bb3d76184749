// The device road over the command channel against the fake service: time limits of the grant,
// the upgrade and frame writes, the agent's growing waits, held requests, DOM routes across
// reconnects, and the panel's disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/agent.hpp"
#include "corvane_bridge/gateway.hpp"
#include "support/channel_fixture.hpp"
#include "support/lines_peer.hpp"
#include "support/session_double.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace gateway_road_peer_test {

namespace {

namespace gateway = corvane_bridge::gateway;
namespace agent = corvane_bridge::agent;
namespace status = corvane_bridge::status;
using corvane_test::ChannelTest;
using corvane_test::http_answer;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Request and route ids: "6b1e2c3d-0000-4000-8000-000000000NNN".
std::string id(int n) {
  std::string digits = std::to_string(n);
  return "6b1e2c3d-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

const std::string kKey(64, 'a');

json open(int route, const std::string& app) {
  return {{"type", "open"}, {"id", id(route)}, {"applicationId", app}};
}
json dom_offer(int route, const std::string& app) {
  return {{"type", "dom-offer"}, {"id", id(route)}, {"applicationId", app},
          {"offer", "v=0"},      {"key", kKey},     {"iceServers", json::array()}};
}
json error_result(const std::string& text) { return {{"error", text}}; }
const json kDone = {{"messages", json::array()}};

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// DOM peers that answer their offer, then run until told to stop; what started and stopped.
struct DomPeers {
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::string> stopped;

  gateway::DomPeerTask task() {
    return [this](gateway::DomPeerStart start) { return run(std::move(start)); };
  }
  base::Awaitable<base::Uuid> run(gateway::DomPeerStart start) {
    {
      std::lock_guard lock(mutex);
      started.push_back(start.route.to_string());
    }
    auto answer =
        base::json::Value::from_json(json{{"answer", "v=0"}, {"candidates", json::array()}});
    co_await gateway::reply(start.outgoing, start.request, std::move(answer), start.limits.reply);
    co_await base::stopped(start.stop);
    {
      std::lock_guard lock(mutex);
      stopped.push_back(start.route.to_string());
    }
    (void)start.done.send(std::monostate{});
    co_return start.route;
  }
  std::vector<std::string> stops() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

class RoadTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    if (HasFatalFailure()) return;
    restart();
  }
  void TearDown() override {
    if (runtime_) rt_.block_on(runtime_->close());
    ChannelTest::TearDown();
  }
  // A runtime with the limits as they are now, in place of the one there was.
  void restart() {
    if (runtime_) rt_.block_on(runtime_->close());
    runtime_.reset();
    gateway::Settings settings;
    settings.steps = script_.steps();
    settings.dom_peer = dom_peer();
    settings.limits = limits_;
    runtime_.emplace(rt_.executor(), std::move(settings));
  }
  // Sends one command and waits for its answer's "result".
  json ask(int request, const json& command, std::chrono::milliseconds limit = 5s) {
    send_command(id(request), command);
    auto a = wait_answer(id(request), limit);
    if (!a) {
      ADD_FAILURE() << "no answer to " << command.dump();
      return json();
    }
    return (*a)["result"];
  }
  virtual gateway::DomPeerTask dom_peer() { return peers_.task(); }
  template <typename F>
  void script(F&& change) {
    std::lock_guard lock(script_.mutex);
    change(script_);
  }

  corvane_test::SessionScript script_;
  DomPeers peers_;
  std::optional<gateway::Runtime> runtime_;
};

TEST_F(ChannelTest, GrantAndUpgradeTimeLimits) {
  limits_.grant = 300ms;
  limits_.open = 300ms;
  gateway::Settings settings;
  settings.limits = limits_;
  gateway::Runtime runtime(rt_.executor(), std::move(settings));
  struct Case {
    const char* name;
    json channel;  // the fake service's channel settings
    json grant;    // the grant answer
    bool connect;  // go on to the upgrade
  };
  auto slow_grant = grant_ok();
  slow_grant["delayHead"] = 3;
  const std::vector<Case> cases = {
      {"grant answer late", {}, slow_grant, false},
      {"upgrade late", {{"delay", 3}}, grant_ok(), true},
      {"upgrade refused", {{"refuse", 403}}, grant_ok(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json channel = {{"op", "channel"}, {"path", corvane_test::kChannelPath}};
    if (c.channel.is_object()) channel.update(c.channel);
    ASSERT_TRUE(service_->command(channel));
    route_grant(json::array({c.grant}));
    auto t0 = Clock::now();
    std::string error;
    if (!c.connect) {
      error = grant_error();
    } else {
      ASSERT_EQ(grant_error(), "");
      error = start_connect(runtime).blocking_join().value_or("");
    }
    EXPECT_NE(error, "");
    EXPECT_LT(Clock::now() - t0, 2500ms) << error;
  }
  EXPECT_TRUE(frames().empty());
  rt_.block_on(runtime.close());
}

// One frame write is limited by its progress, not by its length: a reader that stops ends the
// link, which comes back; a big catalogue that a slow reader takes seconds to drain goes through.
TEST_F(RoadTest, WritesEndOnlyWhenTheyStopMoving) {
  limits_.write = 400ms;
  restart();
  const std::size_t entries = 32, icon = 256 * 1024;  // 8 MiB, past the socket buffers
  script([&](auto& s) {
    s.catalogue_entries = entries;
    s.icon_bytes = icon;
  });

  // A reader that stops: the link ends once the socket buffers are full and nothing moves.
  auto task = connect(*runtime_);
  ASSERT_TRUE(service_->command({{"op", "ws-pause"}, {"on", true}}));
  send_command(id(1), {{"type", "discover"}, {"refresh", true}});
  auto ended = task.blocking_join();
  const auto end = Clock::now();
  ASSERT_TRUE(ended);
  EXPECT_NE(*ended, gateway::kLinkLost);  // a write failure, not the service's silence
  // The write limit set here, not the default 5 s: counted from the catalogue's hand-over, as
  // making 8 MiB of catalogue takes a loaded machine seconds of its own.
  std::optional<Clock::time_point> given;
  script([&](auto& s) { given = s.catalogue_given; });
  ASSERT_TRUE(given);
  EXPECT_LT(end - *given, 5s);
  ASSERT_TRUE(service_->command({{"op", "ws-pause"}, {"on", false}}));

  // The link comes back; a reader at about 4 MB/s takes several write limits for the catalogue,
  // but is always moving.
  task = connect(*runtime_);
  ASSERT_TRUE(service_->command({{"op", "ws-throttle"}, {"rate", 4'000'000}}));
  const auto t0 = Clock::now();
  send_command(id(2), {{"type", "discover"}, {"refresh", true}});
  json big;
  poll(
      [&] {
        for (auto& f : frames(200))
          if (f["kind"] == "text" && f["size"].get<std::size_t>() > entries * icon) big = f;
        return !big.is_null();
      },
      30s, 50ms);
  ASSERT_FALSE(big.is_null()) << frames(100).dump() << " finished: " << task.is_finished();
  EXPECT_EQ(big["data"].get<std::string>().rfind(R"({"requestId":")" + id(2), 0), 0u);
  // Longer than two write limits: the limit is on progress, not on the whole write (the throttle
  // reads whole socket chunks, so the 8 MiB can take well under its nominal 2 s).
  EXPECT_GT(big["time"].get<double>() - seconds(t0), 0.8);
  EXPECT_FALSE(task.is_finished());
  ASSERT_TRUE(service_->command({{"op", "ws-throttle"}, {"rate", nullptr}}));
  EXPECT_EQ(ask(3, {{"type", "paired"}}), kDone);
  ASSERT_TRUE(service_->command({{"op", "ws-drop"}}));
  (void)task.blocking_join();
}

TEST_F(RoadTest, HeldRequestsAreAnsweredOnceOrExpire) {
  limits_.tick = 100ms;
  limits_.held = 500ms;
  restart();
  auto task = connect(*runtime_);

  // An opening that fails is answered by its "offline" state.
  script([](auto& s) { s.open_error = "打不开"; });
  auto failed = ask(1, open(1, "app-a"));
  ASSERT_TRUE(failed.contains("messages")) << failed;
  EXPECT_EQ(failed["messages"].back()["message"]["state"], "offline");
  EXPECT_EQ(failed["messages"].back()["message"]["message"], "打不开");
  script([](auto& s) { s.open_error.clear(); });

  // "discover": a second one is refused while the first is held; the first is answered.
  script([](auto& s) { s.discover_delay = 400ms; });
  send_command(id(2), {{"type", "discover"}, {"refresh", false}});
  EXPECT_EQ(ask(3, {{"type", "discover"}, {"refresh", false}}),
            error_result("正在查询应用，请稍后重试。"));
  auto catalogue = wait_answer(id(2));
  ASSERT_TRUE(catalogue);
  EXPECT_EQ((*catalogue)["result"]["messages"][0]["type"], "stream-applications");
  EXPECT_EQ((*catalogue)["result"]["messages"][0]["catalog"], id(2));

  // An opening that takes longer than the hold: refused while held, accepted once expired, and
  // the expired request is never answered.
  script([](auto& s) { s.open_delay = 3s; });
  send_command(id(4), open(2, "app-b"));
  EXPECT_EQ(ask(5, open(2, "app-b")), error_result("应用正在打开"));
  std::this_thread::sleep_for(800ms);
  send_command(id(6), open(2, "app-b"));
  if (auto again = wait_answer(id(6), 300ms)) {  // held again, not refused
    EXPECT_NE((*again)["result"], error_result("应用正在打开"));
  }
  EXPECT_FALSE(wait_answer(id(4), 10ms));
  EXPECT_FALSE(task.is_finished());
  ASSERT_TRUE(service_->command({{"op", "ws-drop"}}));
  EXPECT_EQ(task.blocking_join().value_or(""), gateway::kLinkLost);
}

TEST_F(RoadTest, DomRoutesOutliveReconnectsAndEndWithTheirApplication) {
  auto task = connect(*runtime_);
  auto answer = ask(1, dom_offer(1, "app-a"));
  EXPECT_EQ(answer["answer"], "v=0") << answer;
  EXPECT_EQ(ask(2, dom_offer(1, "app-b")), error_result("DOM 控制页已存在"));

  // A request held when the link goes is never answered, not even on the next connection; the
  // DOM peer goes on.
  // The link goes once the opening is under way, while the opening has long to run.
  const auto delay = 2s;
  script([&](auto& s) { s.open_delay = delay; });
  send_command(id(3), open(2, "app-c"));
  ASSERT_TRUE(poll(
      [&] {
        bool begun = false;
        script([&](auto& s) {
          for (const auto& o : s.openings) begun = begun || o["applicationId"] == "app-c";
        });
        return begun;
      },
      10s, 10ms));
  const auto begun = Clock::now();
  ASSERT_TRUE(service_->command({{"op", "ws-drop"}}));
  EXPECT_EQ(task.blocking_join().value_or(""), gateway::kLinkLost);
  task = connect(*runtime_);
  ASSERT_GE(wait_frames("ping", 2).size(), 2u);
  std::this_thread::sleep_until(begun + delay + 700ms);  // the opening has ended meanwhile
  EXPECT_FALSE(wait_answer(id(3), 10ms));
  EXPECT_TRUE(peers_.stops().empty());
  EXPECT_EQ(ask(4, dom_offer(1, "app-a")), error_result("DOM 控制页已存在"));
  script([](auto& s) { s.open_delay = 0ms; });

  // Opening the same application on another route ends the DOM route first.
  auto opened = ask(5, open(3, "app-a"));
  EXPECT_EQ(opened["messages"].back()["message"]["type"], "application-ready") << opened;
  EXPECT_EQ(peers_.stops(), std::vector<std::string>{id(1)});
  EXPECT_EQ(ask(6, dom_offer(1, "app-d"))["answer"], "v=0");

  // "dom-close" names the route's application: another one changes nothing.
  EXPECT_EQ(ask(7, {{"type", "dom-close"}, {"id", id(1)}, {"applicationId", "app-a"}}), kDone);
  EXPECT_EQ(peers_.stops().size(), 1u);
  EXPECT_EQ(ask(8, {{"type", "dom-close"}, {"id", id(1)}, {"applicationId", "app-d"}}), kDone);
  EXPECT_EQ(peers_.stops(), (std::vector<std::string>{id(1), id(1)}));
  EXPECT_EQ(ask(9, dom_offer(1, "app-d"))["answer"], "v=0");

  ASSERT_TRUE(service_->command({{"op", "ws-drop"}}));
  (void)task.blocking_join();
}

TEST_F(RoadTest, DisconnectOfTheCurrentConnectionEndsItsPeersAndSession) {
  auto [snapshot_tx, snapshot_rx] = base::watch(status::Snapshot{});
  auto [disconnect_tx, disconnect_rx] = base::bounded<status::Disconnect>(status::kDisconnectQueue);
  status::Monitor monitor{snapshot_tx, std::move(disconnect_rx)};
  auto disconnect = [&](const std::string& connection) {
    return corvane_test::request_disconnect(disconnect_tx, *base::Uuid::parse(connection))
        .value_or(false);
  };
  auto task = connect(*runtime_, &monitor);
  EXPECT_EQ(ask(1, dom_offer(1, "app-a"))["answer"], "v=0");
  EXPECT_EQ(ask(2, dom_offer(2, "app-b"))["answer"], "v=0");
  ASSERT_TRUE(snapshot_rx.borrow().connectionId);
  EXPECT_EQ(snapshot_rx.borrow().connectionId->to_string(), id(2));
  // A discovery held by the old session.
  script([](auto& s) { s.discover_delay = 2s; });
  const int before = script_.discoveries;
  send_command(id(3), {{"type", "discover"}, {"refresh", false}});
  ASSERT_TRUE(corvane_test::wait_until([&] { return script_.discoveries > before; }, 20s));

  EXPECT_FALSE(disconnect(id(1)));  // not the current connection: nothing happens
  EXPECT_TRUE(peers_.stops().empty());
  EXPECT_TRUE(disconnect(id(2)));
  auto stops = peers_.stops();
  std::sort(stops.begin(), stops.end());
  EXPECT_EQ(stops, (std::vector<std::string>{id(1), id(2)}));
  EXPECT_FALSE(snapshot_rx.borrow().connectionId);

  // The held discovery went with the old session: a new one is taken and answered by the new
  // session; the routes are free again.
  script([](auto& s) { s.discover_delay = 0ms; });
  auto catalogue = ask(4, {{"type", "discover"}, {"refresh", false}});
  EXPECT_EQ(catalogue["messages"][0]["catalog"], id(4));
  EXPECT_FALSE(wait_answer(id(3), 10ms));
  EXPECT_EQ(ask(5, dom_offer(1, "app-a"))["answer"], "v=0");
  EXPECT_FALSE(task.is_finished());
  ASSERT_TRUE(service_->command({{"op", "ws-drop"}}));
  (void)task.blocking_join();
}

// The built-in DOM peers on loopback, each with a real viewer (python3-aiortc), and the session
// doubles.
class LiveDomTest : public RoadTest {
 protected:
  gateway::DomPeerTask dom_peer() override {
    return [](gateway::DomPeerStart start) {
      start.answering.engine.set_network_types({rtc::NetworkType::Udp4});
      start.answering.engine.set_interface_addresses({"127.0.0.1"});
      return gateway::dom_peer_task(std::move(start));
    };
  }
  // A viewer linked to `route` through the command channel, past its handshake.
  void link(corvane_test::Viewer& viewer, int request, int route) {
    auto offer = viewer.next();
    ASSERT_TRUE(offer && offer->value("type", "") == "offer");
    // One application per route: opening one again would end the route that shows it.
    json command = dom_offer(route, "app-" + std::to_string(route));
    command["offer"] = (*offer)["sdp"];
    const json answer = ask(request, command, 20s);
    ASSERT_TRUE(answer.contains("answer")) << answer;
    viewer.send({{"type", "answer"}, {"sdp", answer["answer"]}});
    ASSERT_TRUE(viewer.event([](const json& j) { return j.value("event", "") == "open"; }));
    viewer.framed({{"type", "hello"}, {"key", kKey}}, 0);
    ASSERT_TRUE(viewer.message([](const json& m) { return m["json"] == json{{"type", "ready"}}; }));
  }
  // Whether the viewer's input for `route` comes back from its session.
  static bool echoed(corvane_test::Viewer& viewer, int route, int message,
                     const std::string& text) {
    viewer.framed({{"type", "application-input"},
                   {"id", id(route)},
                   {"command", {{"type", "text"}, {"text", text}}}},
                  message);
    return viewer
        .message([&](const json& m) { return m["json"].dump().find(text) != std::string::npos; })
        .has_value();
  }
  // The answers to one request so far.
  std::vector<json> answers(int request) {
    std::vector<json> out;
    for (auto& f : frames()) {
      if (f["kind"] != "text") continue;
      auto v = json::parse(f["data"].get<std::string>(), nullptr, false);
      if (v.is_object() && v.value("requestId", "") == id(request)) out.push_back(v["result"]);
    }
    return out;
  }
};

// A viewer message nested far deeper than the reader goes, yet small (100 KB): it ends that one
// link as a frame error; the process, the other viewer's link and the command channel go on.
TEST_F(LiveDomTest, AMessageNestedTooDeepEndsOnlyItsLink) {
  auto task = connect(*runtime_);
  corvane_test::Viewer first, second;
  ASSERT_NO_FATAL_FAILURE(link(first, 1, 1));
  ASSERT_NO_FATAL_FAILURE(link(second, 2, 2));
  ASSERT_TRUE(echoed(first, 1, 1, "before"));

  const std::string deep = R"({"type":"application-input","id":")" + id(1) +
                           R"(","command":{"type":"sync","x":)" + std::string(50'000, '[') +
                           std::string(50'000, ']') + "}}";
  first.send({{"framed_text", deep}, {"id", 2}});
  ASSERT_TRUE(first.event([](const json& j) { return j.value("event", "") == "close"; }));
  // The offer's request gets the failure after its answer.
  std::vector<json> replies;
  poll(
      [&] {
        replies = answers(1);
        return replies.size() >= 2;
      },
      5s);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], error_result("DOM 连接未能建立，请重试。"));

  EXPECT_TRUE(echoed(second, 2, 1, "after"));
  EXPECT_EQ(ask(3, {{"type", "paired"}}), kDone);
  EXPECT_FALSE(task.is_finished());
  ASSERT_TRUE(service_->command({{"op", "ws-drop"}}));
  (void)task.blocking_join();
}

// The agent's waits double from 1 to 30 units across failed and ended connections alike; a
// disconnect request during a wait is answered false and ends the wait.
TEST_F(ChannelTest, AgentWaitsGrowAndADisconnectEndsAWait) {
  // A gap between two attempts at the service is the wait plus a failed request and a new
  // connection, which a loaded two-core machine takes up to a second for: the margin allows for
  // that, and the unit is large enough that a wait that did not grow, grew past its cap or was
  // not cut short still falls outside it.
  const auto unit = 150ms;
  agent::Limits agent_limits;
  agent_limits.first_wait = unit;
  agent_limits.longest_wait = 30 * unit;
  agent_limits.gateway = limits_;
  auto folder = dir_.path() / "data";
  auto device = device_in(folder, R"({"paired":true})");
  ASSERT_TRUE(device) << device.error().text();
  route_grant(json::array(
      {http_answer(503, "{}"), http_answer(503, "{}"), grant_ok(), http_answer(503, "{}")}));

  auto [snapshot_tx, snapshot_rx] = base::watch(status::Snapshot{});
  auto [disconnect_tx, disconnect_rx] = base::bounded<status::Disconnect>(status::kDisconnectQueue);
  status::Monitor monitor{snapshot_tx, std::move(disconnect_rx)};
  auto [stop_tx, stop_rx] = base::stop_signal();
  testing::internal::CaptureStderr();
  auto task =
      rt_.spawn(agent::run_observed(agent::Parts{.limits = agent_limits}, *device,
                                    "stun:stun.example:3478", folder, monitor, std::move(stop_rx)));
  // The third attempt holds the channel until the service closes it.
  ASSERT_GE(wait_frames("ping", 1, 10s).size(), 1u);
  const double closed = seconds(Clock::now());
  ASSERT_TRUE(service_->command({{"op", "ws-close"}}));
  // The fifth attempt's wait of 16 units is cut short by a disconnect request.
  ASSERT_EQ(grant_times(5).size(), 5u);
  const auto refused = corvane_test::request_disconnect(disconnect_tx, base::Uuid::new_v4());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto t = grant_times(8, 60s);  // two waits of 30 units to go
  ASSERT_EQ(t.size(), 8u);
  (void)stop_tx.send(std::monostate{});
  ASSERT_TRUE(task.blocking_join());
  auto err = testing::internal::GetCapturedStderr();

  const double u = std::chrono::duration<double>(unit).count();
  struct Gap {
    double from, to;
    double wait;  // in units; 0: the next attempt at once
  };
  const std::vector<Gap> gaps = {{t[0], t[1], 1}, {t[1], t[2], 2}, {closed, t[3], 4},
                                 {t[3], t[4], 8}, {t[4], t[5], 0}, {t[5], t[6], 30},
                                 {t[6], t[7], 30}};
  const double margin = 10 * u;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const double gap = gaps[i].to - gaps[i].from;
    if (gaps[i].wait == 0) {
      EXPECT_LT(gap, margin) << "wait " << i;  // the cut wait was 16 units
    } else {
      EXPECT_GE(gap, gaps[i].wait * u - 0.005) << "wait " << i;
      EXPECT_LT(gap, gaps[i].wait * u + margin) << "wait " << i;
    }
  }
  std::size_t lines = 0;
  for (auto at = err.find(agent::kReconnecting); at != std::string::npos;
       at = err.find(agent::kReconnecting, at + 1))
    ++lines;
  EXPECT_GE(lines, 7u);  // the eighth attempt may have failed before the stop
  EXPECT_LE(lines, 8u);
  EXPECT_EQ(requests_of("/api/cli/v1/devices").size(), 1u);
}

// A disconnect queue that closes during a wait only leaves that wait: the pause runs to its end
// and the next one is twice as long, not cut short and doubled again.
TEST_F(ChannelTest, AClosedDisconnectQueueLeavesThePauseWhole) {
  const auto unit = 400ms;
  agent::Limits agent_limits;
  agent_limits.first_wait = unit;
  agent_limits.longest_wait = 30 * unit;
  agent_limits.gateway = limits_;
  auto folder = dir_.path() / "data";
  auto device = device_in(folder, R"({"paired":true})");
  ASSERT_TRUE(device) << device.error().text();
  route_grant(json::array({http_answer(503, "{}")}));

  auto [snapshot_tx, snapshot_rx] = base::watch(status::Snapshot{});
  auto [disconnect_tx, disconnect_rx] = base::bounded<status::Disconnect>(status::kDisconnectQueue);
  std::optional<base::Sender<status::Disconnect>> sender(std::move(disconnect_tx));
  status::Monitor monitor{snapshot_tx, std::move(disconnect_rx)};
  auto [stop_tx, stop_rx] = base::stop_signal();
  testing::internal::CaptureStderr();
  auto task =
      rt_.spawn(agent::run_observed(agent::Parts{.limits = agent_limits}, *device,
                                    "stun:stun.example:3478", folder, monitor, std::move(stop_rx)));
  ASSERT_EQ(grant_times(1).size(), 1u);
  sender.reset();  // the queue closes in the first wait
  auto t = grant_times(3);
  ASSERT_EQ(t.size(), 3u);
  (void)stop_tx.send(std::monostate{});
  ASSERT_TRUE(task.blocking_join());
  (void)testing::internal::GetCapturedStderr();

  const double u = std::chrono::duration<double>(unit).count();
  EXPECT_GE(t[1] - t[0], u - 0.005) << "the first wait was cut short";
  EXPECT_GE(t[2] - t[1], 2 * u - 0.005);
  EXPECT_LT(t[2] - t[1], 3 * u);
}

// Registration: an already-paired device shows no code; with the cloud option no code is made and
// a reply that is not paired is retried.
TEST_F(ChannelTest, RegistrationWithoutAPairingCode) {
  agent::Limits agent_limits;
  agent_limits.first_wait = 50ms;
  agent_limits.gateway = limits_;
  struct Case {
    const char* name;
    bool cloud;
    std::string path;
    json replies;
    std::size_t registrations;
  };
  const std::vector<Case> cases = {
      {"already paired", false, "/api/cli/v1/devices",
       json::array({http_answer(200, R"({"paired":true})")}), 1},
      {"cloud", true, "/api/bridge/v1/cloud",
       json::array(
           {http_answer(200, R"({"paired":false})"), http_answer(200, R"({"paired":true})")}),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->clear());
    ASSERT_TRUE(service_->command({{"op", "channel"}, {"path", corvane_test::kChannelPath}}));
    ASSERT_TRUE(service_->route("POST", c.path, c.replies));
    route_grant(json::array({grant_ok(true)}));
    auto folder = dir_.path() / c.name;
    std::filesystem::create_directories(folder);
    auto device = corvane_bridge::identity::DeviceIdentity::open(folder, service_->origin());
    ASSERT_TRUE(device) << device.error().text();
    auto [snapshot_tx, snapshot_rx] = base::watch(status::Snapshot{});
    auto [disconnect_tx, disconnect_rx] =
        base::bounded<status::Disconnect>(status::kDisconnectQueue);
    status::Monitor monitor{snapshot_tx, std::move(disconnect_rx)};
    auto [stop_tx, stop_rx] = base::stop_signal();
    const auto pings_before = wait_frames("ping", 0).size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto task = rt_.spawn(agent::run_mode(agent::Parts{.limits = agent_limits}, *device,
                                          "stun:stun.example:3478", folder, &monitor,
                                          std::move(stop_rx), c.cloud));
    auto up = wait_frames("ping", pings_before + 1, 10s).size() > pings_before;
    (void)stop_tx.send(std::monostate{});
    auto ended = task.blocking_join();
    auto out = testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(up);
    ASSERT_TRUE(ended && *ended);

    EXPECT_EQ(out.find("配对码"), std::string::npos) << out;
    EXPECT_FALSE(snapshot_rx.borrow().pairing);
    EXPECT_TRUE(snapshot_rx.borrow().paired);
    auto registrations = requests_of(c.path);
    ASSERT_EQ(registrations.size(), c.registrations);
    auto body = json::parse(registrations.back()["body"].get<std::string>());
    if (c.cloud) {
      EXPECT_EQ(body, (json{{"type", "register"}, {"id", device->identity().id.to_string()}}));
      EXPECT_EQ(out.find("设备已配对"), std::string::npos) << out;
      std::ifstream marker(folder / "cloud-ready.json");
      auto m = json::parse(marker, nullptr, false);
      EXPECT_EQ(m.value("id", ""), device->identity().id.to_string());
    } else {
      EXPECT_EQ(body["code"].get<std::string>().size(), 16u);
      EXPECT_NE(out.find("设备已配对。在 " + service_->origin() + "/workspace 选择电脑。"),
                std::string::npos)
          << out;
    }
  }
}

// A service whose certificate is refused: the reconnect line and the published error name the
// certificate, which the user can act on (trust the service's authority); any other failure
// keeps the plain text.
TEST(AgentTls, ARefusedCertificateIsNamed) {
  agent::Limits agent_limits;
  agent_limits.first_wait = 50ms;
  const std::string plain(status::change::kAttemptFailed);
  struct Case {
    const char* name;
    std::string certificate;  // what the service's certificate names; empty: plain HTTP, nobody
                              // listening
    bool trusted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"untrusted", "127.0.0.1", false,
       plain + "（服务器证书未通过验证：self-signed certificate）"},
      {"another name", "cv.example.com", true,
       plain + "（服务器证书未通过验证：IP address mismatch）"},
      {"nobody listening", "", false, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Runtime rt;
    corvane_test::TempDir dir;
    std::optional<corvane_test::FakeService> service;
    std::string origin = "http://127.0.0.1:" + std::to_string(corvane_test::free_port(false));
    if (!c.certificate.empty()) {
      auto started = corvane_test::FakeService::start_tls(dir.path(), c.certificate);
      ASSERT_TRUE(started) << started.error().text();
      service.emplace(std::move(*started));
      origin = service->origin();
      if (c.trusted) ::setenv("SSL_CERT_FILE", service->cert().c_str(), 1);
    }
    auto folder = dir.path() / "data";
    std::filesystem::create_directories(folder);
    auto device = corvane_bridge::identity::DeviceIdentity::open(folder, origin);
    ASSERT_TRUE(device) << device.error().text();
    auto [snapshot_tx, snapshot_rx] = base::watch(status::Snapshot{});
    auto [disconnect_tx, disconnect_rx] =
        base::bounded<status::Disconnect>(status::kDisconnectQueue);
    status::Monitor monitor{snapshot_tx, std::move(disconnect_rx)};
    auto [stop_tx, stop_rx] = base::stop_signal();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto task = rt.spawn(agent::run_mode(agent::Parts{.limits = agent_limits}, *device,
                                         "stun:stun.example:3478", folder, &monitor,
                                         std::move(stop_rx), false));
    std::optional<std::string> error;
    corvane_test::wait_until(
        [&] {
          auto now = snapshot_rx.borrow();
          if (now.service == status::Service::Reconnecting) error = now.error;
          return error.has_value();
        },
        20s);
    (void)stop_tx.send(std::monostate{});
    auto ended = task.blocking_join();
    (void)testing::internal::GetCapturedStdout();
    auto err = testing::internal::GetCapturedStderr();
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(error.value_or("(none)"), c.error);
    const std::string line = std::string(agent::kReconnecting) + c.error.substr(plain.size());
    const auto at = err.find(agent::kReconnecting);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(at, err.find('\n', at) - at), line) << err;
  }
}

}  // namespace

}  // namespace gateway_road_peer_test
