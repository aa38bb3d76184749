#include "quenby_proto/identity.hpp"

#include <gtest/gtest.h>

namespace quenby_proto::identity {
namespace {

using namespace std::chrono;

TEST(ConnectionRecord, WritesPrettyInOrder) {
  ConnectionRecord r{"i-1_alice",
                     "dev",
                     "p\"w",
                     "https://x/#/remote?connect=1&device=dev&password=pw",
                     "https://x/#/remote?connect=1&device=dev&password=pw&mode=screen",
                     "2026-12-14T15:04:05.123+00:00"};
  EXPECT_EQ(
      r.to_text(),
      "{\n"
      "  \"instanceId\": \"i-1_alice\",\n"
      "  \"device\": \"dev\",\n"
      "  \"password\": \"p\\\"w\",\n"
      "  \"url\": \"https://x/#/remote?connect=1&device=dev&password=pw\",\n"
      "  \"screenUrl\": \"https://x/#/remote?connect=1&device=dev&password=pw&mode=screen\",\n"
      "  \"updatedAt\": \"2026-12-14T15:04:05.123+00:00\"\n"
      "}");
  auto back = ConnectionRecord::from_text(r.to_text());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);

  r.screen_url.reset();
  r.instance_id = "主机\x01";
  EXPECT_EQ(r.to_text(),
            "{\n"
            "  \"instanceId\": \"主机\\u0001\",\n"
            "  \"device\": \"dev\",\n"
            "  \"password\": \"p\\\"w\",\n"
            "  \"url\": \"https://x/#/remote?connect=1&device=dev&password=pw\",\n"
            "  \"updatedAt\": \"2026-12-14T15:04:05.123+00:00\"\n"
            "}");
}

TEST(ConnectionRecord, Reading) {
  constexpr const char* kFull =
      R"({"instanceId":"i","device":"d","password":"p","url":"u","screenUrl":null,"updatedAt":"t","extra":1})";
  auto r = ConnectionRecord::from_text(kFull);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->screen_url);
  EXPECT_EQ(r->updated_at, "t");
  auto arr = ConnectionRecord::from_text(R"(["i","d","p","u","s","t"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->screen_url, "s");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"instanceId":"i","device":"d","password":"p","url":"u"})",
       "missing field `updatedAt` at line 1 column 56"},
      {R"({"instanceId":"i","instanceId":"j"})",
       "duplicate field `instanceId` at line 1 column 30"},
      {R"({"instanceId":1})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"(["i","d","p","u","t"])",
       "invalid length 5, expected struct ConnectionRecord with 6 elements at line 1 column 21"},
      {R"(["i","d","p","u"])",
       "invalid length 4, expected struct ConnectionRecord with 6 elements at line 1 column 17"},
      {"true", "invalid type: boolean `true`, expected struct ConnectionRecord at line 1 column 4"},
      {R"({"instanceId":"i"} x)", "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto res = ConnectionRecord::from_text(c.text);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().text(), c.error) << c.text;
  }
}

TEST(ConnectionRecord, UpdatedAtFraction) {
  auto at = [](std::int64_t nanos) {
    return ConnectionRecord::updated_at_text(system_clock::time_point(
        duration_cast<system_clock::duration>(sys_days(year{2026} / 12 / 14).time_since_epoch() +
                                              hours(15) + minutes(4) + seconds(5) +
                                              nanoseconds(nanos))));
  };
  EXPECT_EQ(at(0), "2026-12-14T15:04:05+00:00");
  EXPECT_EQ(at(123000000), "2026-12-14T15:04:05.123+00:00");
  EXPECT_EQ(at(123456000), "2026-12-14T15:04:05.123456+00:00");
  EXPECT_EQ(at(123456789), "2026-12-14T15:04:05.123456789+00:00");
  EXPECT_EQ(at(1000), "2026-12-14T15:04:05.000001+00:00");
}

TEST(CredentialState, WritesAndReads) {
  HostCredentialState s{"u", "p", ""};
  EXPECT_EQ(s.to_text(),
            "{\n  \"deskUserUuid\": \"u\",\n  \"deskUserPassword\": \"p\",\n  "
            "\"deskUserInstanceId\": \"\"\n}");
  auto missing = HostCredentialState::from_text(R"({"deskUserPassword":"p","deskUserUuid":"u"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, s);
  auto short_array = HostCredentialState::from_text(R"(["u","p"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(*short_array, s);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"deskUserUuid":"u","deskUserPassword":"p","deskUserInstanceId":null})",
       "invalid type: null, expected a string at line 1 column 68"},
      {R"({"deskUserUuid":"u"})", "missing field `deskUserPassword` at line 1 column 20"},
      {R"({"deskUserUuid":"u","deskUserUuid":"v"})",
       "duplicate field `deskUserUuid` at line 1 column 34"},
      {R"(["u"])",
       "invalid length 1, expected struct HostCredentialState with 3 elements at line 1 column 5"},
      {R"("u")",
       R"(invalid type: string "u", expected struct HostCredentialState at line 1 column 3)"},
  };
  for (const auto& c : cases) {
    auto res = HostCredentialState::from_text(c.text);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().text(), c.error) << c.text;
  }
}

