#include "quenby_proto/datachannel.hpp"

#include <gtest/gtest.h>

namespace quenby_proto::datachannel {
namespace {

nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }
std::string error_of(const auto& result) { return result ? "<read>" : result.error().text(); }

TEST(Packet, WritesCompactInOrder) {
  EXPECT_EQ(
      MessageChannelPacket("remoteInputResult", std::nullopt, RemoteInputResultData{}).to_text(),
      R"({"msgType":"remoteInputResult","data":{"inputBlocked":false}})");
  EXPECT_EQ(
      MessageChannelPacket("remoteInputResult", "r-1", RemoteInputResultData{"denied", true})
          .to_text(),
      R"({"msgType":"remoteInputResult","requestId":"r-1","data":{"error":"denied","inputBlocked":true}})");
  // A ready value comes out with its keys sorted at every depth.
  nlohmann::json ready = {{"z", 1}, {"b", {{"y", 2}, {"a", "文"}}}, {"B", nullptr}};
  EXPECT_EQ(
      MessageChannelPacket("remoteClipboardError", "7", ready).to_text(),
      R"({"msgType":"remoteClipboardError","requestId":"7","data":{"B":null,"b":{"a":"文","y":2},"z":1}})");
}

TEST(Packet, ReadsAndRewrites) {
  auto p = MessageChannelPacket::from_text(
      R"( {"data":{"b":1,"a":{"d":1,"c":2},"b":3},"msgType":"x","extra":[],"extra":0} )");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->msg_type, "x");
  EXPECT_FALSE(p->request_id);
  EXPECT_EQ(p->to_text(), R"({"msgType":"x","data":{"a":{"c":2,"d":1},"b":3}})");

  auto no_data =
      MessageChannelPacket::from_text(R"({"msgType":"requestKeyframe","requestId":null})");
  ASSERT_TRUE(no_data);
  EXPECT_TRUE(no_data->data.is_null());
  EXPECT_EQ(no_data->to_text(), R"({"msgType":"requestKeyframe","data":null})");

  auto positional = MessageChannelPacket::from_text(R"(["m","r"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->request_id, "r");
  EXPECT_EQ(positional->to_text(), R"({"msgType":"m","requestId":"r","data":null})");
}

TEST(Packet, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"data":1})", "missing field `msgType` at line 1 column 10"},
      {R"({"msgType":"a","msgType":"b"})", "duplicate field `msgType` at line 1 column 24"},
      {R"({"msgType":"a","data":1,"data":2})", "duplicate field `data` at line 1 column 30"},
      {R"({"msgType":"a","requestId":5})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"msgType":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"(["a"])",
       "invalid length 1, expected struct MessageChannelPacket with 3 elements at line 1 column 5"},
      {R"(["a",null,{},4])", "trailing characters at line 1 column 14"},
      {R"("a")",
       R"(invalid type: string "a", expected struct MessageChannelPacket at line 1 column 3)"},
      {R"({"msgType":"a"} {})", "trailing characters at line 1 column 17"},
      {R"({"msgType":"a",})", "trailing comma at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = MessageChannelPacket::from_text(c.text);
    EXPECT_EQ(error_of(r), c.error) << c.text;
  }
}

TEST(OutgoingPayloads, SortedKeysAndOmissions) {
  EXPECT_EQ((RemoteTextSyncData{7, "x", true, false, false}.to_json().dump()),
            R"({"appendOnly":false,"isMultiLine":false,"isPassword":true,"seq":7,"text":"x"})");
  EXPECT_EQ(RemoteClipboardSyncData{"c"}.to_json().dump(), R"({"text":"c"})");
  EXPECT_EQ((RemoteControllerStateResultData{true, "macos", "0.4.9"}.to_json().dump()),
            R"({"hostPlatform":"macos","hostVersion":"0.4.9","supported":true})");
  EXPECT_EQ(RemoteControllerStateResultData{}.to_json().dump(), R"({"supported":false})");
  EXPECT_EQ(RemoteWindowSelectedData{}.to_json().dump(), "{}");
  RemoteWindowSelectedData selected{true, "window:5:0", "N", "qnwin:x", "s", "macos", "1", "e"};
  EXPECT_EQ(selected.to_json().dump(),
            R"({"error":"e","hostPlatform":"macos","hostVersion":"1","id":"window:5:0",)"
            R"("imagePasteSession":"s","name":"N","pinned":true,"resumeToken":"qnwin:x"})");
  RemoteWindowsResultData done{std::nullopt, true, std::nullopt};
  EXPECT_EQ(done.to_json().dump(), R"({"done":true})");
  window::RemoteWindowSource source{"window:1:0", "T",          std::nullopt, std::nullopt,
                                    "",           std::nullopt, std::nullopt, std::nullopt};
  RemoteWindowsResultData entry{source, std::nullopt, "x"};
  EXPECT_EQ(MessageChannelPacket("remoteWindowsResult", "q", entry).to_text(),
            R"({"msgType":"remoteWindowsResult","requestId":"q","data":{"error":"x","source":)"
            R"({"appIcon":"","appName":"","id":"window:1:0","name":"T","thumbnail":""}}})");
}

