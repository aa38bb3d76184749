// Two of our peer connections in one process over loopback: the whole stack, ICE to data channels.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "ice_transport.hpp"
#include "no_threads_left.hpp"
#include "sdp.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_peer(rt, api);
    b = make_peer(rt, api);
    forward_candidates(rt, a, b.pc);
    forward_candidates(rt, b, a.pc);
  }
  void connect() {
    auto r = rt.run(negotiate(a.pc, b.pc));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, "");
    ASSERT_TRUE(a.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }));
    ASSERT_TRUE(b.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }));
  }
  // Opens a channel from a and returns b's end.
  std::shared_ptr<DataChannel> open(const std::string& label, DataChannelInit init,
                                    ChannelProbe& at_a) {
    auto ch = a.pc->create_data_channel(label, init);
    EXPECT_TRUE(ch.has_value());
    at_a.attach(**ch);
    a_channels.push_back(*ch);
    auto remote = b.channels->pop();
    EXPECT_TRUE(remote.has_value());
    return remote ? *remote : nullptr;
  }

  Runtime rt{3};
  Api api = loopback_api();
  Peer a, b;
  std::vector<std::shared_ptr<DataChannel>> a_channels;
};

TEST_F(Loopback, MessagesBothWaysInOrderAndWhole) {
  ChannelProbe at_a;
  auto first = a.pc->create_data_channel("cv-control-v1");
  ASSERT_TRUE(first.has_value());
  at_a.attach(**first);
  connect();
  auto remote = b.channels->pop();
  ASSERT_TRUE(remote.has_value());
  auto at_b = std::make_shared<ChannelProbe>();
  at_b->attach(**remote);
  EXPECT_EQ((*remote)->label(), "cv-control-v1");
  EXPECT_TRUE((*remote)->ordered());
  EXPECT_FALSE((*remote)->max_retransmits());
  EXPECT_FALSE((*remote)->max_packet_lifetime());
  ASSERT_TRUE(at_a.opened->pop());
  // Ids follow the DTLS roles: the answerer is the DTLS client and the offerer's channel is odd.
  auto stats = rt.run(a.pc->stats());
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->dtls_server);
  EXPECT_EQ((*first)->id(), std::optional<uint16_t>(1));
  EXPECT_EQ(stats->dtls_group, "prime256v1");
  EXPECT_EQ(stats->srtp_profile, "SRTP_AEAD_AES_128_GCM");

  // Text, binary and the empty forms, both ways.
  ASSERT_TRUE((*first)->send_text("hello"));
  ASSERT_TRUE((*first)->send_binary(std::string_view("\x00\x01\x02", 3)));
  ASSERT_TRUE((*first)->send_text(""));
  ASSERT_TRUE((*first)->send_binary(std::string_view()));
  ASSERT_TRUE((*remote)->send_text("back"));
  auto expect = [](Inbox<DataChannelMessage>& in, bool is_string, std::string data) {
    auto m = in.pop();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->is_string, is_string);
    EXPECT_EQ(m->data, data);
  };
  expect(*at_b->messages, true, "hello");
  expect(*at_b->messages, false, std::string("\x00\x01\x02", 3));
  expect(*at_b->messages, true, "");
  expect(*at_b->messages, false, "");
  expect(*at_a.messages, true, "back");

  // 10,000 small messages keep their order.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE((*first)->send_text(std::to_string(i)));
  for (int i = 0; i < 10000; ++i) {
    auto m = at_b->messages->pop();
    ASSERT_TRUE(m.has_value()) << "message " << i;
    ASSERT_EQ(m->data, std::to_string(i));
  }

  // The advertised maximum arrives whole, as text and as binary; one byte more is refused.
  std::string big(262144, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE((*first)->send_text(big));
  ASSERT_TRUE((*remote)->send_binary(big));
  expect(*at_b->messages, true, big);
  expect(*at_a.messages, false, big);
  EXPECT_FALSE((*first)->send_text(big + "y"));
}

