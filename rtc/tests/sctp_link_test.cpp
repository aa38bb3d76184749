// Two SCTP associations over an in-memory link that loses packets both ways: a burst far beyond
// the congestion window arrives whole and in order, however the retransmission timer and the
// acknowledgements meet.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "sctp_transport.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

// One direction of the link: it loses a share of the packets and, now and then, holds
// everything back for longer than a retransmission timeout (a peer that stops acknowledging for
// a moment under load), then lets it through in order.
class Path {
 public:
  Path(uint32_t seed, uint32_t loss_per_mille, uint32_t hold_per_mille)
      : state_(seed), loss_per_mille_(loss_per_mille), hold_per_mille_(hold_per_mille) {}

  // Nothing for a lost packet, else how long to hold it.
  std::optional<std::chrono::steady_clock::duration> pass() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (next() < loss_per_mille_) return std::nullopt;
    if (now >= held_until_ && next() < hold_per_mille_) held_until_ = now + 400ms;
    return held_until_ > now ? held_until_ - now : std::chrono::steady_clock::duration::zero();
  }

 private:
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % 1000;
  }
  std::mutex mutex_;
  uint32_t state_;
  uint32_t loss_per_mille_;
  uint32_t hold_per_mille_;
  std::chrono::steady_clock::time_point held_until_;
};

struct SctpLink {
  Runtime rt{3};
  Strand a_strand = boost::asio::make_strand(rt.executor());
  Strand b_strand = boost::asio::make_strand(rt.executor());
  std::shared_ptr<SctpTransport> a, b;
  Path a_to_b, b_to_a;
  std::promise<void> received_all;
  std::atomic<size_t> received{0};
  std::atomic<bool> out_of_order{false};
  size_t next_to_send = 0;
  size_t total = 0;
  std::atomic<bool> send_failed{false};
  // Packets from B that carry a SACK are lost while this is set; its heartbeats still pass.
  std::atomic<bool> lose_acks{false};
  SctpSettings settings;
  Inbox<std::string> a_closed, b_closed;

  SctpLink(uint32_t seed, uint32_t loss_per_mille, uint32_t hold_per_mille)
      : a_to_b(seed, loss_per_mille, 0),
        b_to_a(seed ^ 0x5bd1e995u, loss_per_mille, hold_per_mille) {}

  // Until both ends have started, a packet would meet a socket that is not connecting yet and be
  // refused: it is lost instead, and the handshake's own timer sends it again.
  std::atomic<bool> both_started{false};

  static bool carries_sack(std::span<const uint8_t> packet) {
    for (size_t at = 12; at + 4 <= packet.size();) {
      if (packet[at] == 3) return true;
      const size_t length = (size_t(packet[at + 2]) << 8) | packet[at + 3];
      if (length < 4) break;
      at += (length + 3) & ~size_t(3);
    }
    return false;
  }

  void deliver(Path& path, Strand& strand, std::weak_ptr<SctpTransport> to,
               std::span<const uint8_t> packet) {
    if (!both_started) return;
    if (&path == &b_to_a && lose_acks && carries_sack(packet)) return;
    auto hold = path.pass();
    if (!hold) return;
    auto bytes = std::make_shared<std::vector<uint8_t>>(packet.begin(), packet.end());
    auto in = [to, bytes] {
      if (auto t = to.lock()) t->handle_packet(*bytes);
    };
    if (*hold == std::chrono::steady_clock::duration::zero()) return boost::asio::post(strand, in);
    auto timer = std::make_shared<boost::asio::steady_timer>(strand, *hold);
    timer->async_wait([timer, in](boost::system::error_code) { in(); });
  }

  static std::string message(size_t i) {
    // Sizes from a few bytes to several chunks, so packets carry one chunk or bundle many.
    std::string m(8 + (i * 613) % 3000, static_cast<char>('a' + i % 26));
    std::memcpy(m.data(), &i, sizeof i);
    return m;
  }

