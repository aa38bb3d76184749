// The device API client against the fake service on loopback.
#include "corvane_bridge/cv_api.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "support/peers.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace cv_api_peer_test {

using namespace corvane_bridge;
using corvane_test::FakeService;
using nlohmann::json;

namespace {

const std::string kSecret(64, 'c');
const base::Uuid kId = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const std::string kPath = "/api/cli/v1/devices";

json answer(int status, std::string body,
            std::vector<std::pair<std::string, std::string>> headers = {
                {"content-type", "application/json"}}) {
  json h = json::array();
  for (auto& [k, v] : headers) h.push_back({k, v});
  return {{"status", status}, {"body", body}, {"headers", h}};
}

class CvApiPeer : public testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_.emplace(std::move(*started));
  }

  std::expected<protocol::DeviceResult, cv_api::ApiError> call(const protocol::Action& action,
                                                               cv_api::Limits limits = {}) {
    auto api = cv_api::CvApi::create(service_->origin(), kSecret, limits);
    EXPECT_TRUE(api) << api.error().text();
    return runtime_.block_on(api->request(action));
  }

  // The text of the failure, or "" on success.
  std::string outcome(const json& answers, cv_api::Limits limits = {}) {
    EXPECT_TRUE(service_->route("POST", kPath, answers));
    auto r = call(protocol::Register{kId, "Mac", "0123456789ABCDEF"}, limits);
    return r ? "" : r.error().text();
  }

  base::Runtime runtime_;
  std::optional<FakeService> service_;
};

}  // namespace

TEST_F(CvApiPeer, SendsTheExactBodyAndBearer) {
  ASSERT_TRUE(service_->route("POST", kPath, json::array({answer(200, R"({"paired":false})")})));
  auto r = call(protocol::Register{kId, "我的 Mac", "0123456789ABCDEF"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->is_paired());

  ASSERT_TRUE(service_->route("POST", kPath, json::array({answer(200, R"({"paired":true})")})));
  r = call(protocol::Unpair{kId});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_paired());

  auto seen = service_->requests();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 2u);
  for (const auto& req : *seen) {
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], kPath);
    std::map<std::string, std::string> headers;
    for (const auto& h : req["headers"])
      headers[base::text::ascii_lower(h[0].get<std::string>())] = h[1];
    EXPECT_EQ(headers["authorization"], "Bearer " + kSecret);
    EXPECT_EQ(headers["content-type"], "application/json");
  }
  EXPECT_EQ(
      (*seen)[0]["body"],
      R"({"type":"register","id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"我的 Mac","code":"0123456789ABCDEF"})");
  EXPECT_EQ((*seen)[1]["body"], R"({"type":"unpair","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
}

TEST_F(CvApiPeer, CloudEndpoint) {
  ASSERT_TRUE(service_->route("POST", "/api/bridge/v1/cloud",
                              json::array({answer(200, R"({"paired":true})")})));
  auto api = cv_api::CvApi::cloud(service_->origin() + "/", kSecret);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->endpoint(), service_->origin() + "/api/bridge/v1/cloud");
  auto r = runtime_.block_on(api->request(protocol::CloudRegister{kId}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_paired());
  auto seen = service_->requests();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0]["body"],
            R"({"type":"register","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
}

TEST_F(CvApiPeer, EveryStatusRow) {
  const std::string redirected = "CV 请求被重定向，已拒绝携带凭据跳转";
  const std::string refused = "CV 拒绝设备认证，请检查设备身份所属环境";
  const std::string missing = "CV 地址未提供设备接口";
  const std::string busy = "CV 请求过于频繁，请确认没有重复启动";
  const std::string down = "CV 服务暂时不可用";
  const std::string protocol = "CV 不接受客户端请求，请核对接口协议";
  const std::vector<std::pair<int, std::string>> rows = {
      {200, ""},         {201, ""},         {299, ""},         {300, redirected}, {301, redirected},
      {302, redirected}, {307, redirected}, {399, redirected}, {401, refused},    {403, refused},
      {404, missing},    {405, missing},    {429, busy},       {500, down},       {503, down},
      {599, down},       {400, protocol},   {402, protocol},   {406, protocol},   {422, protocol},
      {428, protocol},   {430, protocol},   {499, protocol},   {600, protocol},   {999, protocol},
  };
  for (const auto& [status, message] : rows) {
    SCOPED_TRACE(status);
    const std::string expected =
        message.empty() ? "" : message + "（HTTP " + std::to_string(status) + "）";
    EXPECT_EQ(outcome(json::array({answer(status, R"({"paired":true})")})), expected);
  }
}

TEST_F(CvApiPeer, RedirectIsNotFollowed) {
  const std::string target = service_->origin() + "/redirect-target";
  ASSERT_TRUE(service_->route("POST", "/redirect-target",
                              json::array({answer(200, R"({"paired":true})")})));
  ASSERT_TRUE(
      service_->route("GET", "/redirect-target", json::array({answer(200, R"({"paired":true})")})));
  EXPECT_EQ(outcome(json::array({answer(302, "", {{"location", target}})})),
            "CV 请求被重定向，已拒绝携带凭据跳转（HTTP 302）");
  auto seen = service_->requests();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);  // the redirect's target saw nothing
  EXPECT_EQ((*seen)[0]["path"], kPath);
}