TEST_F(Loopback, ChannelOptionsAndCloseReachTheOtherSide) {
  connect();
  ChannelProbe rexmit_a, timed_a, reliable_a;
  auto rexmit =
      open("rexmit",
           {.ordered = false, .max_packet_life_time = {}, .max_retransmits = 0, .protocol = {}},
           rexmit_a);
  auto timed = open(
      "timed",
      {.ordered = true, .max_packet_life_time = 150, .max_retransmits = {}, .protocol = "chat"},
      timed_a);
  auto reliable = open("reliable", {}, reliable_a);
  ASSERT_TRUE(rexmit && timed && reliable);
  EXPECT_FALSE(rexmit->ordered());
  EXPECT_EQ(rexmit->max_retransmits(), std::optional<uint16_t>(0));
  EXPECT_FALSE(rexmit->max_packet_lifetime());
  EXPECT_TRUE(timed->ordered());
  EXPECT_EQ(timed->max_packet_lifetime(), std::optional<uint16_t>(150));
  EXPECT_EQ(timed->protocol(), "chat");

  // Messages on an unordered channel still arrive (loopback loses nothing).
  ChannelProbe rexmit_b;
  rexmit_b.attach(*rexmit);
  ASSERT_TRUE(a_channels[0]->send_text("u"));
  auto m = rexmit_b.messages->pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "u");

  // A close from the opener reaches the other side, and one from the other side reaches the opener.
  ChannelProbe timed_b, reliable_b;
  timed_b.attach(*timed);
  reliable_b.attach(*reliable);
  ASSERT_TRUE(rt.run(a_channels[1]->close()));
  EXPECT_TRUE(timed_b.closed->pop());
  EXPECT_TRUE(timed_a.closed->pop());
  ASSERT_TRUE(rt.run(reliable->close()));
  EXPECT_TRUE(reliable_a.closed->pop());
  EXPECT_TRUE(reliable_b.closed->pop());
  EXPECT_EQ(reliable->ready_state(), DataChannelState::Closed);
  EXPECT_FALSE(reliable->send_text("late"));

  // Closing the connection closes what is left on both sides.
  ASSERT_TRUE(rt.run(a.pc->close()));
  EXPECT_TRUE(rexmit_a.closed->pop());
  EXPECT_TRUE(rexmit_b.closed->pop());
  EXPECT_TRUE(b.states->wait_for([](auto s) { return s == PeerConnectionState::Closed; }));
}

TEST_F(Loopback, MessagesWaitForALateMessageCallback) {
  connect();
  ChannelProbe at_a;
  auto ch = a.pc->create_data_channel("late");
  ASSERT_TRUE(ch);
  at_a.attach(**ch);
  ASSERT_TRUE(at_a.opened->pop());
  ASSERT_TRUE((*ch)->send_text("first"));
  ASSERT_TRUE((*ch)->send_text("second"));
  auto remote = b.channels->pop();
  ASSERT_TRUE(remote);
  std::this_thread::sleep_for(300ms);  // the messages are in before anyone listens
  ChannelProbe at_b;
  at_b.attach(**remote);
  EXPECT_EQ(at_b.messages->pop().value_or(DataChannelMessage{}).data, "first");
  EXPECT_EQ(at_b.messages->pop().value_or(DataChannelMessage{}).data, "second");
}

TEST_F(Loopback, SlowMessageCallbackHoldsBackTheSender) {
  connect();
  ChannelProbe at_a;
  auto remote = open("bulk", {}, at_a);
  ASSERT_TRUE(remote);
  // The first message's callback waits on a gate; everything behind it must wait, in order.
  auto gate = std::make_shared<boost::asio::steady_timer>(rt.executor(), std::chrono::hours(1));
  auto received = std::make_shared<Inbox<std::string>>();
  remote->on_message_async([gate, received](DataChannelMessage m) -> boost::asio::awaitable<void> {
    if (m.data.starts_with("0:"))
      co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    received->push(m.data.substr(0, m.data.find(':')));
  });
  auto lows = std::make_shared<Inbox<bool>>();
  a_channels[0]->set_buffered_amount_low_threshold(64 * 1024);
  a_channels[0]->on_buffered_amount_low([lows] { lows->push(true); });
  const int count = 512;  // 32 MiB: more than both SCTP buffers and our pause mark together
  std::string filler(65536 - 8, 'f');
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(a_channels[0]->send_binary(std::to_string(i) + ":" + filler));
  // With the reader stuck, the sender is held back: bytes stay queued on our side.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t queued = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         (queued = a_channels[0]->buffered_amount()) < (8u << 20))
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(a_channels[0]->buffered_amount(), 8u << 20);
  EXPECT_EQ(received->size(), 0u);
  boost::asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  for (int i = 0; i < count; ++i) {
    auto id = received->pop();
    ASSERT_TRUE(id) << i;
    ASSERT_EQ(*id, std::to_string(i));
  }
  EXPECT_EQ(a_channels[0]->buffered_amount(), 0u);
  // The queue fell below its threshold once the reader went on.
  EXPECT_TRUE(lows->pop(5s));
}

