#include "quenby_proto/window.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace quenby_proto::window {
namespace {

std::string token_of(std::string_view json) {
  return "qnwin:" + base::base64::encode_url_unpadded(json);
}

TEST(WindowSource, SortedKeysAndEmptyTexts) {
  RemoteWindowSource bare{"window:5:0", "Notes",      std::nullopt, std::nullopt,
                          "",           std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(bare.to_json().dump(),
            R"({"appIcon":"","appName":"","id":"window:5:0","name":"Notes","thumbnail":""})");
  RemoteWindowSource full{"screen:0:0",
                          "Display",
                          "Finder",
                          "data:x",
                          "icon",
                          "qnwin:abc",
                          WindowBounds{-10, 20, 1920, 1080},
                          "screen"};
  EXPECT_EQ(
      full.to_json().dump(),
      R"({"appIcon":"icon","appName":"Finder","bounds":{"height":1080,"width":1920,"x":-10,"y":20},)"
      R"("boundsSource":"screen","id":"screen:0:0","name":"Display","resumeToken":"qnwin:abc","thumbnail":"data:x"})");
}

TEST(CliAppWindow, PrettyInDeclarationOrder) {
  CliAppWindowRecord with_bounds{"window:7:0", 7,       412,
                                 "Safari",     "Start", WindowBounds{0, -5, 800, 600}};
  EXPECT_EQ(with_bounds.to_text(),
            "{\n"
            "  \"id\": \"window:7:0\",\n"
            "  \"hwnd\": 7,\n"
            "  \"pid\": 412,\n"
            "  \"app_name\": \"Safari\",\n"
            "  \"title\": \"Start\",\n"
            "  \"bounds\": {\n"
            "    \"x\": 0,\n"
            "    \"y\": -5,\n"
            "    \"width\": 800,\n"
            "    \"height\": 600\n"
            "  }\n"
            "}");
  CliAppWindowRecord no_pid{"window:8:0", 8, std::nullopt, "", "T", std::nullopt};
  std::vector<CliAppWindowRecord> list{no_pid};
  EXPECT_EQ(write_cli_app_window_records(list),
            "[\n"
            "  {\n"
            "    \"id\": \"window:8:0\",\n"
            "    \"hwnd\": 8,\n"
            "    \"pid\": null,\n"
            "    \"app_name\": \"\",\n"
            "    \"title\": \"T\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_cli_app_window_records({}), "[]");
}

TEST(ResumeToken, EncodeIsCompactBase64url) {
  WindowResumeTokenPayload p{"window", "window:5:0", "Ti?>", std::nullopt, "Safari", 412};
  EXPECT_EQ(
      p.encode(),
      token_of(
          R"({"kind":"window","id":"window:5:0","title":"Ti?>","executableName":"Safari","pid":412})"));
  EXPECT_EQ(p.encode().find_first_of("=+/"), std::string::npos);
}

TEST(ResumeToken, RoundTrip) {
  const WindowResumeTokenPayload payloads[] = {
      {"screen", "screen:0:0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"window", "window:5:0", "标题 \"x\"", "App", "app-bin", 0},
      {"window", "", "", "", "", 4294967295u},
  };
  for (const auto& p : payloads) {
    auto back = WindowResumeTokenPayload::decode(p.encode());
    ASSERT_TRUE(back) << p.encode();
    EXPECT_EQ(*back, p);
  }
}

TEST(ResumeToken, DecodeTable) {
  struct Case {
    std::string token;
    bool reads;
  };
  const std::string good = token_of(R"({"kind":"window","id":"w"})");
  const Case cases[] = {
      {good, true},
      {"qnwin:", false},
      {"QNWIN:" + good.substr(6), false},
      {" " + good, false},
      {good + " ", false},
      {"qnwin:" + base::base64::encode_url(R"({"kind":"window","id":"w"})"), false},  // padded
      {token_of(R"({"kind":"window"})"), false},
      {token_of(R"({"id":"w"})"), false},
      {token_of(R"({"kind":"window","id":"w","extra":[1]})"), true},
      {token_of(R"( {"kind":"window","id":"w","title":null,"pid":null} )"), true},
      {token_of(R"({"kind":"window","id":"w","id":"v"})"), false},
      {token_of(R"({"kind":"window","id":"w","pid":-1})"), false},
      {token_of(R"({"kind":"window","id":"w","pid":4294967296})"), false},
      {token_of(R"({"kind":"window","id":"w","pid":1.0})"), false},
      {token_of(R"({"kind":"window","id":"w"}x)"), false},
      {token_of(R"(["window","w",null,null,null,7])"), true},
      {token_of(R"(["window","w",null,null,null])"), false},
      {token_of(R"(["window","w",null,null,null,7,8])"), false},
      {token_of(R"("window")"), false},
      {token_of("{\"kind\":\"window\",\"id\":\"\xff\"}"), false},
      {"qnwin:eyJ", false},   // a last group of one character
      {"qnwin:eyK9", false},  // bad JSON
      {"qnwin:e30*", false},  // outside the alphabet
      {"qnwin:e31", false},   // unused bits set
  };
  for (const auto& c : cases)
    EXPECT_EQ(WindowResumeTokenPayload::decode(c.token).has_value(), c.reads) << c.token;

  auto extra = WindowResumeTokenPayload::decode(token_of(R"(["window","w",null,"A",null,7])"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->app_name, "A");
  EXPECT_EQ(extra->pid, 7u);
  EXPECT_FALSE(extra->title);
}

}  // namespace
}  // namespace quenby_proto::window
