// ICE servers of a session start: the reply's servers, the fallback, and TCP TURN rewriting.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime.hpp"
#include "quenby_host/peer_session.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "rtc/turn_tcp.hpp"

namespace ps = quenby_host::peer_session;
using namespace std::chrono_literals;

namespace {

ps::IceRequest reply_with(base::Result<quenby_host::http::Response> reply,
                          std::string* seen_url = nullptr, std::string* seen_token = nullptr) {
  return
      [reply, seen_url, seen_token](
          std::string url, std::string token,
          std::chrono::milliseconds) -> base::Awaitable<base::Result<quenby_host::http::Response>> {
        if (seen_url) *seen_url = url;
        if (seen_token) *seen_token = token;
        co_return reply;
      };
}

quenby_host::http::Response ok(std::string body) {
  return {.status = 200, .body = std::move(body)};
}

}  // namespace

TEST(IceServers, RequestUrlHasOneSlash) {
  EXPECT_EQ(ps::ice_servers_url("https://api.example///"),
            "https://api.example/webrtc/ice-servers");
  EXPECT_EQ(ps::ice_servers_url("http://127.0.0.1:8080/api"),
            "http://127.0.0.1:8080/api/webrtc/ice-servers");
}

TEST(IceServers, UrlsOfEachServer) {
  const auto servers = ps::ice_servers_from_body(R"({"code":0,"message":"ok","data":{"iceServers":[
      {"urls":["turn:t.example:3478",5,null,"stun:s.example:3478"],"username":"u","credential":"c"},
      {"urls":""},
      {"urls":[]}, {"urls":[1,2]}, {"urls":{"a":1}}, {"urls":null}, {"urls":true},
      {"urls":"stun:only.example"}
    ],"expiresAt":1,"refreshAfter":2}})");
  ASSERT_TRUE(servers) << servers.error().text();
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_EQ((*servers)[0].urls,
            (std::vector<std::string>{"turn:t.example:3478", "stun:s.example:3478"}));
  EXPECT_EQ((*servers)[0].username, "u");
  EXPECT_EQ((*servers)[0].credential, "c");
  EXPECT_EQ((*servers)[1].urls, std::vector<std::string>{""});
  EXPECT_EQ((*servers)[1].username, "");
  EXPECT_EQ((*servers)[2].urls, std::vector<std::string>{"stun:only.example"});
}

TEST(IceServers, FailuresFallBackToOneStunServer) {
  base::Runtime rt;
  const ps::IceSettings settings{.fetch_timeout = 4000ms,
                                 .fallback_stun_url = "stun:fallback.example:3478"};
  const std::vector<std::pair<const char*, base::Result<quenby_host::http::Response>>> cases = {
      {"401",
       quenby_host::http::Response{.status = 401,
                                   .body = R"({"code":0,"message":"","data":{"iceServers":[]}})"}},
      {"500", quenby_host::http::Response{.status = 500, .body = ""}},
      {"not json", ok("<html>")},
      {"no data", ok(R"({"code":0,"message":"ok"})")},
      {"no message", ok(R"({"code":0,"data":{"iceServers":[]}})")},
      {"transport", base::fail("connection refused")},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    const auto servers = rt.block_on(
        ps::fetch_ice_servers_or_fallback(reply_with(reply), "http://x", "t", settings));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:fallback.example:3478"});
    EXPECT_EQ(servers[0].username, "");
  }
  // A failing "code" is used all the same; an empty list stays empty.
  std::string url, token;
  auto servers = rt.block_on(ps::fetch_ice_servers_or_fallback(
      reply_with(ok(R"({"code":500,"message":"x","data":{"iceServers":[{"urls":"stun:a"}]}})"),
                 &url, &token),
      "http://api.example/", "grant-token", settings));
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(url, "http://api.example/webrtc/ice-servers");
  EXPECT_EQ(token, "grant-token");
  servers = rt.block_on(ps::fetch_ice_servers_or_fallback(
      reply_with(ok(R"({"code":0,"message":"","data":{"iceServers":[]}})")), "http://x", "t",
      settings));
  EXPECT_TRUE(servers.empty());
  // The default fallback is a public STUN server on port 3478.
  const auto fallback = ps::fallback_ice_servers();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(fallback[0].urls[0].starts_with("stun:"));
  EXPECT_TRUE(fallback[0].urls[0].ends_with(":3478"));
}

TEST(IceServers, TcpTurnUrlsGetLocalRelays) {
  base::Runtime rt;
  // A listening TCP socket stands for the TURN server; the relays connect only on first use.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(acceptor.local_endpoint().port());
  std::vector<rtc::IceServer> servers = {
      {.urls = {"stun:127.0.0.1:3478", "turn:127.0.0.1:" + port + "?transport=tcp",
                "turn:127.0.0.1:3478?transport=udp"},
       .username = "user",
       .credential = "pass"},
      {.urls = {"turn:127.0.0.1:" + port + "?transport=tcp"}, .username = "", .credential = ""},
  };
  auto prepared =
      rt.block_on(ps::prepare_rtc_ice_servers(servers, ps::RelaySettings{.allow_loopback = true}));
  ASSERT_EQ(prepared.bridges.size(), 2u);
  ASSERT_EQ(prepared.servers.size(), 2u);
  const auto& urls = prepared.servers[0].urls;
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], servers[0].urls[0]);
  EXPECT_EQ(urls[2], servers[0].urls[2]);
  EXPECT_TRUE(urls[1].starts_with("turn:127.0.0.1:"));
  EXPECT_NE(urls[1], servers[0].urls[1]);
  EXPECT_NE(urls[1], prepared.servers[1].urls[0]);
  EXPECT_EQ(prepared.servers[0].username, "user");
  EXPECT_EQ(prepared.servers[0].credential, "pass");
  rt.block_on([](ps::PreparedIceServers p) -> base::Awaitable<void> {
    p.bridges.clear();
    co_return;
  }(std::move(prepared)));
}

