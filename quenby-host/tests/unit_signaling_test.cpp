#include <gtest/gtest.h>

#include "quenby_host/identity.hpp"
#include "quenby_host/main_loop.hpp"
#include "quenby_host/socketio_client.hpp"

namespace sio = quenby_host::socketio_client;
using nlohmann::json;

namespace {

struct Wire {
  std::pair<base::UnboundedSender<sio::OutboundMessage>, base::Receiver<sio::OutboundMessage>> out =
      base::unbounded<sio::OutboundMessage>();
  std::pair<sio::MainLoopSender, sio::MainLoopReceiver> events =
      base::unbounded<sio::MainLoopItem>();
  sio::ConnectionProtocol protocol{"U-1", "P w", sio::SocketIoSender(out.first), events.first};

  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    while (auto m = out.second.try_recv()) texts.push_back(m->payload);
    return texts;
  }
  std::vector<sio::InboundSignalingEvent> posted() {
    std::vector<sio::InboundSignalingEvent> list;
    while (auto e = events.second.try_recv()) list.push_back(std::move(e->second));
    return list;
  }
};

json frame_json(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("42")) << frame;
  return json::parse(frame.substr(2));
}

}  // namespace

TEST(Signaling, TimeLimitDefaultsAreTheProtocolNumbers) {
  sio::Timings t;
  EXPECT_EQ(t.read_timeout, std::chrono::seconds(45));
  EXPECT_EQ(t.update_interval, std::chrono::seconds(2));
  EXPECT_EQ(t.short_connection, std::chrono::seconds(5));
  EXPECT_EQ(t.wait_after_short, std::chrono::seconds(3));
  EXPECT_EQ(t.wait_after_long, std::chrono::milliseconds(200));
  quenby_host::identity::Timings i;
  EXPECT_EQ(i.metadata_request, std::chrono::seconds(2));
  EXPECT_EQ(i.metadata_pause, std::chrono::seconds(1));
  EXPECT_EQ(i.metadata_max_wait, std::chrono::seconds(60));
  EXPECT_EQ(i.print_link_metadata_cap, std::chrono::seconds(10));
  EXPECT_EQ(i.print_link_poll, std::chrono::milliseconds(500));
  EXPECT_GT(i.api_request, std::chrono::seconds(0));

  using std::chrono::milliseconds;
  EXPECT_EQ(sio::reconnect_wait(milliseconds(0), t), milliseconds(3000));
  EXPECT_EQ(sio::reconnect_wait(milliseconds(4900), t), milliseconds(3000));
  EXPECT_EQ(sio::reconnect_wait(milliseconds(5000), t), milliseconds(200));
  EXPECT_EQ(sio::reconnect_wait(std::chrono::hours(1), t), milliseconds(200));
}

TEST(Signaling, WebSocketUrl) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/socket.io/?EIO=4&transport=websocket"},
      {"https://signal.example.com:8443/some/path?x=1",
       "wss://signal.example.com:8443/socket.io/?EIO=4&transport=websocket"},
      {"wss://signal.example.com/deep/path",
       "wss://signal.example.com/socket.io/?EIO=4&transport=websocket"},
      {"ws://u:p@h:81", "ws://u:p@h:81/socket.io/?EIO=4&transport=websocket"},
      {"https://h:443/", "wss://h/socket.io/?EIO=4&transport=websocket"},
  };
  for (const auto& c : cases) {
    auto url = sio::build_socketio_ws_url(c.base);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.url);
  }
  EXPECT_FALSE(sio::build_socketio_ws_url("not a url"));
}

TEST(Signaling, EngineIoAndConnectFrames) {
  Wire w;
  w.protocol.on_text("0{\"sid\":\"e1\",\"pingInterval\":25000}");
  w.protocol.on_text("2");
  w.protocol.on_text("3");
  w.protocol.on_text("2probe");
  w.protocol.on_text("");
  w.protocol.on_text("41");
  w.protocol.on_text("44{\"message\":\"nope\"}");
  EXPECT_EQ(w.sent(), (std::vector<std::string>{"40", "3"}));
  EXPECT_TRUE(w.posted().empty());

  // A connect acknowledgement joins and posts Connected, every time it comes.
  w.protocol.on_text("40");
  w.protocol.on_text("40{\"sid\":\"s-9\"}");
  w.protocol.on_text("40{\"sid\":5}");
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 3u);
  auto join = frame_json(sent[0]);
  EXPECT_EQ(join[0], "voQuenbyJoin");
  EXPECT_EQ(
      join[1].dump(),
      R"({"data":{"deskUserPassword":"P w","deskUserUuid":"U-1","live_room_id":"U-1"},"request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null})");
  auto posted = w.posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(std::get<sio::Connected>(posted[0]).sid, "");
  EXPECT_EQ(std::get<sio::Connected>(posted[1]).sid, "s-9");
  EXPECT_EQ(std::get<sio::Connected>(posted[2]).sid, "s-9");
}

