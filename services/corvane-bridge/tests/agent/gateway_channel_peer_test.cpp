// The grant and the command channel against the fake service over HTTPS and WSS (aiohttp's own
// WebSocket server, which leaves pings to the test).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/agent.hpp"
#include "corvane_bridge/gateway.hpp"
#include "support/channel_fixture.hpp"
#include "support/session_double.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace gateway_channel_peer_test {

namespace {

namespace gateway = corvane_bridge::gateway;
namespace status = corvane_bridge::status;
using corvane_test::ChannelTest;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSecret(64, 'c');
const std::string kRequest = "6b1e2c3d-0000-4000-8000-0000000000aa";

json answer(int status, const std::string& body) { return corvane_test::http_answer(status, body); }

TEST_F(ChannelTest, GrantChecks) {
  route_grant(
      json::array({answer(200, json{{"url", wss()}, {"ticket", "T1"}, {"paired", true}}.dump())}));
  auto g = rt_.block_on(gateway::grant(identity_, limits_.grant));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->url, wss());
  EXPECT_EQ(g->ticket, "T1");
  EXPECT_TRUE(g->paired);
  auto seen = service_->requests();
  ASSERT_TRUE(seen);
  const auto& r = seen->back();
  EXPECT_EQ(json::parse(r["body"].get<std::string>()), (json{{"id", identity_.id.to_string()}}));
  bool bearer = false;
  for (auto& h : r["headers"])
    if (h[0] == "Authorization" || h[0] == "authorization") bearer = h[1] == "Bearer " + kSecret;
  EXPECT_TRUE(bearer);

  struct Case {
    json answer;
    std::string error;  // "" success, "*" any error
  };
  const std::string ws_url = "ws://127.0.0.1:1/x";
  const std::string ok = json{{"url", wss()}, {"ticket", "T"}, {"paired", false}}.dump();
  std::string exact = ok;  // padded with spaces to exactly 1 MiB
  const std::vector<Case> cases = {
      {answer(503, ok), "无法取得设备指令连接凭据"},
      {answer(200, json{{"url", ws_url}, {"ticket", "T"}, {"paired", false}}.dump()),
       "设备指令通道需要 WSS"},
      {answer(200, json{{"url", wss()}, {"ticket", "T"}, {"paired", false}, {"x", 1}}.dump()), "*"},
      {answer(200, "not json"), "*"},
      {[&] {
         auto a = answer(200, ok);
         a["padTo"] = 1'048'576;
         return a;
       }(),
       ""},
      {[&] {
         auto a = answer(200, ok);
         a["padTo"] = 1'048'577;
         return a;
       }(),
       "*"},
  };
  for (const auto& c : cases) {
    route_grant(json::array({c.answer}));
    auto e = grant_error();
    if (c.error == "*") {
      EXPECT_NE(e, "") << c.answer.dump().substr(0, 200);
    } else {
      EXPECT_EQ(e, c.error) << c.answer.dump().substr(0, 200);
    }
  }
}

TEST_F(ChannelTest, CommandsAnswersPingsAndTheEnd) {
  limits_.tick = 300ms;
  corvane_test::SessionScript script;
  gateway::Settings settings;
  settings.steps = script.steps();
  settings.limits = limits_;
  std::optional<gateway::Runtime> runtime;
  runtime.emplace(rt_.executor(), std::move(settings));
  auto [snapshot_tx, snapshot_rx] = base::watch(status::Snapshot{});
  auto [disconnect_tx, disconnect_rx] = base::bounded<status::Disconnect>(status::kDisconnectQueue);
  status::Monitor monitor{snapshot_tx, std::move(disconnect_rx)};

  auto task = rt_.spawn(
      [](gateway::Runtime& r, std::string url, status::Monitor& m) -> base::Awaitable<std::string> {
        gateway::Grant g{url, "T1", false};
        auto e = co_await r.connect(std::move(g), &m);
        co_return e.text();
      }(*runtime, wss(), monitor));

  // A ping at once, then one each tick.
  auto pings = wait_frames("ping", 2);
  ASSERT_GE(pings.size(), 2u);
  EXPECT_EQ(pings[0]["data"], "");
  EXPECT_GE(pings[1]["time"].get<double>() - pings[0]["time"].get<double>(), 0.25);
  EXPECT_EQ(snapshot_rx.borrow().service, status::Service::Online);
  auto seen = service_->requests();
  ASSERT_TRUE(seen);
  bool bearer = false;
  for (auto& h : seen->back()["headers"])
    if (h[0] == "Authorization" || h[0] == "authorization") bearer = h[1] == "Bearer T1";
  EXPECT_TRUE(bearer);

  // "paired": answered at once, compactly, "requestId" first.
  send({{"requestId", kRequest}, {"command", {{"type", "paired"}}}});
  auto texts = wait_frames("text", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["data"], R"({"requestId":")" + kRequest + R"(","result":{"messages":[]}})");
  EXPECT_TRUE(snapshot_rx.borrow().paired);

  // A failing command: the error frame.
  send({{"requestId", kRequest},
        {"command",
         {{"type", "open-workspace-folder"},
          {"id", kRequest},
          {"applicationId", "a"},
          {"space", "personal"},
          {"path", ""}}}});
  texts = wait_frames("text", 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1]["data"],
            R"({"requestId":")" + kRequest + R"(","result":{"error":"云电脑桌面连接不可用"}})");

  // A held "open": answered once, its messages in order.
  send({{"requestId", kRequest},
        {"command", {{"type", "open"}, {"id", kRequest}, {"applicationId", "a"}}}});
  texts = wait_frames("text", 3);
  ASSERT_EQ(texts.size(), 3u);
  auto opened = json::parse(texts[2]["data"].get<std::string>());
  ASSERT_EQ(opened["result"]["messages"].size(), 3u);
  EXPECT_EQ(opened["result"]["messages"][2]["message"]["type"], "application-ready");
  EXPECT_EQ(snapshot_rx.borrow().connectionId->to_string(), kRequest);

  // The service's ping gets its payload back.
  ASSERT_TRUE(service_->command({{"op", "ws-ping"}, {"payload", "abc"}}));
  auto pongs = wait_frames("pong", 1);
  ASSERT_GE(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]["data"], "YWJj");  // base64 of "abc"

  // A binary frame ends the link.
  ASSERT_TRUE(service_->command({{"op", "ws-send"}, {"binary", "AAE="}}));
  auto ended = task.blocking_join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "Invalid management frame");
  rt_.block_on(runtime->close());
}

