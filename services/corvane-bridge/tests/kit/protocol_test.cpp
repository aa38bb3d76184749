#include "corvane_bridge/protocol.hpp"

#include <gtest/gtest.h>

#include "base/record.hpp"

using namespace corvane_bridge::protocol;

namespace {

const base::Uuid kProtocolId = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

std::string units(std::size_t n) { return std::string(n, 'u'); }

}  // namespace

TEST(IceServerValidate, Rules) {
  const std::string count = "invalid ICE URL count";
  const std::string url = "invalid ICE URL";
  const std::string creds = "invalid ICE credentials";
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    IceServer server;
    std::string error;  // empty: passes
  };
  // "stun:" + labels of 50 characters + ":3478", exactly `n` UTF-16 units long.
  auto url_of = [](std::size_t n) {
    std::string host;
    while (host.size() + 5 + 5 < n) host += (host.empty() ? "" : ".") + std::string(50, 'a');
    host.resize(n - 10);
    if (host.back() == '.') host.back() = 'b';
    return "stun:" + host + ":3478";
  };
  const std::string host513 = url_of(513);
  const std::string host512 = url_of(512);
  const std::vector<Case> cases = {
      {"no URL", {{}, none, none}, count},
      {"five URLs",
       {{"stun:a.com", "stun:b.com", "stun:c.com", "stun:d.com", "stun:e.com"}, none, none},
       count},
      {"four URLs", {{"stun:a.com", "stun:b.com", "stun:c.com", "stun:d.com"}, none, none}, ""},
      {"stun with port", {{"stun:stun.example.com:3478"}, none, none}, ""},
      {"stun with IPv4", {{"stun:192.0.2.1:3478"}, none, none}, ""},
      {"stun with IPv6", {{"stun:[2001:db8::1]:3478"}, none, none}, ""},
      {"stun with empty username", {{"stun:stun.example.com:3478"}, std::string(), none}, creds},
      {"stun with credential", {{"stun:stun.example.com"}, none, std::string("x")}, creds},
      {"turn tcp",
       {{"turn:turn.example.com:443?transport=tcp"}, std::string("u"), std::string("p")},
       ""},
      {"turn udp",
       {{"turn:turn.example.com?transport=udp"}, std::string("u"), std::string("p")},
       ""},
      {"turns", {{"turns:turn.example.com:5349"}, units(256), units(256)}, ""},
      {"turn without credentials", {{"turn:turn.example.com"}, none, none}, creds},
      {"turn empty credential",
       {{"turn:turn.example.com"}, std::string("u"), std::string()},
       creds},
      {"turn credential of 257", {{"turn:turn.example.com"}, std::string("u"), units(257)}, creds},
      {"turn username of 257", {{"turn:turn.example.com"}, units(257), std::string("p")}, creds},
      {"turn credential of 256 astral units",
       {{"turn:turn.example.com"},
        std::string("u"),
        [] {
          std::string s;
          for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x98\x80";
          return s;
        }()},
       ""},
      {"mixed stun and turn",
       {{"stun:a.com", "turn:b.com"}, std::string("u"), std::string("p")},
       ""},
      {"upper-case scheme", {{"STUN:stun.example.com"}, none, none}, url},
      {"mixed-case scheme", {{"Turn:turn.example.com"}, std::string("u"), std::string("p")}, url},
      {"other scheme", {{"http:example.com"}, none, none}, url},
      {"other transport",
       {{"turn:turn.example.com?transport=tls"}, std::string("u"), std::string("p")},
       url},
      {"second parameter",
       {{"turn:t.example.com?transport=tcp&x=1"}, std::string("u"), std::string("p")},
       url},
      {"empty query", {{"stun:stun.example.com?"}, none, none}, url},
      {"user information", {{"stun:user@stun.example.com"}, none, none}, url},
      {"path", {{"stun:stun.example.com/x"}, none, none}, url},
      {"fragment", {{"stun:stun.example.com#x"}, none, none}, url},
      {"reverse solidus", {{"stun:stun.example.com\\x"}, none, none}, url},
      {"space", {{"stun:stun example.com"}, none, none}, url},
      {"no-break space",
       {{"stun:stun\xC2\xA0"
         "example.com"},
        none,
        none},
       url},
      {"ideographic space",
       {{"stun:stun\xE3\x80\x80"
         "example.com"},
        none,
        none},
       url},
      {"port 0", {{"stun:stun.example.com:0"}, none, none}, url},
      {"port 80", {{"stun:stun.example.com:80"}, none, none}, ""},
      {"513 units", {{host513}, none, none}, url},
      {"512 units", {{host512}, none, none}, ""},
      {"empty URL", {{""}, none, none}, url},
      {"no colon", {{"stun.example.com"}, none, none}, url},
      {"bad second URL", {{"stun:a.com", "stun:b.com/"}, none, none}, url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.server.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(IceServerValidate, UnparsableRestGivesTheParserText) {
  for (std::string_view bad :
       {"stun:[2001:db8::1", "stun:", "stun:a.com:99999", "turn:exa%mple.com"}) {
    SCOPED_TRACE(bad);
    IceServer server{{std::string(bad)}, std::nullopt, std::nullopt};
    auto r = server.validate();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text(), "invalid ICE URL");
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(IceServerRead, Keys) {
  auto read = [](std::string_view text) {
    return base::record::from_text<IceServer>(text, read_ice_server, false);
  };
  auto ok = read(R"({"urls":["turn:a.com?transport=tcp"],"username":"u","credential":"p"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->urls, std::vector<std::string>{"turn:a.com?transport=tcp"});
  EXPECT_EQ(ok->username, "u");

  auto nulls = read(R"({"urls":["stun:a.com"],"username":null,"credential":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->username);
  EXPECT_FALSE(nulls->credential);
  EXPECT_TRUE(nulls->validate());

  EXPECT_EQ(read(R"({"username":"u"})").error().text(), "missing field `urls`");
  EXPECT_EQ(read(R"({"urls":[],"urls":[]})").error().text(), "duplicate field `urls`");
  EXPECT_EQ(read(R"({"urls":[],"credentialType":"password"})").error().text(),
            "unknown field `credentialType`, expected one of `urls`, `username`, `credential`");
  EXPECT_EQ(read(R"({"urls":"stun:a.com"})").error().text(),
            "invalid type: string \"stun:a.com\", expected a sequence");
}

TEST(Candidate, JsonAndEquality) {
  Candidate full{"candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host", "0", 0, "abcd"};
  EXPECT_EQ(
      base::json::write_compact(to_json(full)),
      R"({"candidate":"candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"abcd"})");
  Candidate bare{"candidate:2", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(
      base::json::write_compact(to_json(bare)),
      R"({"candidate":"candidate:2","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null})");

  EXPECT_EQ(full, full);
  Candidate copy = full;
  copy.usernameFragment.reset();
  EXPECT_NE(copy, full);
  copy = full;
  copy.sdpMLineIndex = 1;
  EXPECT_NE(copy, full);
  copy = full;
  copy.sdpMid = "";
  EXPECT_NE(copy, full);
  Candidate bare2 = bare;
  EXPECT_EQ(bare2, bare);
}

TEST(Action, Bodies) {
  EXPECT_EQ(
      to_json(Action(Register{kProtocolId, "我的 Mac", "0123456789ABCDEF"})),
      R"({"type":"register","id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"我的 Mac","code":"0123456789ABCDEF"})");
  EXPECT_EQ(to_json(Action(CloudRegister{kProtocolId})),
            R"({"type":"register","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EXPECT_EQ(to_json(Action(Unpair{kProtocolId})),
            R"({"type":"unpair","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
}

TEST(DeviceResult, Reader) {
  auto read = [](std::string_view text) {
    return base::record::from_text<DeviceResult>(text, read_device_result, false);
  };
  struct Case {
    std::string text;
    bool ok;
    bool paired = false;
  };
  const std::string device = R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Mac"})";
  const std::vector<Case> cases = {
      {R"({"paired":true})", true, true},
      {R"({})", true, false},
      {R"( {"paired":false} )", true, false},
      {R"({"paired":true,"device":)" + device + R"(,"devices":[)" + device + "," + device + "]}",
       true, true},
      {R"({"devices":[]})", true, false},
      {R"({"paired":true,"extra":1})", false},
      {R"({"paired":null})", false},
      {R"({"device":null})", false},
      {R"({"devices":null})", false},
      {R"({"paired":"true"})", false},
      {R"({"paired":true,"paired":true})", false},
      {R"({"devices":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}]})", false},
      {R"({"devices":[{"id":"not-a-uuid","name":"Mac"}]})", false},
      {R"({"device":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Mac","x":1}})", false},
      {R"({"paired":true} x)", false},
      {R"([])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(r->is_paired(), c.paired);
    }
  }
}