TEST(ResetRule, Table) {
  struct Case {
    const char* saved;
    const char* current;
    bool reset;
  };
  const Case cases[] = {
      {"i-1", "", false},
      {"i-1", " \t\u3000", false},
      {"", "   ", false},
      {" i-1 ", "i-1\n", false},
      {"", "i-1", true},
      {"I-1", "i-1", true},
      {"i-1_alice", "i-1_bob", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_reset_cached_credentials(c.saved, c.current), c.reset)
        << c.saved << "|" << c.current;
  }
}

TEST(UserSegment, Table) {
  std::string seventy(70, 'a');
  struct Case {
    std::string raw;
    std::string segment;
  };
  const Case cases[] = {
      {"DOMAIN\\user1", "user1"},
      {"/Users/user1/", ""},
      {" Build Agent ", "Build_Agent"},
      {"__x__", "x"},
      {"é-user", "user"},
      {"用户", ""},
      {seventy, std::string(64, 'a')},
      {std::string(63, 'b') + "-cdef", std::string(63, 'b')},
      {"a b\tc", "a_b_c"},
      {"  ", ""},
      {"x/ y.z ", "y.z"},
      {"a\xff"
       "b",
       "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_host_user_segment(c.raw), c.segment) << c.raw;
}

TEST(HostIdentity, Compose) {
  EXPECT_EQ(compose_host_identity(" \t", "alice"), "");
  EXPECT_EQ(compose_host_identity(" i-1 ", "用户"), "i-1");
  EXPECT_EQ(compose_host_identity("i-1", std::nullopt), "i-1");
  EXPECT_EQ(compose_host_identity("i-1", "DOMAIN\\alice"), "i-1_alice");
  EXPECT_EQ(compose_personal_host_identity("alice"), "personal_alice");
  EXPECT_EQ(compose_personal_host_identity("..."), "");
  EXPECT_EQ(compose_personal_host_identity(std::nullopt), "");
  EXPECT_EQ(resolve_host_identity(true, true, "i-1", "alice"), "personal_alice");
  EXPECT_EQ(resolve_host_identity(false, true, "i-1", "alice"), "i-1_alice");
  EXPECT_EQ(resolve_host_identity(false, false, "i-1", "alice"), "");
  EXPECT_EQ(resolve_host_identity(true, false, "i-1", std::nullopt), "");
}

TEST(CliUsername, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {".alice", false},
      {"_alice", false},
      {"-alice", false},
      {"al ice", false},
      {"alicé", false},
      {" alice", false},
      {"alice ", false},
      {"a.l-i_c3", true},
      {"7", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_cli_username(c.name), c.valid) << c.name;
}

TEST(InviteUrl, Table) {
  struct Case {
    const char* base;
    const char* device;
    const char* password;
    StreamTarget target;
    const char* url;
  };
  const Case cases[] = {
      {"https://p.example//", "d", "p", StreamTarget::none(),
       "https://p.example/#/remote?connect=1&device=d&password=p"},
      {"https://p.example", " d 1\n", "p", StreamTarget::screen(),
       "https://p.example/#/remote?connect=1&device=d%201&password=p&mode=screen"},
      {"https://p.example", "d", "p", StreamTarget::application(" My App "),
       "https://p.example/#/remote?connect=1&device=d&password=p&mode=app&app=My%20App"},
      {"https://p.example", "d", "a/b+c", StreamTarget::application("~.x"),
       "https://p.example/#/remote?connect=1&device=d&password=a%2Fb%2Bc&mode=app&app=~.x"},
      {"https://p.example", "", "p", StreamTarget::none(),
       "https://p.example/#/remote?connect=1&device=&password=p"},
      {" https://p.example/path/", "设备", "p", StreamTarget::none(),
       " https://p.example/path/#/remote?connect=1&device=%E8%AE%BE%E5%A4%87&password=p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_invite_url_with_target(c.base, c.device, c.password, c.target), c.url);
  }
  EXPECT_EQ(build_invite_url("https://p.example/", "d", "p"),
            "https://p.example/#/remote?connect=1&device=d&password=p");
}

}  // namespace
}  // namespace quenby_proto::identity
