#include <gtest/gtest.h>

#include "quenby_proto/signaling.hpp"

namespace quenby_proto::signaling {
namespace {

using Credentials = ApiResponse<DeskUserCredentials>;
using IceServers = ApiResponse<IceServersResponseData>;

TEST(LoginRequest, CompactUuidFirst) {
  EXPECT_EQ((DeskUserLoginRequest{"u-1", "p\"w"}.to_text()), R"({"uuid":"u-1","password":"p\"w"})");
}

TEST(CredentialsResponse, ObjectAndArrayForms) {
  for (auto body :
       {R"({"message":"ok","data":{"password":"p","uuid":"u","x":[1,{"y":2}]},"code":0,"z":null})",
        R"([0,["u","p"],"ok"])",
        " {\"code\":-1,\"data\":{\"uuid\":\"u\",\"password\":\"p\"},\"message\":\"\"} \n\t"}) {
    auto r = Credentials::from_text(body);
    ASSERT_TRUE(r) << body << ": " << r.error().text();
    EXPECT_EQ(r->data.uuid, "u");
    EXPECT_EQ(r->data.password, "p");
  }
  EXPECT_EQ(Credentials::from_text(R"({"code":-1,"data":{"uuid":"u","password":"p"},"message":""})")
                ->code,
            -1);
}

TEST(ApiResponseErrors, Table) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"code":0,"data":null,"message":""})",
       "invalid type: null, expected struct DeskUserCredentials at line 1 column 21"},
      {R"({"code":0,"data":{"uuid":"u","password":"p"}})",
       "missing field `message` at line 1 column 45"},
      {R"({"code":200.0,"data":{},"message":""})",
       "invalid type: floating point `200.0`, expected i32 at line 1 column 13"},
      {R"({"code":"0","data":{},"message":""})",
       R"(invalid type: string "0", expected i32 at line 1 column 11)"},
      {R"({"code":2147483648,"data":{},"message":""})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"code":0,"code":1,"data":{"uuid":"u","password":"p"},"message":""})",
       "duplicate field `code` at line 1 column 16"},
      {R"({"code":0,"data":{"uuid":"u"},"message":""})",
       "missing field `password` at line 1 column 29"},
      {R"({"code":0,"data":{"uuid":"u","password":"p"},"message":""}x)",
       "trailing characters at line 1 column 59"},
      {R"([0,["u","p"]])",
       "invalid length 2, expected struct ApiResponse with 3 elements at line 1 column 13"},
      {R"([0,["u","p"],"m",4])", "trailing characters at line 1 column 18"},
      {R"([0,["u"],"m"])",
       "invalid length 1, expected struct DeskUserCredentials with 2 elements at line 1 column 8"},
      {"null", "invalid type: null, expected struct ApiResponse at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = Credentials::from_text(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.error) << c.body;
  }
}

TEST(IceServersResponse, ReadsList) {
  auto r = IceServers::from_text(
      R"({"code":0,"message":"","data":{"iceServers":[{"urls":"stun:a"},)"
      R"({"urls":["turn:b",7],"username":"u","credential":null},{"urls":null}],"expiresAt":5}})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->data.ice_servers.size(), 3u);
  EXPECT_EQ(r->data.ice_servers[0].urls, "stun:a");
  EXPECT_FALSE(r->data.ice_servers[0].username);
  EXPECT_EQ(r->data.ice_servers[1].urls, nlohmann::json::parse(R"(["turn:b",7])"));
  EXPECT_EQ(r->data.ice_servers[1].username, "u");
  EXPECT_FALSE(r->data.ice_servers[1].credential);
  EXPECT_TRUE(r->data.ice_servers[2].urls.is_null());
  EXPECT_EQ(r->data.expires_at, 5u);
  EXPECT_FALSE(r->data.refresh_after);

  auto empty = IceServers::from_text(R"({"code":0,"message":"","data":{"iceServers":[]}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.ice_servers.empty());
  EXPECT_FALSE(empty->data.expires_at || empty->data.refresh_after);
}

TEST(IceServersResponse, Errors) {
  struct Case {
    const char* data;
    const char* error;
  };
  const Case cases[] = {
      {R"({"iceServers":[],"expiresAt":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"iceServers":[],"refreshAfter":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"iceServers":[{"username":"u"}]})", "missing field `urls`"},
      {R"({"iceServers":[{"urls":"a"},{"urls":"b","username":5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"iceServers":{}})", "invalid type: map, expected a sequence"},
      {R"({})", "missing field `iceServers`"},
      {"null", "invalid type: null, expected struct IceServersResponseData"},
      {R"([[]])", "invalid length 1, expected struct IceServersResponseData with 3 elements"},
      {R"([[["a"]]])", "invalid length 1, expected struct IceServerConfig with 3 elements"},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"code":0,"message":"","data":)") + c.data + "}";
    auto r = IceServers::from_text(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().text().starts_with(std::string(c.error) + " at line 1 column "))
        << body << " -> " << r.error().text();
  }
}

}  // namespace
}  // namespace quenby_proto::signaling
