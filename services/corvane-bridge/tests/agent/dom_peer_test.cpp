// The DOM peer of a route against a real viewer (python3-aiortc on loopback), with the session's
// opening and capture played by the session doubles.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/gateway.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "support/lines_peer.hpp"
#include "support/session_double.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace dom_peer_test {

namespace gateway = corvane_bridge::gateway;
namespace connection = corvane_bridge::connection;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kKey(64, 'a');

using corvane_test::Viewer;

struct Fixture {
  base::Runtime rt;
  corvane_test::TempDir folder;
  corvane_test::SessionScript script;
  base::Uuid route = base::Uuid::new_v4();
  base::Uuid request = base::Uuid::new_v4();
  gateway::Limits limits;
  std::optional<base::Receiver<base::json::Value>> replies;
  std::optional<base::StopSender> stop;
  std::optional<base::StopReceiver> done;
  std::optional<base::Task<base::Uuid>> task;

  void start(std::string offer) {
    auto [out_tx, out_rx] = base::bounded<base::json::Value>(8);
    auto [stop_tx, stop_rx] = base::stop_signal();
    auto [done_tx, done_rx] = base::stop_signal();
    replies.emplace(std::move(out_rx));
    stop.emplace(std::move(stop_tx));
    done.emplace(std::move(done_rx));
    gateway::DomPeerStart s{
        route,
        "chatgpt",
        std::move(offer),
        kKey,
        {},
        std::make_shared<const std::vector<corvane_bridge::applications::Spec>>(),
        folder.path(),
        "stun:127.0.0.1:3478",
        true,
        nullptr,
        std::move(out_tx),
        request,
        std::move(stop_rx),
        std::move(done_tx),
        script.steps(),
        {},
        limits};
    s.answering.engine.set_network_types({rtc::NetworkType::Udp4});
    s.answering.engine.set_interface_addresses({"127.0.0.1"});
    task.emplace(rt.spawn(gateway::dom_peer_task(std::move(s))));
  }

  // The next reply to the "dom-offer" command (its "result").
  std::optional<json> reply() {
    auto r = rt.block_on(
        [](base::Receiver<base::json::Value>& rx) -> base::Awaitable<base::Result<json>> {
          BASE_CO_TRY(auto r, co_await base::timeout(20s, rx.recv()));
          if (!r) co_return std::unexpected(r.error());
          co_return r->to_json();
        }(*replies));
    if (!r) return std::nullopt;
    EXPECT_EQ((*r)["requestId"], request.to_string());
    return (*r)["result"];
  }

  // Answers the viewer: its offer in, our answer out to it.
  json connect(Viewer& viewer) {
    auto offer = viewer.next();
    EXPECT_TRUE(offer && offer->value("type", "") == "offer");
    start((*offer)["sdp"]);
    auto answer = reply();
    EXPECT_TRUE(answer && answer->contains("answer")) << (answer ? answer->dump() : "none");
    if (!answer || !answer->contains("answer")) return json();
    viewer.send({{"type", "answer"}, {"sdp", (*answer)["answer"]}});
    // Frames go out only once the viewer's channel is open.
    for (auto j = viewer.next(); j; j = viewer.next())
      if (j->value("event", "") == "open") break;
    return *answer;
  }

  base::Uuid finish() { return *rt.block_on(task->join()); }
};

}  // namespace

TEST(DomPeer, HandshakeThenSessionRelayPingAndStop) {
  Viewer viewer;
  Fixture f;
  json answer = f.connect(viewer);
  ASSERT_TRUE(answer["candidates"].is_array());
  ASSERT_FALSE(answer["candidates"].empty());
  EXPECT_LE(answer["candidates"].size(), 32u);

  viewer.framed({{"type", "hello"}, {"key", kKey}, {"extra", 1}}, 0);
  auto ready = viewer.message([](const json&) { return true; });
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["id"], 0);
  EXPECT_EQ((*ready)["json"], (json{{"type", "ready"}}));

  // The session opened the application in DOM mode for this route; what it says comes from 1 on.
  auto later = viewer.message([](const json&) { return true; });
  ASSERT_TRUE(later);
  EXPECT_GE((*later)["id"].get<int>(), 1);
  {
    std::lock_guard lock(f.script.mutex);
    ASSERT_EQ(f.script.openings.size(), 1u);
    EXPECT_EQ(f.script.openings[0]["applicationId"], "chatgpt");
    EXPECT_EQ(f.script.openings[0]["dom"], true);
  }

  viewer.framed({{"type", "ping"}}, 1);
  EXPECT_TRUE(viewer.message([](const json& m) { return m["json"] == json{{"type", "pong"}}; }));

  const json input = {{"type", "application-input"},
                      {"id", f.route.to_string()},
                      {"command", {{"type", "text"}, {"text", "hi"}}}};
  viewer.framed(input, 2);
  EXPECT_TRUE(viewer.message(
      [](const json& m) { return m["json"].dump().find("echo") != std::string::npos; }));

  // Stopping ends the link without an error reply; the done signal fires.
  (void)f.stop->send(std::monostate{});
  EXPECT_EQ(f.finish(), f.route);
  EXPECT_FALSE(f.replies->try_recv().has_value());
  EXPECT_TRUE(f.rt.block_on(f.done->recv()).has_value());
}

