// Two SCTP transports over an in-memory link that can go dark: what was sent while the link was
// down must arrive, in order, soon after it is back, however long the outage made the
// retransmission timer back off.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <mutex>

#include "sctp_transport.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

struct SctpLink {
  Runtime rt{2};
  Strand strand_a = boost::asio::make_strand(rt.executor());
  Strand strand_b = boost::asio::make_strand(rt.executor());
  std::shared_ptr<SctpTransport> a, b;
  std::atomic<bool> a_to_b_down{false};
  Inbox<bool> connected;
  Inbox<std::string> closed;
  Inbox<std::string> at_b;

  // Packets wait until both ends have started: an INIT that reaches a socket not yet connecting
  // is refused.
  std::mutex held_mutex;
  bool started = false;
  std::vector<std::function<void()>> held;

  void deliver(Strand& strand, std::weak_ptr<SctpTransport> to, std::span<const uint8_t> packet) {
    auto post = [&strand, to, bytes = std::vector<uint8_t>(packet.begin(), packet.end())] {
      boost::asio::post(strand, [to, bytes] {
        if (auto t = to.lock()) t->handle_packet(bytes);
      });
    };
    {
      std::lock_guard lock(held_mutex);
      if (!started) {
        held.push_back(std::move(post));
        return;
      }
    }
    post();
  }

  SctpTransport::Callbacks callbacks(bool record_messages) {
    SctpTransport::Callbacks cb;
    cb.on_connected = [this] { connected.push(true); };
    cb.on_closed = [this](std::optional<base::Error> e) { closed.push(e ? e->text() : "closed"); };
    if (record_messages)
      cb.on_message = [this](uint16_t, uint32_t, std::string m) { at_b.push(m); };
    return cb;
  }

  // Runs f on a transport's strand and waits for it.
  template <typename F>
  auto on(Strand& strand, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    boost::asio::post(strand, [&task] { task(); });
    return done.get();
  }

  void connect() {
    SctpSettings settings;
    a = *SctpTransport::create(
        strand_a, settings,
        [this](std::span<const uint8_t> p) {
          if (!a_to_b_down) deliver(strand_b, b, p);
        },
        callbacks(false));
    b = *SctpTransport::create(
        strand_b, settings, [this](std::span<const uint8_t> p) { deliver(strand_a, a, p); },
        callbacks(true));
    ASSERT_TRUE(on(strand_b, [this] { return b->start().has_value(); }));
    ASSERT_TRUE(on(strand_a, [this] { return a->start().has_value(); }));
    {
      std::lock_guard lock(held_mutex);
      started = true;
    }
    for (auto& post : held) post();
    ASSERT_TRUE(connected.pop());
    ASSERT_TRUE(connected.pop());
  }

  ~SctpLink() {
    if (a) on(strand_a, [this] { a->close(); });
    if (b) on(strand_b, [this] { b->close(); });
  }
};

struct Outage {
  const char* what;
  int messages;
  size_t size;
};

// A dozen seconds dark is several timeouts in a row: without a bound on their backoff the next
// try came about as long again after the link was back, and everything sent meanwhile waited;
// with the bound alone, the association gave itself up during the outage.
TEST(SctpOutage, WhatWasSentWhileTheLinkWasDownArrivesSoonAfterItIsBack) {
  const std::vector<Outage> outages = {{"one message", 1, 100},
                                       {"a burst of small answers", 3000, 300},
                                       {"large messages", 40, 60000}};
  std::vector<std::unique_ptr<SctpLink>> links;
  for (const auto& outage : outages) {
    auto& link = *links.emplace_back(std::make_unique<SctpLink>());
    link.connect();
    link.a_to_b_down = true;
    int accepted = link.on(link.strand_a, [&] {
      int n = 0;
      for (int i = 0; i < outage.messages; ++i) {
        std::string m = std::to_string(i) + ":" + std::string(outage.size, 'x');
        auto sent = link.a->send(
            1, 51, std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), {});
        if (!sent || !*sent) break;
        ++n;
      }
      return n;
    });
    ASSERT_EQ(accepted, outage.messages) << outage.what;
  }
  std::this_thread::sleep_for(13s);
  auto back = std::chrono::steady_clock::now();
  for (auto& link : links) {
    EXPECT_EQ(link->at_b.size(), 0u);
    link->a_to_b_down = false;
  }
  for (size_t k = 0; k < outages.size(); ++k) {
    const auto& outage = outages[k];
    auto& link = *links[k];
    for (int i = 0; i < outage.messages; ++i) {
      auto m = link.at_b.pop(20s);
      ASSERT_TRUE(m) << outage.what << ": message " << i << " of " << outage.messages
                     << " missing 20 s after the link came back";
      ASSERT_EQ(m->substr(0, m->find(':')), std::to_string(i)) << outage.what;
      if (i == 0) {
        auto waited = std::chrono::steady_clock::now() - back;
        EXPECT_LT(waited, 8s) << outage.what << ": the first message came "
                              << std::chrono::duration<double>(waited).count()
                              << " s after the link was back";
      }
    }
    EXPECT_FALSE(link.closed.pop(0ms)) << outage.what << ": the association ended";
  }
}

}  // namespace
}  // namespace rtc::test
