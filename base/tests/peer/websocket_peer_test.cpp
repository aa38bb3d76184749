#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "base/tls.hpp"
#include "base/websocket.hpp"
#include "net_peer.hpp"

using namespace std::chrono_literals;
using base::Awaitable;
using base::Result;
using base::WebSocket;
using base::WebSocketOptions;

namespace {

Result<std::unique_ptr<WebSocket>> open(base::Runtime& rt, const std::string& url,
                                        WebSocketOptions opt = {}) {
  return rt.block_on(WebSocket::connect(url, std::move(opt)));
}

std::string read_text(base::Runtime& rt, WebSocket& ws) {
  auto m = rt.block_on(ws.read());
  if (!m) return "error: " + m.error().text();
  return m->data;
}

TEST(WebSocketPeer, EchoesTextAndBinaryAndSendsOnlyTheHeadersAskedFor) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  WebSocketOptions opt;
  opt.headers = {{"Authorization", "Bearer t0ken"}};
  auto ws = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"), opt);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(rt.block_on((*ws)->write_text("héllo")));
  auto m = rt.block_on((*ws)->read());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "héllo");
  std::string bin("\0\1\2\xff", 4);
  ASSERT_TRUE(rt.block_on((*ws)->write_binary(bin)));
  m = rt.block_on((*ws)->read());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, bin);

  ASSERT_TRUE(rt.block_on((*ws)->write_text("headers")));
  auto headers = nlohmann::json::parse(read_text(rt, **ws));
  EXPECT_EQ(headers["authorization"], "Bearer t0ken");
  EXPECT_FALSE(headers.contains("origin"));
  EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(server.port()));

  opt.origin = "http://127.0.0.1:9";
  auto with_origin = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"), opt);
  ASSERT_TRUE(with_origin);
  ASSERT_TRUE(rt.block_on((*with_origin)->write_text("headers")));
  EXPECT_EQ(nlohmann::json::parse(read_text(rt, **with_origin))["origin"], "http://127.0.0.1:9");

  opt.headers = {{"Bad\r\nName", "x"}};
  EXPECT_FALSE(open(rt, server.url("ws", "127.0.0.1", "/ws/echo"), opt));
}

TEST(WebSocketPeer, TlsTrustsSslCertFileAndSendsServerNameForHostNamesOnly) {
  base::Runtime rt;
  base::testing::NetServer server(rt, true);
  // Without the test certificate in the trust store the server is refused.
  auto untrusted = open(rt, server.url("wss", "localhost", "/ws/echo"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find(base::tls::kCertificateRefused), std::string::npos)
      << untrusted.error().text();

  ::setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
  struct Case {
    std::string host;
    nlohmann::json sni;
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto ws = open(rt, server.url("wss", c.host, "/ws/echo"));
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_TRUE(rt.block_on((*ws)->write_text("sni")));
    EXPECT_EQ(nlohmann::json::parse(read_text(rt, **ws)), c.sni);
    ASSERT_TRUE(rt.block_on((*ws)->write_text("over tls")));
    EXPECT_EQ(read_text(rt, **ws), "over tls");
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(WebSocketPeer, ControlFramesReachTheCallback) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  std::mutex mu;
  std::vector<std::pair<base::ControlFrame, std::string>> seen;
  WebSocketOptions opt;
  opt.on_control = [&](base::ControlFrame k, std::string_view payload) {
    std::lock_guard lk(mu);
    seen.emplace_back(k, std::string(payload));
  };
  auto ws = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"), opt);
  ASSERT_TRUE(ws);
  // The server's ping is answered by the socket and shown; our ping's pong is shown too.
  ASSERT_TRUE(rt.block_on((*ws)->write_text("ping-me")));
  ASSERT_TRUE(rt.block_on((*ws)->ping("p1")));
  ASSERT_TRUE(rt.block_on((*ws)->write_text("after")));
  EXPECT_EQ(read_text(rt, **ws), "after");
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(base::ControlFrame::ping, std::string("hi")));
  EXPECT_EQ(seen[1], std::make_pair(base::ControlFrame::pong, std::string("p1")));
}

TEST(WebSocketPeer, MessagesOverTheSizeLimitEndTheConnection) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  WebSocketOptions opt;
  opt.max_message_size = 1000;
  auto ws = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"), opt);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(rt.block_on((*ws)->write_text("big 1000")));
  EXPECT_EQ(read_text(rt, **ws).size(), 1000u);
  ASSERT_TRUE(rt.block_on((*ws)->write_text("big 1001")));
  EXPECT_EQ(read_text(rt, **ws), "error: message too big");
  EXPECT_EQ(read_text(rt, **ws), "error: message too big");
  EXPECT_FALSE(rt.block_on((*ws)->write_text("more")));
}