TEST_F(Loopback, LocalDescriptionCarriesCandidatesAndTheirRecords) {
  auto ch = a.pc->create_data_channel("x");
  connect();
  ASSERT_TRUE(a.candidates->wait_for([](const auto& c) { return !c.has_value(); }));
  auto desc = a.pc->local_description();
  ASSERT_TRUE(desc);
  auto parsed = sdp::parse(desc->sdp);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->media.size(), 1u);
  const auto& m = parsed->media[0];
  EXPECT_FALSE(m.candidates.empty());
  EXPECT_TRUE(m.end_of_candidates);
  EXPECT_EQ(m.max_message_size, std::optional<uint64_t>(262144));
  EXPECT_EQ(m.sctp_port, std::optional<uint16_t>(5000));
  EXPECT_EQ(m.setup, sdp::Setup::ActPass);
  ASSERT_EQ(m.fingerprints.size(), 1u);
  EXPECT_EQ(m.fingerprints[0].algorithm, "sha-256");
  // Only loopback UDP host candidates were asked for.
  for (const auto& c : m.candidates) {
    auto cand = IceCandidate::parse("candidate:" + c, "0", 0, *m.ice_ufrag);
    ASSERT_TRUE(cand) << c;
    EXPECT_EQ(cand->protocol(), "udp");
    EXPECT_EQ(cand->address(), "127.0.0.1");
    auto init = cand->to_init();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->candidate, "candidate:" + c);
    EXPECT_EQ(init->sdp_mid, std::optional<std::string>("0"));
    EXPECT_EQ(init->sdp_mline_index, std::optional<uint16_t>(0));
    EXPECT_EQ(init->username_fragment, m.ice_ufrag);
  }
}

TEST_F(Loopback, RemoteCandidatesAreCheckedAndMdnsNamesDropped) {
  auto ch = a.pc->create_data_channel("x");
  connect();
  auto add = [&](std::string line) {
    auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
      IceCandidateInit init{line, "0", 0, {}};
      auto x = co_await a.pc->add_ice_candidate(init);
      if (!x) co_return x.error().text();
      co_return std::string();
    }());
    return r.value_or("timeout");
  };
  // A browser's hidden host address cannot be resolved here: dropped without an error.
  EXPECT_EQ(
      add("candidate:1 1 udp 2122260223 6c4b9a0e-3c9f-4c3e-9f0a-2b1d1e5c7a10.local 54321 typ host"),
      "");
  // IPv6 and TCP candidates are valid but unused under UDP over IPv4 only.
  EXPECT_EQ(add("candidate:2 1 udp 2122262783 fd00::5 54321 typ host generation 0"), "");
  EXPECT_EQ(add("candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active"), "");
  // A TCP candidate says which end connects; one without that is refused, not guessed.
  EXPECT_EQ(add("candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host generation 0"),
            "ice: cannot parse candidate \"candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host "
            "generation 0\"");
  EXPECT_EQ(add("candidate:garbage"), "ice: cannot parse candidate \"candidate:garbage\"");
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
}

