// Two DTLS transports over an in-memory link that loses datagrams: the handshake timers resend
// flights until both sides are through; a fingerprint that does not match ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>

#include "dtls_transport.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

struct Link {
  Runtime rt{2};
  Strand strand = boost::asio::make_strand(rt.executor());
  std::shared_ptr<DtlsTransport> client, server;
  std::atomic<int> to_drop{0};
  std::atomic<int> dropped{0};
  Inbox<std::pair<DtlsState, std::string>> client_states, server_states;

  // Every other datagram is lost while to_drop lasts.
  void deliver(std::weak_ptr<DtlsTransport> to, std::span<const uint8_t> d) {
    if (to_drop > 0) {
      --to_drop;
      ++dropped;
      return;
    }
    boost::asio::post(strand, [to, bytes = std::vector<uint8_t>(d.begin(), d.end())] {
      if (auto t = to.lock()) t->handle_datagram(bytes);
    });
  }

  void make(bool matching_fingerprint) {
    auto client_cert = *Certificate::generate();
    auto server_cert = *Certificate::generate();
    DtlsConfig c, s;
    c.role = DtlsRole::Client;
    c.certificate = client_cert;
    c.remote_fingerprints = {{"sha-256", matching_fingerprint ? server_cert.sha256_fingerprint()
                                                              : client_cert.sha256_fingerprint()}};
    s.role = DtlsRole::Server;
    s.certificate = server_cert;
    s.remote_fingerprints = {{"sha-256", client_cert.sha256_fingerprint()}};
    auto on = [](Inbox<std::pair<DtlsState, std::string>>& in) {
      DtlsTransport::Callbacks cb;
      cb.on_state = [&in](DtlsState st, std::optional<base::Error> e) {
        in.push({st, e ? e->text() : ""});
      };
      return cb;
    };
    client = *DtlsTransport::create(
        strand, c, [this](auto d) { deliver(server, d); }, on(client_states));
    server = *DtlsTransport::create(
        strand, s, [this](auto d) { deliver(client, d); }, on(server_states));
  }
  void start() {
    boost::asio::post(strand, [this] {
      server->start();
      client->start();
    });
  }
  ~Link() {
    std::promise<void> done;
    boost::asio::post(strand, [&] {
      client.reset();
      server.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
};

std::optional<std::pair<DtlsState, std::string>> settled(
    Inbox<std::pair<DtlsState, std::string>>& in) {
  std::optional<std::pair<DtlsState, std::string>> last;
  in.wait_for(
      [&](const auto& s) {
        last = s;
        return s.first != DtlsState::Connecting;
      },
      60s);
  return last;
}

TEST(DtlsLink, HandshakeSurvivesLostFlights) {
  Link link;
  link.make(true);
  link.to_drop = 3;  // the first ClientHello and the next flights go missing
  link.start();
  auto c = settled(link.client_states);
  auto s = settled(link.server_states);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->first, DtlsState::Connected) << c->second;
  EXPECT_EQ(s->first, DtlsState::Connected) << s->second;
  EXPECT_EQ(link.dropped, 3);
}

// A lost first flight is resent well before OpenSSL's default second.
TEST(DtlsLink, ALostFlightIsResentWithinTheFirstSecond) {
  Link link;
  link.make(true);
  link.to_drop = 1;
  const auto began = std::chrono::steady_clock::now();
  link.start();
  auto c = settled(link.client_states);
  auto s = settled(link.server_states);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->first, DtlsState::Connected) << c->second;
  EXPECT_EQ(s->first, DtlsState::Connected) << s->second;
  EXPECT_EQ(link.dropped, 1);
  EXPECT_LT(took, 1s);
}

TEST(DtlsLink, FingerprintMismatchFailsTheClient) {
  Link link;
  link.make(false);
  link.start();
  auto c = settled(link.client_states);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, DtlsState::Failed);
  EXPECT_EQ(
      c->second,
      "dtls: the remote certificate does not match the fingerprint of the session description");
  auto s = settled(link.server_states);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, DtlsState::Failed);
}

}  // namespace
}  // namespace rtc::test