TEST(WebSocketPeer, LargeMessagesAndConcurrentWritersStayWhole) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  auto ws = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"));
  ASSERT_TRUE(ws);
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(rt.block_on((*ws)->write_binary(big)));
  auto m = rt.block_on((*ws)->read());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, big);

  std::vector<base::Task<void>> writers;
  for (int w = 0; w < 4; ++w)
    writers.push_back(rt.spawn([](WebSocket& s, int w) -> Awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        std::string msg =
            std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(70000, 'a' + w);
        auto r = co_await s.write_text(msg);
        if (!r) throw std::runtime_error(r.error().text());
      }
    }(**ws, w)));
  std::map<int, int> next;
  for (int n = 0; n < 80; ++n) {
    std::string got = read_text(rt, **ws);
    int w = got[0] - '0';
    auto second = got.find(':', 2);
    ASSERT_EQ(std::stoi(got.substr(2, second - 2)), next[w]++) << "writer " << w;
    EXPECT_EQ(got.substr(second + 1), std::string(70000, 'a' + w));
  }
  for (auto& t : writers) EXPECT_TRUE(t.blocking_join());
}

TEST(WebSocketPeer, AReadThatLosesARaceLosesNothing) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  auto ws = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"));
  ASSERT_TRUE(ws);
  auto got = rt.block_on([](WebSocket& s) -> Awaitable<std::vector<std::string>> {
    for (int i = 0; i < 5; ++i) (void)co_await s.write_text("big 300000");
    std::vector<std::string> out;
    while (out.size() < 5) {
      auto r = co_await base::race(s.read(), base::sleep(1ms));
      if (r.index() == 0) out.push_back(std::get<0>(r) ? std::get<0>(r)->data : "error");
    }
    co_return out;
  }(**ws));
  for (const auto& m : got) EXPECT_EQ(m, std::string(300000, 'x'));
}

TEST(WebSocketPeer, PeerCloseAndOwnCloseAreReported) {
  base::Runtime rt;
  base::testing::NetServer server(rt, false);
  std::atomic<int> close_frames{0};
  WebSocketOptions opt;
  opt.on_control = [&](base::ControlFrame k, std::string_view) {
    if (k == base::ControlFrame::close) ++close_frames;
  };
  auto ws = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"), opt);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(rt.block_on((*ws)->write_text("close-me")));
  EXPECT_EQ(read_text(rt, **ws), "error: closed by peer");
  EXPECT_EQ((*ws)->close_reason().code, 4000);
  EXPECT_EQ((*ws)->close_reason().reason, "bye");
  EXPECT_EQ(close_frames.load(), 1);

  auto own = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"));
  ASSERT_TRUE(own);
  auto closed = rt.block_on((*own)->close(1000, "done"));
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(read_text(rt, **own), "error: closed");
  EXPECT_FALSE(rt.block_on((*own)->write_text("late")));

  // The server drops TCP without a close frame.
  auto dropped = open(rt, server.url("ws", "127.0.0.1", "/ws/echo"));
  ASSERT_TRUE(dropped);
  // The write itself may lose the race: once the reader has seen EOF, Beast reports even a
  // write whose bytes already left as aborted. The read is what must tell why.
  (void)rt.block_on((*dropped)->write_text("drop"));
  EXPECT_EQ(read_text(rt, **dropped), "error: stream EOF");
}

TEST(WebSocketPeer, HandshakeAndIdleTimeOuts) {
  base::Runtime rt;
  // A listener that never accepts: TCP connects, the upgrade is never answered.
  boost::asio::ip::tcp::acceptor mute(rt.executor(),
                                      {boost::asio::ip::make_address("127.0.0.1"), 0});
  WebSocketOptions opt;
  opt.handshake_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto r = open(rt, "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/", opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  base::testing::NetServer server(rt, false);
  opt.handshake_timeout = 10s;  // the upgrades below must not time out on a busy machine
  opt.idle_timeout = 400ms;
  auto silent = open(rt, server.url("ws", "127.0.0.1", "/ws/silent"), opt);
  ASSERT_TRUE(silent);
  EXPECT_EQ(read_text(rt, **silent), "error: timed out");

  // With pings of its own the socket hears pongs and stays up.
  opt.auto_ping = true;
  opt.idle_timeout = 1s;  // pings every half second; roomy enough for a busy machine
  std::atomic<int> pongs{0};
  opt.on_control = [&](base::ControlFrame k, std::string_view) {
    if (k == base::ControlFrame::pong) ++pongs;
  };
  auto pinging = open(rt, server.url("ws", "127.0.0.1", "/ws/silent"), opt);
  ASSERT_TRUE(pinging);
  auto raced = rt.block_on(base::race((*pinging)->read(), base::sleep(2500ms)));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_GE(pongs.load(), 2);
  EXPECT_TRUE(rt.block_on((*pinging)->write_text("still here")));
}

}  // namespace
