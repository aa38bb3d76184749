#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>

#include "corvane_bridge/media.hpp"

using corvane_bridge::media::tracks;
using corvane_bridge::media::valid_stun;
using corvane_bridge::media::video;

namespace {

constexpr std::string_view kSurface =
    R"({"nodeId":4,"rect":{"x":-5,"y":0,"width":10,"height":10},"clip":{"x":-5,"y":0,"width":10,"height":10}})";

std::string track(std::string_view mid, int node) {
  return fmt::format(
      R"({{"mid":"{}","surface":{{"nodeId":{},"rect":[0,0,10,10],"clip":[-1,-1,10,10]}}}})", mid,
      node);
}

std::string message(std::string_view signal) {
  return fmt::format(
      R"({{"type":"canvas-video","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","id":"0b7f6d3e-52aa-4b4e-9c61-7d1f2a7e1f00","signal":{}}})",
      signal);
}

std::string candidate(std::string_view fields) {
  return message(fmt::format(R"({{"kind":"ice","candidate":{{{}}}}})", fields));
}

std::string check(std::string_view text, bool from_viewer) {
  auto v = base::json::parse(text);
  if (!v) return "parse: " + v.error().message;
  auto r = video(*v, from_viewer);
  return r ? "" : r.error().text();
}

}  // namespace