TEST(BehaviorType, Table) {
  struct Case {
    const char* value;
    const char* type;
  };
  const Case cases[] = {
      {"0", "mouseMove"},
      {"3", "pressButtonRight"},
      {"19", "keyboardReplace"},
      {"20", "unknown"},
      {"-1", "unknown"},
      {"2.0", "unknown"},
      {"1e0", "unknown"},
      {"18446744073709551615", "unknown"},
      {R"("leftClick")", "leftClick"},
      {R"("jump")", "jump"},
      {"null", ""},
      {"true", ""},
      {"[0]", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deserialize_behavior_type(J(c.value)), c.type) << c.value;
    EXPECT_EQ(deserialize_behavior_type(base::json::Value::from_json(J(c.value))), c.type)
        << c.value;
  }
}

TEST(IdAsString, Table) {
  struct Case {
    const char* value;
    const char* id;
  };
  const Case cases[] = {
      {"42", "42"},        {"-7", "-7"},
      {"1.5", "1.5"},      {"2.0", "2.0"},
      {R"("a-1")", "a-1"}, {"null", ""},
      {"false", ""},       {"[]", ""},
      {"{}", ""},          {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deserialize_id_as_string(J(c.value)), c.id) << c.value;
    EXPECT_EQ(deserialize_id_as_string(base::json::Value::from_json(J(c.value))), c.id) << c.value;
  }
}