  void pump() {
    while (next_to_send < total) {
      auto m = message(next_to_send);
      auto r = a->send(1, 53, std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), {});
      if (!r) {
        send_failed = true;
        return;
      }
      if (!*r) return;  // on_writable resumes
      ++next_to_send;
    }
  }

  void start(size_t messages) {
    total = messages;
    SctpTransport::Callbacks ac;
    ac.on_connected = [this] { pump(); };
    ac.on_writable = [this] { pump(); };
    ac.on_closed = [this](std::optional<base::Error> e) { a_closed.push(e ? e->text() : ""); };
    SctpTransport::Callbacks bc;
    bc.on_closed = [this](std::optional<base::Error> e) { b_closed.push(e ? e->text() : ""); };
    bc.on_message = [this](uint16_t, uint32_t, std::string data) {
      size_t index = 0;
      std::memcpy(&index, data.data(), sizeof index);
      size_t n = received.load();
      if (index != n || data != message(n)) out_of_order = true;
      if (received.fetch_add(1) + 1 == total) received_all.set_value();
    };
    std::promise<void> made;
    boost::asio::post(a_strand, [&] {
      a = *SctpTransport::create(
          a_strand, settings, [this](auto p) { deliver(a_to_b, b_strand, b, p); }, ac);
      boost::asio::post(b_strand, [&] {
        b = *SctpTransport::create(
            b_strand, settings, [this](auto p) { deliver(b_to_a, a_strand, a, p); }, bc);
        ASSERT_TRUE(b->start());
        boost::asio::post(a_strand, [&] {
          ASSERT_TRUE(a->start());
          both_started = true;
          made.set_value();
        });
      });
    });
    made.get_future().wait();
  }

  size_t a_buffered() {
    std::promise<size_t> p;
    boost::asio::post(a_strand, [&] { p.set_value(a ? a->buffered() : 0); });
    return p.get_future().get();
  }

  ~SctpLink() {
    std::promise<void> a_done, b_done;
    boost::asio::post(a_strand, [&] {
      a.reset();
      a_done.set_value();
    });
    a_done.get_future().wait();
    boost::asio::post(b_strand, [&] {
      b.reset();
      b_done.set_value();
    });
    b_done.get_future().wait();
  }
};

TEST(SctpLink, BurstArrivesWholeAndInOrder) {
  struct Case {
    uint32_t seed;
    uint32_t loss_per_mille;
    uint32_t hold_per_mille;  // of the acknowledgements' packets
  };
  for (const auto& c : {Case{1, 20, 0}, Case{2, 0, 5}, Case{3, 10, 3}}) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", loss " << c.loss_per_mille
                                    << "/1000, held " << c.hold_per_mille << "/1000");
    SctpLink link(c.seed, c.loss_per_mille, c.hold_per_mille);
    constexpr size_t kMessages = 6000;
    link.start(kMessages);
    auto arrived = link.received_all.get_future();
    const bool whole = arrived.wait_for(120s) == std::future_status::ready;
    EXPECT_TRUE(whole) << link.received << " of " << kMessages
                       << " arrived; the sender still holds " << link.a_buffered()
                       << " unacknowledged chunks";
    EXPECT_FALSE(link.out_of_order);
    EXPECT_FALSE(link.send_failed);
    if (!whole) break;
  }
}

// The peer is heard (its heartbeats arrive) but never acknowledges what is outstanding, which is
// how a sender that stopped retransmitting looks from outside: the association ends, both sides
// see it closed, and nothing is left waiting in silence.
TEST(SctpLink, OutstandingDataNeverAcknowledgedWhileThePeerIsHeardEndsTheAssociation) {
  SctpLink link(7, 0, 0);
  link.settings.stall_limit = 3s;
  link.lose_acks = true;
  const auto began = std::chrono::steady_clock::now();
  link.start(200);
  auto a = link.a_closed.pop(60s);
  ASSERT_TRUE(a) << "still open; " << link.received << " of 200 arrived";
  EXPECT_EQ(a->rfind("sctp: data unacknowledged for ", 0), 0u) << *a;
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(link.b_closed.pop(30s));
}

}  // namespace
}  // namespace rtc::test
