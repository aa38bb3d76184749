#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/http.hpp"
#include "base/tls.hpp"
#include "net_peer.hpp"

using namespace std::chrono_literals;
namespace http = base::http;

namespace {

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string error;
  http::Stage stage = http::Stage::Send;
  bool timed_out = false;
};

Answer fetch(base::Runtime& rt, const http::Client& client, http::Request req,
             std::size_t limit = 1 << 20) {
  return rt.block_on(
      [](const http::Client& c, http::Request r, std::size_t lim) -> base::Awaitable<Answer> {
        Answer a;
        auto head = co_await c.send(std::move(r));
        if (!head) {
          a.error = head.error().text;
          a.stage = head.error().stage;
          a.timed_out = head.error().timed_out;
          co_return a;
        }
        a.status = head->status();
        auto body = co_await head->read_body(lim);
        if (!body) {
          a.error = body.error().text;
          a.stage = body.error().stage;
          a.timed_out = body.error().timed_out;
        } else {
          a.body = *body;
        }
        co_return a;
      }(client, std::move(req), limit));
}

TEST(HttpPeer, RedirectsComeBackAndBodiesAreCapped) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  auto client = http::Client::create({.timeout = 5s});
  ASSERT_TRUE(client);

  auto redirect = fetch(rt, *client, {.url = server.url("http", "127.0.0.1", "/http/redirect")});
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_TRUE(redirect.error.empty());

  auto echo = fetch(rt, *client,
                    {.method = "POST",
                     .url = server.url("http", "127.0.0.1", "/http/echo?a=1"),
                     .headers = {{"Authorization", "Bearer x"}},
                     .body = "payload"});
  ASSERT_EQ(echo.status, 200u) << echo.error;
  auto j = nlohmann::json::parse(echo.body);
  EXPECT_EQ(j["path"], "/http/echo?a=1");
  EXPECT_EQ(j["body"], "payload");
  EXPECT_EQ(j["headers"]["authorization"], "Bearer x");

  struct Case {
    std::string path;
    std::size_t limit;
    bool fits;
  } cases[] = {{"/http/bytes/1000", 1000, true},
               {"/http/bytes/1001", 1000, false},
               {"/http/bytes/1000?chunked=1", 1000, true},
               {"/http/bytes/5000?chunked=1", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = fetch(rt, *client, {.url = server.url("http", "127.0.0.1", c.path)}, c.limit);
    if (c.fits) {
      EXPECT_EQ(a.body.size(), c.limit) << a.error;
    } else {
      EXPECT_EQ(a.stage, http::Stage::TooLarge);
      EXPECT_EQ(a.error, "body exceeds the limit");
    }
  }
}

TEST(HttpPeer, OneDeadlineCoversTheWholeRequest) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  auto client = http::Client::create({.timeout = 400ms});
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto a = fetch(rt, *client, {.url = server.url("http", "127.0.0.1", "/http/slow?s=5")});
  EXPECT_TRUE(a.timed_out) << a.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HttpPeer, TlsTrustsSslCertFileAndSendsServerNameForHostNamesOnly) {
  base::Runtime rt;
  base::testing::NetServer server(rt, true);
  {
    auto client = http::Client::create({.timeout = 5s});
    auto refused = fetch(rt, *client, {.url = server.url("https", "localhost", "/http/echo")});
    EXPECT_NE(refused.error.find(base::tls::kCertificateRefused), std::string::npos)
        << refused.error;
  }
  ::setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
  auto client = http::Client::create({.timeout = 5s});
  ASSERT_TRUE(client);
  struct Case {
    std::string host;
    std::string sni;
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = fetch(rt, *client, {.url = server.url("https", c.host, "/http/echo")});
    ASSERT_EQ(a.status, 200u) << a.error;
    EXPECT_EQ(nlohmann::json::parse(a.body)["sni"], c.sni);
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