// After the answer, a bad handshake or a message for another route fails the attempt.
TEST(DomPeer, WrongKeyOrRouteIsAnsweredWithTheFailure) {
  struct Case {
    const char* name;
    bool handshake;  // send the good hello first
    std::function<json(const base::Uuid&)> message;
  };
  std::string upper = kKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"key in another case", false,
       [&](const base::Uuid&) {
         return json{{"type", "hello"}, {"key", upper}};
       }},
      {"not a hello", false,
       [](const base::Uuid&) {
         return json{{"type", "ping"}};
       }},
      {"route in upper case", true,
       [](const base::Uuid& r) {
         std::string id = r.to_string();
         for (auto& c : id) c = static_cast<char>(std::toupper(c));
         return json{{"type", "application-input"}, {"id", id}, {"command", json::object()}};
       }},
      {"second hello", true,
       [](const base::Uuid&) {
         return json{{"type", "hello"}, {"key", kKey}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer viewer;
    Fixture f;
    f.connect(viewer);
    int id = 0;
    if (c.handshake) {
      viewer.framed({{"type", "hello"}, {"key", kKey}}, id++);
      ASSERT_TRUE(viewer.message([](const json& m) {
        return m["json"] == json{{"type", "ready"}};
      }));
    }
    viewer.framed(c.message(f.route), id++);
    auto failed = f.reply();
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, (json{{"error", "DOM 连接未能建立，请重试。"}}));
    EXPECT_EQ(f.finish(), f.route);
  }
}

// The viewer's pings keep the link and the bridge pings it each period; once the viewer is
// silent for longer than allowed the link ends, without an error reply.
TEST(DomPeer, PingsKeepTheLinkAndSilenceEndsIt) {
  Viewer viewer;
  Fixture f;
  f.limits.dom_ping = 100ms;
  // Far above the viewer's 0.2 s between pings: its harness may be held up on a loaded machine.
  f.limits.dom_silence = 1500ms;
  f.connect(viewer);
  viewer.framed({{"type", "hello"}, {"key", kKey}}, 0);
  ASSERT_TRUE(viewer.message([](const json& m) { return m["json"] == json{{"type", "ready"}}; }));
  EXPECT_TRUE(viewer.message([](const json& m) { return m["json"] == json{{"type", "ping"}}; }));
  auto last_ping = std::chrono::steady_clock::now();
  for (int i = 1; i <= 15; ++i) {  // 3 s of pings, far past the silence allowed
    last_ping = std::chrono::steady_clock::now();
    viewer.framed({{"type", "ping"}}, i);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(f.task->is_finished());
  EXPECT_EQ(f.finish(), f.route);
  // 1.5 to 1.6 s after the last ping arrived, which is after it was sent.
  const auto took = std::chrono::steady_clock::now() - last_ping;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(f.replies->try_recv().has_value());
}

// A viewer that stops reading while screen data keeps coming: once the session's packets find no
// room for the whole wait the link ends with the failure reply, and standard error says why
// (nothing of the page's data).
TEST(DomPeer, AViewerThatCannotKeepUpIsDroppedWithALogLine) {
  Viewer viewer;
  Fixture f;
  f.limits.dom_packet_room = 1s;
  f.connect(viewer);
  viewer.framed({{"type", "hello"}, {"key", kKey}}, 0);
  ASSERT_TRUE(viewer.message([](const json& m) { return m["json"] == json{{"type", "ready"}}; }));
  testing::internal::CaptureStderr();
  // Each click makes the session double send a packet of "x" bytes: far more than the channel
  // holds once the viewer stops reading.
  constexpr int kClicks = 8;
  for (int i = 1; i <= kClicks; ++i) {
    const json click = {{"type", "application-input"},
                        {"id", f.route.to_string()},
                        {"command", {{"type", "click"}, {"x", 4 << 20}}}};
    viewer.framed(click, i);
  }
  // The first echo may come behind a whole packet of 4 MiB, which the Python viewer takes many
  // seconds to read on a loaded machine; so slow a reader may already be dropped before it.
  const auto echo = [](const json& m) {
    return m.value("event", "") == "message" && m.contains("json") &&
           m["json"].dump().find("echo") != std::string::npos;
  };
  std::optional<json> failed;
  for (const auto until = std::chrono::steady_clock::now() + 90s;;) {
    if (viewer.event(echo, 500ms)) break;
    if (auto early = f.replies->try_recv()) {
      const json r = early->to_json();
      EXPECT_EQ(r["requestId"], f.request.to_string());
      failed = r["result"];
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "neither an echo nor the drop";
  }
  corvane_test::TempDir dir;
  const std::string go = dir.file("go");
  if (!failed) {
    viewer.send({{"stall", go}});
    failed = f.reply();
  }
  std::ofstream(go).put('\n');
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (json{{"error", "DOM 连接未能建立，请重试。"}}));
  EXPECT_EQ(f.finish(), f.route);
  EXPECT_NE(logged.find(std::string(gateway::kSlowViewer) + "\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("****"), std::string::npos) << "page data in the log";
}

}  // namespace dom_peer_test