TEST(IceServers, TcpTurnRelaysAreLimited) {
  // The service's list decides how many relays a session would start, each with sockets of its
  // own: a list of thousands took every descriptor the host had. Past the limit TCP TURN URLs
  // are left out, other URLs stay, and a server left without URLs goes.
  base::Runtime rt;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto tcp =
      "turn:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "?transport=tcp";
  std::vector<rtc::IceServer> servers;
  for (int i = 0; i < 40; ++i)
    servers.push_back({.urls = {tcp, tcp, "stun:127.0.0.1:" + std::to_string(3000 + i)},
                       .username = "u",
                       .credential = "c"});
  servers.push_back({.urls = {tcp}, .username = "u", .credential = "c"});
  auto prepared =
      rt.block_on(ps::prepare_rtc_ice_servers(servers, ps::RelaySettings{.allow_loopback = true}));
  EXPECT_EQ(prepared.bridges.size(), ps::kMaxTurnTcpRelays);
  ASSERT_EQ(prepared.servers.size(), 40u);
  std::size_t relayed = 0, stun = 0;
  for (const auto& s : prepared.servers)
    for (const auto& url : s.urls) {
      EXPECT_EQ(url.find("transport=tcp"), std::string::npos) << url;
      (url.starts_with("stun:") ? stun : relayed) += 1;
    }
  EXPECT_EQ(relayed, ps::kMaxTurnTcpRelays);
  EXPECT_EQ(stun, 40u);
  rt.block_on([](ps::PreparedIceServers p) -> base::Awaitable<void> {
    p.bridges.clear();
    co_return;
  }(std::move(prepared)));
}

TEST(IceServers, UnusableTcpTurnUrlStaysAndWarnsOnce) {
  base::Runtime rt;
  rtc::turn_tcp::TURN_TCP_WARNED.store(false);
  // Loopback servers are refused unless allowed: the URL is kept as written.
  const std::vector<rtc::IceServer> servers = {
      {.urls = {"turn:127.0.0.1:3478?transport=tcp", "turn:[::1]:3478?transport=tcp"},
       .username = "",
       .credential = ""}};
  auto prepared = rt.block_on(ps::prepare_rtc_ice_servers(servers));
  EXPECT_TRUE(prepared.bridges.empty());
  EXPECT_EQ(prepared.servers[0].urls, servers[0].urls);
  EXPECT_TRUE(rtc::turn_tcp::TURN_TCP_WARNED.load());
}

// The configured fallback is the one a session start falls back to; the rest stays as given.
TEST(IceServers, FallbackComesFromTheConfiguration) {
  quenby_host::config::HostConfig config;
  EXPECT_EQ(ps::ice_settings_for({}, config).fallback_stun_url,
            ps::IceSettings{}.fallback_stun_url);
  config.signaling.fallback_stun_url = "stun:127.0.0.1:3478";
  const auto settings = ps::ice_settings_for({.fetch_timeout = 1500ms}, config);
  EXPECT_EQ(settings.fetch_timeout, 1500ms);
  base::Runtime rt;
  const auto servers = rt.block_on(ps::fetch_ice_servers_or_fallback(
      reply_with(base::fail("connection refused")), "http://x", "t", settings));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
}

// Names are looked up before the stack sees them: STUN and TURN URLs get the address, a TLS
// TURN URL keeps its name for the certificate check, and what does not resolve is left out
// (a server left without URLs with it).
TEST(IceServers, NamesAreLookedUpBeforeTheStackSeesThem) {
  base::Runtime rt;
  const std::vector<rtc::IceServer> servers = {
      {.urls = {"stun:localhost:3478", "stun:127.0.0.1:19302", "stun:[::1]:3478",
                "turn:localhost?transport=udp", "turns:localhost:5349?transport=tcp",
                "stun:no-such-host.invalid:3478"},
       .username = "u",
       .credential = "c"},
      {.urls = {"turn:no-such-host.invalid:3478"}, .username = "", .credential = ""},
  };
  const auto resolved = rt.block_on(ps::resolve_ice_server_names(servers, 1500ms));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].urls,
            (std::vector<std::string>{"stun:127.0.0.1:3478", "stun:127.0.0.1:19302",
                                      "stun:[::1]:3478", "turn:127.0.0.1?transport=udp",
                                      "turns:localhost:5349?transport=tcp"}));
  EXPECT_EQ(resolved[0].username, "u");
  EXPECT_EQ(resolved[0].credential, "c");
}