TEST(Signaling, InboundEvents) {
  Wire w;
  json answer = {{"sessionId", "g1"}, {"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}};
  w.protocol.on_text("42" + json::array({"nativeWebRtcAnswer", {{"data", answer}}}).dump());
  w.protocol.on_text("42" + json::array({"nativeWebRtcAnswer", answer}).dump());
  w.protocol.on_text(
      "42" + json::array({"voQuenbyStartRemoteResult", {{"code", 0}, {"data", nullptr}}}).dump());
  w.protocol.on_text("42" + json::array({"voQuenbySessionEnded",
                                         {{"sessionId", "g1"}, {"peerId", "p"}, {"reason", "r"}}})
                                .dump());
  // Ignored: one element, an object, an ack id, a numeric name, unknown names, unreadable payloads.
  w.protocol.on_text("42[\"nativeWebRtcAnswer\"]");
  w.protocol.on_text("42{\"a\":1}");
  w.protocol.on_text("4212[\"nativeWebRtcAnswer\",{}]");
  w.protocol.on_text("42[5,{}]");
  w.protocol.on_text("42[\"somethingElse\",{}]");
  w.protocol.on_text("42[\"nativeWebRtcAnswer\",{\"data\":null}]");
  w.protocol.on_text("42[\"nativeWebRtcAnswer\",{\"isRemoteDesk\":null}]");
  w.protocol.on_text("42[\"voQuenbySessionEnded\",{\"sessionId\":\"g1\"}]");
  auto posted = w.posted();
  ASSERT_EQ(posted.size(), 4u);
  for (int i : {0, 1}) {
    const auto& a = std::get<sio::Answer>(posted[i]).relay;
    EXPECT_EQ(a.session_id, "g1");
    EXPECT_EQ(a.session_token, "");
    EXPECT_TRUE(a.is_remote_desk);
    EXPECT_EQ((*a.sdp)["sdp"], "v=0");
  }
  EXPECT_EQ(std::get<sio::StartRemoteResult>(posted[2]).result.code, 0);
  EXPECT_FALSE(std::get<sio::StartRemoteResult>(posted[2]).result.data);
  EXPECT_EQ(std::get<sio::SessionEnded>(posted[3]).event.reason, "r");
}

TEST(Signaling, EmitAfterTheWriterEndsFails) {
  auto [tx, rx] = base::unbounded<sio::OutboundMessage>();
  sio::SocketIoSender sender(std::move(tx));
  quenby_proto::signaling::WebRtcSignalRelayData relay;
  relay.session_id = "g";
  ASSERT_TRUE(sender.emit_event("nativeWebRtcCandidate", relay));
  auto frame = frame_json(rx.try_recv()->payload);
  EXPECT_EQ(frame[0], "nativeWebRtcCandidate");
  EXPECT_EQ(frame[1]["data"].size(), 11u);
  rx.close();
  auto r = sender.emit_event("nativeWebRtcCandidate", relay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Socket.IO 发送通道已关闭");
}

TEST(MainLoopCandidates, CandidateInit) {
  using quenby_host::main_loop::candidate_init_from_json;
  auto c = candidate_init_from_json(
      json{{"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 1}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->candidate, "candidate:1");
  EXPECT_EQ(*c->sdp_mid, "0");
  EXPECT_EQ(*c->sdp_m_line_index, 1);
  EXPECT_FALSE(c->username_fragment);
  EXPECT_FALSE(candidate_init_from_json(
      json{{"candidate", "c"}, {"sdpMLineIndex", 65537}}));  // refused, not wrapped
  EXPECT_EQ(*candidate_init_from_json(json{{"candidate", "c"}, {"sdpMLineIndex", 65535}})
                 ->sdp_m_line_index,
            65535);
  EXPECT_FALSE(
      candidate_init_from_json(json{{"candidate", "c"}, {"sdpMLineIndex", -1}})->sdp_m_line_index);
  EXPECT_FALSE(
      candidate_init_from_json(json{{"candidate", "c"}, {"sdpMLineIndex", "1"}})->sdp_m_line_index);
  EXPECT_FALSE(candidate_init_from_json(json{{"candidate", "c"}, {"sdpMid", 3}})->sdp_mid);
  EXPECT_EQ(candidate_init_from_json(json{{"candidate", 5}})->candidate, "");
  EXPECT_EQ(candidate_init_from_json(json("x"))->candidate, "");
}