// A peer that trickles candidates without end (through a signalling server nobody checks) is
// refused past the limit, whether they are held for the remote description or go to libnice; the
// connection goes on.
TEST_F(Loopback, RemoteCandidatesPastTheLimitAreRefused) {
  auto add = [&](PeerConnection& pc, std::size_t n) {
    auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
      std::string line = "candidate:" + std::to_string(n) + " 1 udp 1 10.77." +
                         std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) +
                         " 9 typ host";
      IceCandidateInit init{line, "0", 0, {}};
      auto x = co_await pc.add_ice_candidate(init);
      co_return x ? std::string() : x.error().text();
    }());
    return r.value_or("timeout");
  };
  auto first_refused = [&](PeerConnection& pc) {
    for (std::size_t n = 0; n < kRemoteCandidateLimit + 10; ++n)
      if (auto e = add(pc, n); !e.empty()) return std::pair(n, e);
    return std::pair(std::size_t{0}, std::string("none refused"));
  };
  // Held: a peer without a remote description.
  Peer c = make_peer(rt, api);
  auto held = first_refused(*c.pc);
  EXPECT_EQ(held, std::pair(kRemoteCandidateLimit, std::string(kTooManyCandidates)));
  auto ch = a.pc->create_data_channel("x");
  connect();
  // Handed to libnice: a's own candidates from b's answer count too.
  auto added = first_refused(*a.pc);
  EXPECT_LE(added.first, kRemoteCandidateLimit);
  EXPECT_GT(added.first, kRemoteCandidateLimit - 10);
  EXPECT_EQ(added.second, std::string(kTooManyCandidates));
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
}

TEST_F(Loopback, MessageBeyondOurAdvertisedMaximumIsDropped) {
  auto ch = a.pc->create_data_channel("big");
  // b's answer claims no limit, so a lets a message larger than b really takes go out.
  auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
    auto offer = co_await a.pc->create_offer();
    (void)co_await a.pc->set_local_description(*offer);
    (void)co_await b.pc->set_remote_description(*offer);
    auto answer = co_await b.pc->create_answer();
    (void)co_await b.pc->set_local_description(*answer);
    std::string text = answer->sdp;
    auto pos = text.find("a=max-message-size:262144");
    if (pos == std::string::npos) co_return "no max-message-size in the answer";
    text.replace(pos, 25, "a=max-message-size:0");
    SessionDescription lying{SdpType::Answer, text};
    auto x = co_await a.pc->set_remote_description(lying);
    if (!x) co_return x.error().text();
    co_return std::string();
  }());
  ASSERT_EQ(r.value_or("timeout"), "");
  ASSERT_TRUE(b.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }));
  auto remote = b.channels->pop();
  ASSERT_TRUE(remote);
  ChannelProbe probe;
  probe.attach(**remote);
  ASSERT_TRUE((*ch)->send_binary(std::string(262145, 'x')));
  ASSERT_TRUE((*ch)->send_text("after"));
  auto m = probe.messages->pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after");
}

TEST_F(Loopback, WrongFingerprintFailsTheConnection) {
  auto ch = a.pc->create_data_channel("x");
  auto bad = [&]() -> boost::asio::awaitable<std::string> {
    auto offer = co_await a.pc->create_offer();
    (void)co_await a.pc->set_local_description(*offer);
    // Flip one hex digit of the offer's fingerprint.
    std::string text = offer->sdp;
    auto pos = text.find("a=fingerprint:sha-256 ") + 22;
    text[pos] = text[pos] == 'A' ? 'B' : 'A';
    SessionDescription tampered{SdpType::Offer, text};
    (void)co_await b.pc->set_remote_description(tampered);
    auto answer = co_await b.pc->create_answer();
    (void)co_await b.pc->set_local_description(*answer);
    auto r = co_await a.pc->set_remote_description(*answer);
    if (!r) co_return r.error().text();
    co_return std::string();
  };
  auto r = rt.run(bad());
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, "");
  EXPECT_TRUE(b.states->wait_for([](auto s) { return s == PeerConnectionState::Failed; }));
  EXPECT_TRUE(a.states->wait_for([](auto s) { return s == PeerConnectionState::Failed; }, 60s));
}