TEST(Behavior, ReadsFields) {
  auto b = RemoteBehaviorData::from_json(J(
      R"({"type":14,"x":500,"y":0.25,"key":["a",1,null],"text":"hi","amount":-3,"enter":true,"syncSeq":18446744073709551615,"extra":1})"));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->type, "keyboardType");
  EXPECT_EQ(b->x, 500.0);
  EXPECT_EQ(b->y, 0.25);
  EXPECT_FALSE(b->dx);
  ASSERT_TRUE(b->key);
  EXPECT_EQ(b->key->size(), 3u);
  EXPECT_EQ(b->amount, -3);
  EXPECT_EQ(b->sync_seq, 18446744073709551615ull);
  auto empty = RemoteBehaviorData::from_json(J("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, "");
  auto positional = RemoteBehaviorData::from_json(J(R"(["leftClick",1,2])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->type, "leftClick");
  EXPECT_EQ(positional->y, 2.0);
}

TEST(IncomingPayloads, Errors) {
  struct Case {
    const char* msg_type;
    const char* data;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"voQuenbyBehavior", R"({"amount":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {"voQuenbyBehavior", R"({"amount":3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
      {"voQuenbyBehavior", R"({"x":"1"})", R"(invalid type: string "1", expected f64)"},
      {"voQuenbyBehavior", R"({"key":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {"voQuenbyBehavior", R"({"syncSeq":-1})", "invalid value: integer `-1`, expected u64"},
      {"voQuenbyBehavior", R"({"type":null,"x":null,"key":null})", nullptr},
      {"voQuenbyBehavior", R"([1,2,3,4,5,null,null,null,null,null,11])",
       "invalid length 11, expected fewer elements in array"},
      {"voQuenbyBehavior", "null", "invalid type: null, expected struct RemoteBehaviorData"},
      {"voQuenbyBehavior", "5", "invalid type: integer `5`, expected struct RemoteBehaviorData"},
      {"remoteWindowsRequest", R"({"previews":null})", nullptr},
      {"remoteWindowsRequest", R"({"previews":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"remoteWindowsRequest", R"([true,false])",
       "invalid length 2, expected fewer elements in array"},
      {"remoteWindowsRequest", "null",
       "invalid type: null, expected struct RemoteWindowsRequestData"},
      {"remoteWindowSelect", R"({"pin":null})", "invalid type: null, expected a boolean"},
      {"remoteWindowSelect", R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {"remoteWindowSelect", R"([true,"window:5:0"])", nullptr},
      {"remoteControllerState", R"({"visible":true})", nullptr},
      {"remoteControllerState", R"({"video":null})", "invalid type: null, expected a boolean"},
      {"remoteControllerState", R"([true,true,true])",
       "invalid length 3, expected fewer elements in array"},
      {"remoteImagePaste", R"({"sessionId":"s","id":42})", nullptr},
      {"remoteImagePaste", R"({"sessionId":"s","id":null})", nullptr},
      {"remoteImagePaste", R"({"sessionId":"s"})", "missing field `id`"},
      {"remoteImagePaste", R"({})", "missing field `sessionId`"},
      {"remoteImagePaste", R"({"sessionId":null,"id":1})", "invalid type: null, expected a string"},
      {"remoteImagePaste", R"(["s"])",
       "invalid length 1, expected struct RemoteImagePasteRequestData with 2 elements"},
      {"remoteImagePaste", R"(["s",1,2])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto data = J(c.data);
    std::string_view t = c.msg_type;
    std::string err =
        t == "voQuenbyBehavior"        ? error_of(RemoteBehaviorData::from_json(data))
        : t == "remoteWindowsRequest"  ? error_of(RemoteWindowsRequestData::from_json(data))
        : t == "remoteWindowSelect"    ? error_of(RemoteWindowSelectRequestData::from_json(data))
        : t == "remoteControllerState" ? error_of(RemoteControllerStateData::from_json(data))
                                       : error_of(RemoteImagePasteRequestData::from_json(data));
    EXPECT_EQ(err, c.error ? c.error : "<read>") << c.msg_type << " " << c.data;
  }
  auto paste = RemoteImagePasteRequestData::from_json(J(R"({"sessionId":"s","id":42})"));
  EXPECT_EQ(paste->id, "42");
  auto select = RemoteWindowSelectRequestData::from_json(J(R"([true,"window:5:0",null,"m"])"));
  ASSERT_TRUE(select);
  EXPECT_TRUE(select->pin);
  EXPECT_EQ(select->id, "window:5:0");
  EXPECT_EQ(select->mode, "m");
}

TEST(PinCheck, Table) {
  auto request = [](std::optional<std::string> id) {
    RemoteWindowSelectRequestData r;
    r.pin = true;
    r.id = std::move(id);
    return r;
  };
  const std::pair<std::optional<std::string>, bool> ids[] = {
      {"window:5:0", true},
      {"window:+5:0", true},
      {"window:007:0", true},
      {"window:18446744073709551615:0", true},
      {"window:18446744073709551616:0", false},
      {"window:0:0", false},
      {"window:000:0", false},
      {"window::0", false},
      {"window:-5:0", false},
      {"window:+:0", false},
      {"window:++5:0", false},
      {"window:5:1", false},
      {"screen:5:0", false},
      {"window:5:00", false},
      {"window: 5:0", false},
      {"Window:5:0", false},
      {"window:5", false},
      {"window:5:0 ", false},
      {std::nullopt, false},
      {"", false},
  };
  for (const auto& [id, passes] : ids) {
    auto r = request(id).validate_pin();
    EXPECT_EQ(r.has_value(), passes) << id.value_or("<none>");
    if (!r) {
      EXPECT_EQ(r.error().text(), "固定窗口请求必须只指定窗口 ID");
    }
  }
  for (auto field : {&RemoteWindowSelectRequestData::resume_token,
                     &RemoteWindowSelectRequestData::mode, &RemoteWindowSelectRequestData::app}) {
    auto r = request("window:5:0");
    r.*field = "";
    EXPECT_FALSE(r.validate_pin());
  }
  RemoteWindowSelectRequestData unpinned;
  unpinned.mode = "screen";
  EXPECT_TRUE(unpinned.validate_pin());
  // An unreadable select falls back to the default, which passes.
  EXPECT_FALSE(RemoteWindowSelectRequestData::from_json(J(R"({"pin":null})")));
  EXPECT_TRUE(RemoteWindowSelectRequestData{}.validate_pin());
}

}  // namespace
}  // namespace quenby_proto::datachannel