TEST(MediaVideo, MessageTable) {
  const std::string tracks1 = "[" + track("a", 1) + "]";
  const std::string offer =
      fmt::format(R"({{"kind":"offer","sdp":"v=0","tracks":{},"stun":null}})", tracks1);
  const auto offer_stun = [&](std::string_view stun) {
    return message(
        fmt::format(R"({{"kind":"offer","sdp":"v=0","tracks":{},"stun":{}}})", tracks1, stun));
  };
  const std::string sdp_100k(100'000, 'a');
  std::string astral;
  for (int i = 0; i < 50'000; ++i) astral += "\xF0\x9F\x98\x80";

  struct Case {
    std::string text;
    bool from_viewer;
    std::string error;
  };
  const std::vector<Case> cases{
      // directions
      {message(offer), false, ""},
      {message(offer), true, "视频信令方向无效。"},
      {message(R"({"kind":"answer","sdp":"v=0"})"), true, ""},
      {message(R"({"kind":"answer","sdp":"v=0"})"), false, "视频信令方向无效。"},
      {message(R"({"kind":"ready","nodeId":1})"), false, "视频信令方向无效。"},
      {message(R"({"kind":"layout","tracks":)" + tracks1 + "}"), true, "视频信令方向无效。"},
      {message(R"({"kind":"layout","tracks":)" + tracks1 + "}"), false, ""},
      {message(R"({"kind":"stop"})"), true, ""},
      {message(R"({"kind":"stop"})"), false, ""},
      {message(R"({"kind":"bogus"})"), false, "视频信令方向无效。"},
      {message(R"({"kind":"offerx"})"), false, "视频信令方向无效。"},
      {message(R"({"kind":5})"), false, "视频信令方向无效。"},
      {message(R"("stop")"), false, "视频信令方向无效。"},
      // shape
      {"[1]", false, "视频消息格式无效。"},
      {message(R"({"kind":"stop","x":1})"), true, "视频消息字段无效。"},
      {message(R"({"kind":"stop","kind":"stop"})"), true, "视频消息字段无效。"},
      {message(R"({"kind":"stop"})").insert(1, R"("extra":1,)"), true, "视频消息字段无效。"},
      {R"({"type":"canvas-video","stream":"x","id":"x"})", true, "视频消息字段无效。"},
      {message(R"({"kind":"stop"})").replace(9, 12, "canvas-audio"), true, "视频会话无效。"},
      {R"({"type":"canvas-video","stream":"nope","id":"0b7f6d3e-52aa-4b4e-9c61-7d1f2a7e1f00","signal":{"kind":"stop"}})",
       true, "视频会话无效。"},
      // SDP
      {message(R"({"kind":"answer","sdp":")" + sdp_100k + R"("})"), true, ""},
      {message(R"({"kind":"answer","sdp":")" + sdp_100k + R"(a"})"), true, "视频SDP无效。"},
      {message(R"({"kind":"answer","sdp":")" + astral + R"("})"), true, ""},
      {message(R"({"kind":"answer","sdp":""})"), true, "视频SDP无效。"},
      {message(R"({"kind":"answer","sdp":1})"), true, "视频SDP无效。"},
      // STUN
      {offer_stun(R"("stun:stun.example.com:3478")"), false, ""},
      {offer_stun(R"("stun:[::1]:3478")"), false, "视频STUN无效。"},
      {offer_stun(R"("stun:stun.example.com")"), false, "视频STUN无效。"},
      {offer_stun(R"("stun:host:65536")"), false, "视频STUN无效。"},
      {offer_stun("1"), false, "视频STUN无效。"},
      // ICE
      {candidate(R"("candidate":"","sdpMid":null,"sdpMLineIndex":null)"), true, ""},
      {candidate(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":8,"usernameFragment":null)"),
       false, ""},
      {candidate(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":9)"), true, "视频ICE无效。"},
      {candidate(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":-1)"), true, "视频ICE无效。"},
      {candidate(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":1.0)"), true, "视频ICE无效。"},
      {candidate(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":1e0)"), true, "视频ICE无效。"},
      {candidate(R"("candidate":"c","sdpMLineIndex":0)"), true, "视频消息字段无效。"},
      {candidate(R"("candidate":"c","sdpMid":"0","sdpMLineIndex":0,"x":1)"), true,
       "视频消息字段无效。"},
      {candidate(R"("candidate":1,"sdpMid":"0","sdpMLineIndex":0)"), true, "视频ICE无效。"},
      {candidate(R"("candidate":"c","sdpMid":")" + std::string(65, 'm') + R"(","sdpMLineIndex":0)"),
       true, "视频ICE无效。"},
      {message(R"({"kind":"ice","candidate":"c"})"), true, "视频消息格式无效。"},
      // ready
      {message(R"({"kind":"ready","nodeId":9007199254740991})"), true, ""},
      {message(R"({"kind":"ready","nodeId":9007199254740992})"), true, "视频节点无效。"},
      {message(R"({"kind":"ready","nodeId":1.5})"), true, "视频节点无效。"},
      {message(R"({"kind":"ready","nodeId":"1"})"), true, "视频节点无效。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.text, c.from_viewer), c.error) << c.text.substr(0, 300);
}

TEST(MediaVideo, TrackTable) {
  const auto t = [](std::string_view text) {
    auto v = base::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    auto r = tracks(*v);
    return r ? std::string() : r.error().text();
  };
  const std::string a = track("a", 1);
  EXPECT_EQ(t("[" + a + "]"), "");
  EXPECT_EQ(t(fmt::format(R"([{{"mid":"m","surface":{}}}])", kSurface)),
            "");  // negative clip is fine
  EXPECT_EQ(t("[" + a + "," + track("b", 2) + "," + track("c", 3) + "," + track("d", 4) + "]"), "");
  EXPECT_EQ(t("[" + a + "," + track("b", 2) + "," + track("c", 3) + "," + track("d", 4) + "," +
              track("e", 5) + "]"),
            "视频轨道数量无效。");
  EXPECT_EQ(t("[]"), "视频轨道数量无效。");
  EXPECT_EQ(t("{}"), "视频轨道无效。");
  EXPECT_EQ(t("[1]"), "视频消息格式无效。");
  EXPECT_EQ(t(R"([{"mid":"a"}])"), "视频消息字段无效。");
  EXPECT_EQ(t("[" + a + "," + track("a", 2) + "]"), "视频轨道标识无效。");
  EXPECT_EQ(t("[" + track("", 1) + "]"), "视频轨道标识无效。");
  EXPECT_EQ(t("[" + track(std::string(65, 'm'), 1) + "]"), "视频轨道标识无效。");
  EXPECT_EQ(t("[" + a + "," + track("b", 1) + "]"), "视频区域无效。");
  EXPECT_EQ(t("[" + track("a", 0).replace(track("a", 0).find("10,10]"), 6, "0,10]") + "]"),
            "视频区域无效。");
  // A surface the reader refuses gives the reader's text.
  const std::string reader = t(R"([{"mid":"a","surface":{"nodeId":1}}])");
  EXPECT_NE(reader, "");
  EXPECT_NE(reader, "视频区域无效。");
}

TEST(MediaVideo, StunTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"stun:stun.l.google.com:19302", true},
      {"stun:1.2.3.4:0", true},
      {"stun:a-b.c:+80", true},
      {"stun:host:65535", true},
      {"stun:host:65536", false},
      {"stun:host:", false},
      {"stun:host:+", false},
      {"stun:host:-1", false},
      {"stun::80", false},
      {"stun:[::1]:80", false},
      {"stun:host:80?transport=udp", false},
      {"turn:host:80", false},
      {"STUN:host:80", false},
      {"stun:host", false},
      {"stun:ho st:80", false},
      {"stun:host:8 0", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(valid_stun(url), ok) << url;
}