TEST_F(ChannelTest, SilentServiceIsDroppedAndAFloodIsAnswered) {
  limits_.tick = 100ms;
  limits_.dead_link = 800ms;
  gateway::Settings settings;
  settings.limits = limits_;
  std::optional<gateway::Runtime> runtime;
  runtime.emplace(rt_.executor(), std::move(settings));
  auto run = [&] {
    return rt_.spawn([](gateway::Runtime& r, std::string url) -> base::Awaitable<std::string> {
      gateway::Grant g{std::move(url), "T", true};  // named: see the coroutine note in session.hpp
      auto e = co_await r.connect(std::move(g), nullptr);
      co_return e.text();
    }(*runtime, wss()));
  };

  // Pongs count as received frames: a service that only answers pings stays up.
  auto task = run();
  ASSERT_GE(wait_frames("ping", 1).size(), 1u);
  // 5,000 back-to-back commands: every one answered although the queue holds 64.
  json paired = {{"requestId", kRequest}, {"command", {{"type", "paired"}}}};
  ASSERT_TRUE(service_->command({{"op", "ws-send"}, {"text", paired.dump()}, {"count", 5000}}));
  auto answers = wait_frames("text", 5000, 20s);
  EXPECT_EQ(answers.size(), 5000u);
  const std::string expected = R"({"requestId":")" + kRequest + R"(","result":{"messages":[]}})";
  std::size_t wrong = 0;
  for (auto& a : answers) wrong += a["data"] != expected;
  EXPECT_EQ(wrong, 0u);  // those that went past a full queue too
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(task.is_finished());

  // A silent one is dropped 0.8 to 0.9 s after its last frame.
  ASSERT_TRUE(service_->command({{"op", "ws-answer-pings"}, {"on", false}}));
  auto t0 = std::chrono::steady_clock::now();
  auto ended = task.blocking_join();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, gateway::kLinkLost);
  EXPECT_LT(took, 3s);
  rt_.block_on(runtime->close());
}

}  // namespace

// The agent: registration with a pairing code once per run, the grant, the channel, a failed
// attempt and the growing pause, and the stop sequence.
namespace {

namespace agent = corvane_bridge::agent;

TEST_F(ChannelTest, AgentPairsConnectsRetriesAndStops) {
  agent::Parts parts;
  parts.limits.first_wait = 200ms;
  parts.limits.gateway = limits_;
  auto folder = dir_.path() / "data";
  auto device = device_in(folder, R"({"paired":false})");
  ASSERT_TRUE(device) << device.error().text();
  // The first grant fails; the second one leads to the channel.
  route_grant(
      json::array({answer(503, "{}"),
                   answer(200, json{{"url", wss()}, {"ticket", "T"}, {"paired", false}}.dump())}));

  auto [snapshot_tx, snapshot_rx] = base::watch(status::Snapshot{});
  auto [disconnect_tx, disconnect_rx] = base::bounded<status::Disconnect>(status::kDisconnectQueue);
  status::Monitor monitor{snapshot_tx, std::move(disconnect_rx)};
  auto [stop_tx, stop_rx] = base::stop_signal();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto task = rt_.spawn(agent::run_observed(std::move(parts), *device, "stun:stun.example:3478",
                                            folder, monitor, std::move(stop_rx)));
  // Up after one failed attempt and a pause of 0.2 s.
  ASSERT_GE(wait_frames("ping", 1, 10s).size(), 1u);
  auto snapshot = snapshot_rx.borrow();
  EXPECT_EQ(snapshot.service, status::Service::Online);
  ASSERT_TRUE(snapshot.pairing);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_NEAR(static_cast<double>(snapshot.pairing->expiresAt), now_ms + 600'000.0, 20'000.0);

  // One registration a run, not again after the failed grant.
  auto registrations = requests_of("/api/cli/v1/devices");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(json::parse(registrations[0]["body"].get<std::string>())["code"],
            snapshot.pairing->code);
  const auto grants = grant_times(2);
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_GE(grants[1] - grants[0], 0.19);

  // A disconnect naming another connection is refused while the channel is up.
  const auto refused = corvane_test::request_disconnect(disconnect_tx, base::Uuid::new_v4());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  (void)stop_tx.send(std::monostate{});
  auto ended = task.blocking_join();
  auto out = testing::internal::GetCapturedStdout();
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(snapshot_rx.borrow().service, status::Service::Stopped);
  const auto& c = snapshot.pairing->code;
  EXPECT_NE(out.find("配对码：" + c.substr(0, 4) + "-" + c.substr(4, 4) + "-" + c.substr(8, 4) +
                     "-" + c.substr(12, 4) + "（10 分钟有效）"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("设备指令通道已连接。"), std::string::npos);
  EXPECT_EQ(err.find(kSecret), std::string::npos);
  EXPECT_EQ(out.find(kSecret), std::string::npos);
  EXPECT_NE(err.find(agent::kReconnecting), std::string::npos);
}

}  // namespace

}  // namespace gateway_channel_peer_test