// With the shared runtime's executor, every callback runs on one of its io threads: never on
// libnice's GLib thread or the SCTP timer thread.
TEST(LoopbackRuntime, CallbacksRunOnTheGivenRuntime) {
  base::Runtime runtime(
      base::RuntimeOptions{.io_threads = 2, .blocking_threads = 1, .shutdown_grace = 5s});
  auto on_runtime = [&] { return runtime.io_context().get_executor().running_in_this_thread(); };
  auto api = loopback_api();
  auto wrong = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto check = [=] {
    ++*calls;
    if (!on_runtime()) ++*wrong;
  };
  auto a = *api.new_peer_connection(runtime.executor(), {});
  auto b = *api.new_peer_connection(runtime.executor(), {});
  auto echoed = std::make_shared<Inbox<std::string>>();
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    std::weak_ptr<PeerConnection> target = to;
    from->on_ice_candidate([=, ex = runtime.executor()](std::optional<IceCandidate> c) {
      check();
      auto t = target.lock();
      if (!t) return;
      IceCandidateInit init;
      if (c) init = *c->to_init();
      boost::asio::co_spawn(
          ex,
          [t, init]() -> boost::asio::awaitable<void> {
            (void)co_await t->add_ice_candidate(init);
          },
          boost::asio::detached);
    });
    from->on_connection_state_change([=](PeerConnectionState) { check(); });
  }
  b->on_data_channel([=](std::shared_ptr<DataChannel> ch) {
    check();
    ch->on_open([=] { check(); });
    ch->on_message([=, weak = std::weak_ptr(ch)](DataChannelMessage m) {
      check();
      if (auto c = weak.lock()) (void)c->send_text("echo:" + m.data);
    });
  });
  auto ch = *a->create_data_channel("runtime");
  ch->on_open([=] {
    check();
    (void)ch->send_text("hi");
  });
  ch->on_message([=](DataChannelMessage m) {
    check();
    echoed->push(m.data);
  });
  ch->on_close([=] { check(); });
  EXPECT_EQ(runtime.block_on(negotiate(a, b)), "");
  EXPECT_EQ(echoed->pop(), std::optional<std::string>("echo:hi"));
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    (void)co_await a->close();
    (void)co_await b->close();
  }());
  EXPECT_GT(calls->load(), 6);
  EXPECT_EQ(wrong->load(), 0);
}

TEST(LoopbackErrors, MalformedOfferIsAnError) {
  Runtime rt;
  auto api = loopback_api();
  auto p = make_peer(rt, api);
  auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
    SessionDescription junk{SdpType::Offer, "this is not sdp"};
    auto x = co_await p.pc->set_remote_description(junk);
    if (!x) co_return x.error().text();
    co_return std::string();
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "invalid session description: line 1: expected a line of the form <type>=<value>");
  EXPECT_FALSE(SessionDescription::parse(SdpType::Offer, "v=0\r\n").has_value());
  auto answer = rt.run([&]() -> boost::asio::awaitable<std::string> {
    auto x = co_await p.pc->create_answer();
    if (!x) co_return x.error().text();
    co_return std::string();
  }());
  EXPECT_EQ(*answer, "cannot create an answer without a remote offer");
}

TEST(LoopbackErrors, PeerThatNeverAnswersFails) {
  Runtime rt;
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({"127.0.0.1"});
  settings.set_connect_timeout(std::chrono::seconds(3));
  Api api(settings);
  auto a = make_peer(rt, api);
  auto b = make_peer(rt, api);
  // b's description arrives, but b itself is gone: nothing ever answers a's checks.
  auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
    auto ch = a.pc->create_data_channel("x");
    auto offer = co_await a.pc->create_offer();
    (void)co_await a.pc->set_local_description(*offer);
    (void)co_await b.pc->set_remote_description(*offer);
    auto answer = co_await b.pc->create_answer();
    (void)co_await b.pc->close();
    auto x = co_await a.pc->set_remote_description(*answer);
    IceCandidateInit dead{"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0, {}};
    (void)co_await a.pc->add_ice_candidate(dead);
    if (!x) co_return x.error().text();
    co_return std::string();
  }());
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, "");
  EXPECT_TRUE(a.states->wait_for([](auto s) { return s == PeerConnectionState::Failed; }, 20s));
}

}  // namespace
}  // namespace rtc::test