TEST_F(CvApiPeer, ContentTypeRules) {
  const std::string not_json = "CV 返回非 JSON 内容，请检查部署访问限制";
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>
      cases = {
          {{{"content-type", "application/json"}}, ""},
          {{{"content-type", "application/json; charset=utf-8"}}, ""},
          {{{"content-type", "APPLICATION/JSON"}}, ""},
          {{{"content-type", " application/json ;x=1"}}, ""},
          {{{"content-type", "application/json\t"}}, ""},
          {{{"content-type", "text/html"}}, not_json},
          {{{"content-type", "application/problem+json"}}, not_json},
          {{{"content-type", "application/jsonx"}}, not_json},
          {{{"content-type", "application/json\xC3\xA9"}}, not_json},
          {{}, not_json},
      };
  for (const auto& [headers, expected] : cases) {
    SCOPED_TRACE(headers.empty() ? "no content type" : headers[0].second);
    EXPECT_EQ(outcome(json::array({answer(200, R"({"paired":true})", headers)})), expected);
  }
}

TEST_F(CvApiPeer, BodySizeLimitAndShape) {
  const std::string too_large = "CV 响应超过大小限制";
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    json exact = answer(200, R"({"paired":true})");
    exact["padTo"] = 1'048'576;
    exact["chunked"] = chunked;
    EXPECT_EQ(outcome(json::array({exact})), "");
    json over = exact;
    over["padTo"] = 1'048'577;
    EXPECT_EQ(outcome(json::array({over})), too_large);
  }
  const std::string bad = "CV 设备协议格式无效";
  EXPECT_EQ(outcome(json::array({answer(200, R"({"paired":true,"extra":1})")})), bad);
  EXPECT_EQ(outcome(json::array({answer(200, R"({"paired":null})")})), bad);
  EXPECT_EQ(outcome(json::array({answer(200, "")})), bad);
  EXPECT_EQ(outcome(json::array({answer(200, R"({} {})")})), bad);
  EXPECT_EQ(outcome(json::array({answer(200, "{}")})), "");
  EXPECT_EQ(outcome(json::array(
                {answer(200, R"({"devices":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}]})")})),
            bad);
}

TEST_F(CvApiPeer, TimeOutsAndUnreachable) {
  cv_api::Limits quick;
  quick.timeout = std::chrono::seconds(1);
  json late_head = answer(200, R"({"paired":true})");
  late_head["delayHead"] = 3;
  EXPECT_EQ(outcome(json::array({late_head}), quick),
            "无法连接 CV 或请求超时，请检查地址、网络和 HTTPS 证书");
  json late_body = answer(200, R"({"paired":true})");
  late_body["delayBody"] = 3;
  EXPECT_EQ(outcome(json::array({late_body}), quick), "CV 响应中断或超时");
  // Within the limit both pass.
  late_head["delayHead"] = 0.2;
  EXPECT_EQ(outcome(json::array({late_head}), quick), "");

  auto api = cv_api::CvApi::create(
      "http://127.0.0.1:" + std::to_string(corvane_test::free_port(false)), kSecret);
  ASSERT_TRUE(api);
  auto r = runtime_.block_on(api->request(protocol::Unpair{kId}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法连接 CV 或请求超时，请检查地址、网络和 HTTPS 证书");
}

// HTTPS with certificate checks: the service's self-signed certificate is trusted only through
// SSL_CERT_FILE, and must name the address the client connects to.
TEST(CvApiTls, CertificateIsVerified) {
  base::Runtime runtime;
  struct Case {
    std::string name;   // what the certificate names
    bool trusted;       // whether the client is given it as a root
    std::string error;  // "" for success
    std::string cause;  // the refused certificate's reason, kept beside the text
  };
  const std::string unreachable = "无法连接 CV 或请求超时，请检查地址、网络和 HTTPS 证书";
  const std::string refused = "TLS certificate verification failed: ";
  const std::vector<Case> cases = {
      {"127.0.0.1", true, "", ""},
      {"127.0.0.1", false, unreachable, refused + "self-signed certificate"},
      {"cv.example.com", true, unreachable, refused + "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.trusted ? " trusted" : " untrusted"));
    corvane_test::TempDir dir;
    auto service = FakeService::start_tls(dir.path(), c.name);
    ASSERT_TRUE(service) << service.error().text();
    ASSERT_TRUE(service->route("POST", kPath, json::array({answer(200, R"({"paired":true})")})));
    if (c.trusted) {
      ::setenv("SSL_CERT_FILE", service->cert().c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    auto api = cv_api::CvApi::create(service->origin(), kSecret);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(api) << api.error().text();
    EXPECT_TRUE(api->endpoint().starts_with("https://127.0.0.1:"));
    auto r = runtime.block_on(api->request(protocol::Unpair{kId}));
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    EXPECT_EQ(r ? "" : r.error().cause(), c.cause);
    auto seen = service->requests();
    ASSERT_TRUE(seen);
    // The bearer credential reaches only a verified service.
    EXPECT_EQ(seen->size(), c.error.empty() ? 1u : 0u);
  }
}

}  // namespace cv_api_peer_test
