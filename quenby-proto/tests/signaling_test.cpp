#include "quenby_proto/signaling.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quenby_proto::signaling {
namespace {

nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

std::string error_of(const auto& result) { return result ? "<read>" : result.error().text(); }

TEST(JoinEnvelope, WritesSortedKeysWithNulls) {
  auto join = VoQuenbyJoinData::for_user("U-1", "pw");
  EXPECT_EQ(
      WsEnvelope(join).to_json().dump(),
      R"({"data":{"deskUserPassword":"pw","deskUserUuid":"U-1","live_room_id":"U-1"},)"
      R"("request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null})");
  VoQuenbyJoinData bare{"u", "p", std::nullopt};
  EXPECT_EQ(bare.to_json().dump(),
            R"({"deskUserPassword":"p","deskUserUuid":"u","live_room_id":null})");
}

TEST(RelayWrite, AllElevenKeysSorted) {
  WebRtcSignalRelayData relay;
  EXPECT_EQ(relay.to_json().dump(),
            R"({"candidate":null,"isRemoteDesk":true,"maxBitrate":null,"maxFramerate":null,)"
            R"("receiver":null,"resolutionRatio":null,"roomId":null,"sdp":null,"sender":null,)"
            R"("sessionId":"","sessionToken":""})");

  relay.session_id = "s";
  relay.session_token = "t";
  relay.room_id = "r";
  relay.candidate =
      J(R"({"usernameFragment":null,"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"})");
  relay.max_bitrate = std::numeric_limits<double>::infinity();
  relay.resolution_ratio = 0.5;
  relay.max_framerate = 30;
  EXPECT_EQ(
      WsEnvelope(relay).to_json().dump(),
      R"({"data":{"candidate":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null},)"
      R"("isRemoteDesk":true,"maxBitrate":null,"maxFramerate":30,"receiver":null,)"
      R"("resolutionRatio":0.5,"roomId":"r","sdp":null,"sender":null,"sessionId":"s","sessionToken":"t"},)"
      R"("request_id":null,"socket_id":null,"time":null,"user_info":null,"user_token":null})");
}

TEST(RelayRead, AnswerFromDataOrPayload) {
  for (auto payload : {R"({"data":{"sessionId":"s1","sdp":{"type":"answer","sdp":"v=0"}},"x":1})",
                       R"({"sessionId":"s1","sdp":{"type":"answer","sdp":"v=0"}})"}) {
    auto relay = WebRtcSignalRelayData::from_event_payload(J(payload));
    ASSERT_TRUE(relay) << relay.error().text();
    EXPECT_EQ(relay->session_id, "s1");
    EXPECT_EQ(relay->session_token, "");
    EXPECT_TRUE(relay->is_remote_desk);
    EXPECT_EQ(relay->sdp, J(R"({"type":"answer","sdp":"v=0"})"));
    EXPECT_FALSE(relay->candidate || relay->room_id || relay->sender || relay->receiver ||
                 relay->max_bitrate || relay->max_framerate || relay->resolution_ratio);
  }
}

TEST(RelayRead, Table) {
  struct Case {
    const char* payload;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"isRemoteDesk":null})", "invalid type: null, expected a boolean"},
      {R"({"sessionId":null})", "invalid type: null, expected a string"},
      {R"({"sessionToken":null})", "invalid type: null, expected a string"},
      {R"({"roomId":null,"sdp":null,"maxBitrate":null})", nullptr},
      {R"({"maxFramerate":30})", nullptr},
      {R"({"maxFramerate":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"maxFramerate":3e1})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"maxFramerate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxFramerate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"maxBitrate":"x"})", R"(invalid type: string "x", expected f64)"},
      {R"(["s1"])", nullptr},
      {R"([])", nullptr},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12])", "invalid type: integer `1`, expected a string"},
      {R"(["","",null,null,null,true,null,null,null,null,null,12])",
       "invalid length 12, expected fewer elements in array"},
      {R"("text")", R"(invalid type: string "text", expected struct WebRtcSignalRelayData)"},
      {R"(null)", "invalid type: null, expected struct WebRtcSignalRelayData"},
  };
  for (const auto& c : cases) {
    auto relay = WebRtcSignalRelayData::from_json(J(c.payload));
    if (c.error) {
      EXPECT_EQ(error_of(relay), c.error) << c.payload;
    } else {
      EXPECT_TRUE(relay) << c.payload << ": " << relay.error().text();
    }
  }
  auto one = WebRtcSignalRelayData::from_json(J(R"(["s1"])"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->session_id, "s1");
  EXPECT_TRUE(one->is_remote_desk);
  auto number = WebRtcSignalRelayData::from_json(J(R"({"maxBitrate":2000})"));
  ASSERT_TRUE(number);
  EXPECT_EQ(number->max_bitrate, 2000.0);
}

