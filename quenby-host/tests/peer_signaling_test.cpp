// The signalling client against a real python-socketio server on loopback.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "quenby_host/socketio_client.hpp"
#include "support/log_capture.hpp"
#include "support/peer_support.hpp"

namespace sio = quenby_host::socketio_client;
using namespace quenby_host::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::optional<sio::MainLoopItem> next_event(base::Runtime& rt, sio::MainLoopReceiver& rx,
                                            std::chrono::milliseconds limit = 10s) {
  auto r = rt.block_on([](sio::MainLoopReceiver* rx, std::chrono::milliseconds limit)
                           -> boost::asio::awaitable<std::optional<sio::MainLoopItem>> {
    auto got = co_await base::timeout(limit, rx->recv());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  }(&rx, limit));
  return r;
}

double t_of(const json& e) { return e["t"].get<double>(); }

}  // namespace

TEST(SignalingPeer, JoinUpdatesPongsAndEvents) {
  StubServer server({"--ping-interval", "0.4", "--ping-timeout", "0.6"});
  base::Runtime rt;
  auto [tx, rx] = base::unbounded<sio::MainLoopItem>();
  sio::Timings t;
  t.read_timeout = 1500ms;  // only the server's pings keep the connection beyond this
  auto task = rt.spawn(sio::run_socketio_host_loop(server.base(), "U-1", "P-1", tx, t));

  auto connected = next_event(rt, rx);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(std::holds_alternative<sio::Connected>(connected->second));
  auto connects = server.log()["connects"];
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(std::get<sio::Connected>(connected->second).sid, connects[0]["sid"]);

  ASSERT_TRUE(wait_until([&] { return server.events("voQuenbyJoin").size() == 1; }))
      << server.log().dump();
  auto joins = server.events("voQuenbyJoin");
  EXPECT_EQ(
      joins[0]["data"],
      json::parse(R"({"data":{"deskUserPassword":"P-1","deskUserUuid":"U-1","live_room_id":"U-1"},
                           "request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null})"));

  // Updates every 2 s from 2 s after the handshake, while pings (answered with pongs) keep the
  // connection open well past the 1.5 s read limit.
  ASSERT_TRUE(wait_until([&] { return server.events("voQuenbyUpdateUser").size() >= 2; }, 15s));
  auto updates = server.events("voQuenbyUpdateUser");
  EXPECT_EQ(updates[0]["data"], joins[0]["data"]);
  EXPECT_NEAR(t_of(updates[0]) - t_of(connects[0]), 2.0, 0.6);
  EXPECT_NEAR(t_of(updates[1]) - t_of(updates[0]), 2.0, 0.5);
  EXPECT_TRUE(server.log()["disconnects"].empty());
  EXPECT_EQ(server.log()["connects"].size(), 1u);

  // Inbound events, with and without "data".
  json answer = {{"sessionId", "g1"}, {"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}};
  server.emit(
      "voQuenbyStartRemoteResult",
      {{"code", 0},
       {"session",
        {{"id", "g1"}, {"token", "t"}, {"socketId", "s"}, {"peerId", "p"}, {"offerer", true}}}});
  server.emit("nativeWebRtcAnswer", {{"data", answer}});
  server.emit("nativeWebRtcAnswer", answer);
  server.emit("someOtherEvent", {{"x", 1}});
  server.emit("nativeWebRtcAnswer", {{"isRemoteDesk", nullptr}});
  server.emit("nativeWebRtcCandidate",
              {{"data", {{"sessionId", "g1"}, {"candidate", {{"candidate", "c"}}}}}});
  server.emit("nativeWebRtcRestart", {{"sessionId", "g1"}});
  server.emit("voQuenbySessionEnded",
              {{"data", {{"sessionId", "g1"}, {"peerId", "p"}, {"reason", "bye"}}}});
  std::vector<sio::MainLoopItem> got;
  for (int i = 0; i < 6; ++i) {
    auto e = next_event(rt, rx);
    ASSERT_TRUE(e) << i;
    got.push_back(std::move(*e));
  }
  EXPECT_EQ(std::get<sio::StartRemoteResult>(got[0].second).result.session->id, "g1");
  EXPECT_EQ(std::get<sio::Answer>(got[1].second).relay.session_id, "g1");
  EXPECT_EQ(std::get<sio::Answer>(got[2].second).relay.session_id, "g1");
  EXPECT_EQ((*std::get<sio::Candidate>(got[3].second).relay.candidate)["candidate"], "c");
  EXPECT_EQ(std::get<sio::Restart>(got[4].second).relay.session_id, "g1");
  EXPECT_EQ(std::get<sio::SessionEnded>(got[5].second).event.reason, "bye");

  // The sender that came with an event emits on its connection.
  quenby_proto::signaling::WebRtcSignalRelayData relay;
  relay.session_id = "g1";
  relay.candidate = json{{"candidate", "host-cand"}};
  ASSERT_TRUE(got[4].first.emit_event("nativeWebRtcCandidate", relay));
  ASSERT_TRUE(wait_until([&] { return server.events("nativeWebRtcCandidate").size() == 1; }));
  auto cand = server.events("nativeWebRtcCandidate")[0]["data"];
  EXPECT_EQ(cand["data"]["sessionId"], "g1");
  EXPECT_EQ(cand["data"]["candidate"]["candidate"], "host-cand");
  EXPECT_EQ(cand["data"]["isRemoteDesk"], true);
  EXPECT_TRUE(cand["data"]["sdp"].is_null());

  task.abort();
  (void)task.blocking_join();
  // The connection is gone: its senders now fail.
  auto closed = got[4].first.emit_event("nativeWebRtcCandidate", relay);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Socket.IO 发送通道已关闭");
}

TEST(SignalingPeer, SecondConnectAnsweredWithErrorIsIgnored) {
  StubServer server;
  base::Runtime rt;
  auto [tx, rx] = base::unbounded<sio::MainLoopItem>();
  auto task = rt.spawn(sio::run_socketio_host_loop(server.base(), "U-2", "P-2", tx, {}));
  ASSERT_TRUE(next_event(rt, rx));
  // A second Engine.IO open makes the host send a second "40"; the server refuses it with "44".
  server.control("/control/raw_open", json::object());
  auto before = server.events("voQuenbyUpdateUser").size();
  ASSERT_TRUE(
      wait_until([&] { return server.events("voQuenbyUpdateUser").size() >= before + 2; }, 15s));
  auto log = server.log();
  EXPECT_EQ(log["connects"].size(), 1u);
  EXPECT_TRUE(log["disconnects"].empty());
  EXPECT_EQ(server.events("voQuenbyJoin").size(), 1u);
  EXPECT_FALSE(rx.try_recv());  // no second Connected
  task.abort();
  (void)task.blocking_join();
}

TEST(SignalingPeer, SilenceLimitAndSupervisorWaits) {
  auto log = capture_log();
  StubServer server;  // pings only every 25 s: the host's shortened read limit trips first
  base::Runtime rt;
  auto [tx, rx] = base::unbounded<sio::MainLoopItem>();

  // A connection that lived less than the short-connection mark waits 3 s.
  sio::Timings t;
  t.read_timeout = 1s;
  auto short_lived = rt.spawn(sio::run_signaling_supervisor(server.base(), "U", "P", tx, t));
  ASSERT_TRUE(wait_until([&] { return server.log()["connects"].size() >= 2; }, 20s));
  short_lived.abort();
  (void)short_lived.blocking_join();
  auto connects = server.log()["connects"];
  EXPECT_NEAR(t_of(connects[1]) - t_of(connects[0]), 1.0 + 3.0, 0.8);
  EXPECT_TRUE(
      log->contains("Signaling WebSocket disconnected (WebSocket read timed out after 1s without "
                    "traffic), reconnecting in 3000ms..."));

  // With the mark made shorter than the connection's life, the wait is 200 ms.
  t.short_connection = 500ms;
  auto long_lived = rt.spawn(sio::run_signaling_supervisor(server.base(), "U", "P", tx, t));
  ASSERT_TRUE(wait_until([&] { return server.log()["connects"].size() >= 4; }, 20s));
  long_lived.abort();
  (void)long_lived.blocking_join();
  connects = server.log()["connects"];
  EXPECT_NEAR(t_of(connects[3]) - t_of(connects[2]), 1.0 + 0.2, 0.6);
  EXPECT_TRUE(log->contains("reconnecting in 200ms..."));
}

TEST(SignalingPeer, ServerCloseAndRefusedConnections) {
  auto log = capture_log();
  StubServer server;
  base::Runtime rt;
  auto [tx, rx] = base::unbounded<sio::MainLoopItem>();
  // python-engineio sends its close packet ("1", ignored by the host) but may leave the socket
  // open; the shortened read limit then ends the connection.
  sio::Timings t;
  t.read_timeout = 2s;
  auto supervisor = rt.spawn(sio::run_signaling_supervisor(server.base(), "U", "P", tx, t));
  ASSERT_TRUE(next_event(rt, rx));
  server.control("/control/disconnect", json::object());
  // Ended soon after connecting: the next attempt comes 3 s later and joins again.
  ASSERT_TRUE(wait_until([&] { return server.events("voQuenbyJoin").size() >= 2; }, 20s))
      << server.log().dump() << (log->lines().empty() ? "" : log->lines().back());
  EXPECT_TRUE(log->contains("Signaling WebSocket disconnected (WebSocket"));
  EXPECT_TRUE(log->contains("reconnecting in 3000ms..."));
  supervisor.abort();
  (void)supervisor.blocking_join();

  // Nothing listens: the attempt fails at once and waits 3 s.
  auto refused = rt.spawn(sio::run_signaling_supervisor("http://127.0.0.1:1", "U", "P", tx, {}));
  ASSERT_TRUE(wait_until(
      [&] {
        return log->contains("Connection refused) , reconnecting") ||
               log->contains("Connection refused), reconnecting in 3000ms...");
      },
      10s));
  refused.abort();
  (void)refused.blocking_join();
  auto bad = rt.spawn(sio::run_signaling_supervisor("::not a url", "U", "P", tx, {}));
  ASSERT_TRUE(wait_until(
      [&] { return log->contains("reconnecting in 3000ms...") && log->lines().size() >= 3; }, 10s));
  bad.abort();
  (void)bad.blocking_join();
}

TEST(SignalingPeer, CloseFrameAndDroppedStream) {
  auto log = capture_log();
  StubServer server({}, "closing_server.py");
  base::Runtime rt;
  auto [tx, rx] = base::unbounded<sio::MainLoopItem>();
  sio::Timings t;
  t.wait_after_short = 100ms;
  auto supervisor = rt.spawn(sio::run_signaling_supervisor(server.base(), "U", "P", tx, t));
  ASSERT_TRUE(wait_until([&] { return log->contains("WebSocket stream EOF"); }, 20s));
  supervisor.abort();
  (void)supervisor.blocking_join();
  EXPECT_TRUE(
      log->contains("Signaling WebSocket disconnected (WebSocket closed by peer: code 4000, reason "
                    "\"bye\"), reconnecting in 100ms..."));
  EXPECT_TRUE(log->contains(
      "Signaling WebSocket disconnected (WebSocket stream EOF), reconnecting in 100ms..."));
}