constexpr const char* kData =
    R"({"sender":"a","receiver":"b","roomId":"r","deskUserUuid":"u","remoteDeskUserUuid":"v",)"
    R"("maxBitrate":6000,"maxFramerate":30,"resolutionRatio":1440,"audioContentHint":"music",)"
    R"("videoContentHint":"text","extra":[1]})";
constexpr const char* kGrant =
    R"({"id":"g","token":"t","socketId":"s","peerId":"p","offerer":true,"x":0})";

TEST(StartRemoteResult, ReadsNestedRecords) {
  auto payload = J(R"({"code":0,"msg":"ok","unknown":{}})");
  payload["data"] = J(kData);
  payload["session"] = J(kGrant);
  auto result = VoQuenbyStartRemoteResult::from_json(payload);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->msg, "ok");
  EXPECT_FALSE(result->message);
  ASSERT_TRUE(result->data && result->session);
  EXPECT_EQ(result->data->desk_user_uuid, "u");
  EXPECT_EQ(result->data->max_bitrate, 6000.0);
  EXPECT_EQ(result->data->max_framerate, 30u);
  EXPECT_EQ(result->data->video_content_hint, "text");
  EXPECT_EQ(result->session->id, "g");
  EXPECT_EQ(result->session->socket_id, "s");
  EXPECT_TRUE(result->session->offerer);
}

TEST(StartRemoteResult, Table) {
  auto data_without = [](const char* key) {
    auto d = J(kData);
    d.erase(key);
    nlohmann::json p = {{"code", 0}, {"data", d}};
    return p;
  };
  auto with = [](const char* key, nlohmann::json v) {
    nlohmann::json p = {{"code", 0}};
    p[key] = std::move(v);
    return p;
  };
  auto data_with = [](const char* key, nlohmann::json v) {
    auto d = J(kData);
    d[key] = std::move(v);
    return nlohmann::json{{"code", 0}, {"data", d}};
  };
  struct Case {
    nlohmann::json payload;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {J(R"({"code":0})"), nullptr},
      {J(R"({"code":-5,"data":null,"session":null})"), nullptr},
      {J(R"({"msg":"x"})"), "missing field `code`"},
      {J(R"({"code":"0"})"), R"(invalid type: string "0", expected i32)"},
      {J(R"({"code":2147483648})"), "invalid value: integer `2147483648`, expected i32"},
      {data_without("videoContentHint"), "missing field `videoContentHint`"},
      {data_with("maxFramerate", 30.0), "invalid type: floating point `30.0`, expected u32"},
      {data_with("maxFramerate", 4294967296), "invalid value: integer `4294967296`, expected u32"},
      {with("session", J(R"({"id":"g","token":"t","socketId":"s","peerId":"p","offerer":"yes"})")),
       R"(invalid type: string "yes", expected a boolean)"},
      {with("session", J(R"({"id":"g"})")), "missing field `token`"},
      {with("session", J(R"(["g","t","s","p",false])")), nullptr},
      {with("session", J(R"(["g","t","s","p"])")),
       "invalid length 4, expected struct SignalingSessionGrant with 5 elements"},
      {with("data", J(R"(["a"])")),
       "invalid length 1, expected struct VoQuenbyStartRemoteResultData with 10 elements"},
      {J(R"([0,null,null,null,null])"), nullptr},
      {J(R"([0])"), "invalid length 1, expected struct VoQuenbyStartRemoteResult with 5 elements"},
      {J(R"([0,null,null,null,null,null])"), "invalid length 6, expected fewer elements in array"},
      {J(R"(7)"), "invalid type: integer `7`, expected struct VoQuenbyStartRemoteResult"},
  };
  for (const auto& c : cases) {
    auto result = VoQuenbyStartRemoteResult::from_json(c.payload);
    if (c.error) {
      EXPECT_EQ(error_of(result), c.error) << c.payload.dump();
    } else {
      EXPECT_TRUE(result) << c.payload.dump() << ": " << result.error().text();
    }
  }
}

TEST(SessionEnded, ReadsFromDataOrPayload) {
  auto a = VoQuenbySessionEndedEvent::from_event_payload(
      J(R"({"data":{"sessionId":"s","peerId":"p","reason":"peer-disconnected","x":1}})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reason, "peer-disconnected");
  auto b = VoQuenbySessionEndedEvent::from_event_payload(J(R"(["s","p","r"])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->session_id, "s");
  EXPECT_EQ(error_of(VoQuenbySessionEndedEvent::from_event_payload(
                J(R"({"sessionId":"s","peerId":"p"})"))),
            "missing field `reason`");
  EXPECT_EQ(error_of(VoQuenbySessionEndedEvent::from_json(J(R"(["s","p"])"))),
            "invalid length 2, expected struct VoQuenbySessionEndedEvent with 3 elements");
}

}  // namespace
}  // namespace quenby_proto::signaling
