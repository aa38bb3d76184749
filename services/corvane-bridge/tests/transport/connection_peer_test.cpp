// The answering peer, the framing and the writer against a real viewer: python3-aiortc on
// loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/connection.hpp"
#include "support/lines_peer.hpp"
#include "support/peers.hpp"

using namespace corvane_bridge::connection;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using corvane_test::Viewer;

Settings loopback() {
  Settings s;
  s.engine.set_network_types({rtc::NetworkType::Udp4});
  s.engine.set_interface_addresses({"127.0.0.1"});
  return s;
}

// Answers the viewer's offer and gives it an answer holding our candidates.
Peer connect(base::Runtime& rt, Viewer& viewer) {
  auto offer = viewer.next();
  EXPECT_TRUE(offer && offer->value("type", "") == "offer");
  auto peer = rt.block_on(Peer::answer((*offer)["sdp"], {}, loopback()));
  EXPECT_TRUE(peer.has_value()) << peer.error().text();
  std::string sdp;
  for (int i = 0; i < 200; ++i) {
    sdp = peer->connection->local_description()->sdp;
    if (sdp.find("a=candidate") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  viewer.send({{"type", "answer"}, {"sdp", sdp}});
  EXPECT_FALSE(peer->candidates->buffer.prefer_relay());
  return std::move(*peer);
}

// The next event that is not a candidate.
Event next_event(base::Runtime& rt, Peer& peer) {
  for (;;) {
    auto e = rt.block_on([](Peer& p) -> base::Awaitable<base::Result<Event>> {
      BASE_CO_TRY(auto r, co_await base::timeout(20s, p.events.recv()));
      co_return std::move(r);
    }(peer));
    if (!e) return Event{Event::Closed{}};
    if (!std::holds_alternative<Event::Candidate>(e->value)) return std::move(*e);
  }
}

std::string sha256(std::string_view s) { return base::crypto::sha256_hex(s); }

}  // namespace

TEST(AnsweringPeer, AcceptsOneControlChannelAndReportsWhatArrives) {
  base::Runtime rt;
  Viewer viewer(json::array({
      {{"label", "other"}},
      {{"label", kControlLabel}, {"name", "unordered"}, {"ordered", false}},
      {{"label", kControlLabel}, {"name", "retransmits"}, {"maxRetransmits", 3}},
      {{"label", kControlLabel}, {"name", "lifetime"}, {"maxPacketLifeTime", 500}},
      {{"label", kControlLabel}},
      {{"label", kControlLabel}, {"name", "again"}},
  }));
  Peer peer = connect(rt, viewer);

  Event first = next_event(rt, peer);
  ASSERT_TRUE(std::holds_alternative<Event::Channel>(first.value));
  auto channel = std::get<Event::Channel>(first.value).channel;
  EXPECT_EQ(channel->label(), kControlLabel);
  EXPECT_TRUE(channel->ordered());
  for (std::string name : {"other", "unordered", "retransmits", "lifetime", "again"})
    EXPECT_TRUE(viewer.wait("close", name)) << name;

  // Exactly 50,000 bytes of text is a message; more, binary and invalid UTF-8 are a close.
  viewer.send({{"repeat", "a"}, {"count", 50'000}});
  Event text = next_event(rt, peer);
  ASSERT_TRUE(std::holds_alternative<Event::Message>(text.value));
  EXPECT_EQ(std::get<Event::Message>(text.value).text.size(), 50'000u);
  for (json command : {json{{"repeat", "a"}, {"count", 50'001}}, json{{"binary", 10}},
                       json{{"invalid_utf8", true}}}) {
    viewer.send(command);
    EXPECT_TRUE(std::holds_alternative<Event::Closed>(next_event(rt, peer).value)) << command;
  }

  // A framed message from the viewer puts itself together.
  const json hello = {{"type", "hello"}, {"key", std::string(9000, 'k') + "\xE4\xB8\xAD"}};
  viewer.send({{"framed", hello}, {"id", 7}});
  Frames inbound;
  std::optional<json> got;
  while (!got) {
    Event e = next_event(rt, peer);
    ASSERT_TRUE(std::holds_alternative<Event::Message>(e.value));
    auto r = inbound.accept(std::get<Event::Message>(e.value).text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (*r) got = (*r)->to_json();
  }
  EXPECT_EQ(*got, hello);

  // A string that is not UTF-8 is refused before anything is sent, with the JSON writer's text.
  Frames outbound;
  auto refused = rt.block_on(
      outbound.send(channel, base::json::Value::object({{"type", "ready"}, {"note", "a\xFF"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(outbound.next_id, 0u);

  // Our answer "ready" goes out as message 0, the writer's messages follow from 1; members go out
  // sorted by key at every depth, whatever order they were built in.
  const auto detail = base::json::Value::object({{"z", 1}, {"a", "中"}});
  ASSERT_TRUE(
      rt.block_on(outbound.send(channel, base::json::Value::object(
                                             {{"type", "ready"}, {"detail", detail}, {"b", true}})))
          .has_value());
  auto ready = viewer.wait("message");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["id"], 0);
  EXPECT_EQ((*ready)["sha256"], sha256(R"({"b":true,"detail":{"a":"中","z":1},"type":"ready"})"));

  // This checks the framing, not the writer's 10 s limit per message: aiortc's SCTP takes 1-2 s
  // for the 8 MiB packet on a quiet machine and can take over 10 s on a loaded one.
  Times unhurried;
  unhurried.message = 120s;
  Writer writer = Writer::start(rt.executor(), channel, unhurried);
  const std::string ascii(8001 - 2, 'b');  // with its quotes, 8,001 units of JSON text

  const corvane_bridge::media::Bytes packet(8 * 1024 * 1024, 0x5a);
  rt.block_on([](Writer& w, std::string ascii,
                 corvane_bridge::media::Bytes packet) -> base::Awaitable<bool> {
    EXPECT_TRUE(co_await w.values.send(base::json::Value(ascii)));
    EXPECT_TRUE(co_await w.packets.send(corvane_bridge::media::Bytes(8001, 1)));
    EXPECT_TRUE(co_await w.packets.send(std::move(packet)));
    co_return true;
  }(writer, ascii, packet));

  std::vector<json> messages;
  std::vector<json> frames;
  while (messages.size() < 3) {
    auto j = viewer.next();
    ASSERT_TRUE(j) << "viewer went quiet";
    if ((*j)["event"] == "frame") frames.push_back(*j);
    if ((*j)["event"] == "message") messages.push_back(*j);
  }
  // Ids count on from 1 in the order sent; the 8,001-byte packet and text are two frames each.
  EXPECT_EQ(messages[0]["id"], 1);
  EXPECT_EQ(messages[0]["kind"], "text");
  EXPECT_EQ(messages[0]["sha256"], sha256(json(ascii).dump()));
  EXPECT_EQ(messages[1]["id"], 2);
  EXPECT_EQ(messages[1]["kind"], "binary");
  EXPECT_EQ(messages[1]["length"], 8001);
  EXPECT_EQ(messages[2]["id"], 3);
  EXPECT_EQ(messages[2]["length"], packet.size());
  EXPECT_EQ(messages[2]["sha256"],
            sha256(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size())));
  EXPECT_EQ(frames[0]["header"], (json{1, 0, 2}));
  EXPECT_EQ(frames[0]["units"], 8000);
  EXPECT_EQ(frames[1]["units"], 1);
  EXPECT_EQ(frames[2]["header"], (json{2, 0, 2}));
  EXPECT_EQ(frames[2]["size"], 8012);
  EXPECT_EQ(frames[3]["header"], (json{2, 1, 2}));
  EXPECT_EQ(frames[3]["size"], 13);
  EXPECT_EQ(frames.size(), 4u + (packet.size() + 7999) / 8000);

  rt.block_on([](Peer& p) -> base::Awaitable<bool> {
    co_await p.close();
    co_return true;
  }(peer));
}

TEST(AnsweringPeer, BadOfferFails) {
  base::Runtime rt;
  auto peer = rt.block_on(Peer::answer("not a session description", {}, loopback()));
  ASSERT_FALSE(peer.has_value());
  EXPECT_FALSE(peer.error().text().empty());
}

namespace {

Event::Channel channel_of(base::Runtime& rt, Peer& peer) {
  Event first = next_event(rt, peer);
  EXPECT_TRUE(std::holds_alternative<Event::Channel>(first.value));
  if (auto* c = std::get_if<Event::Channel>(&first.value)) return *c;
  return {};
}

bool hand(base::Runtime& rt, Writer& writer, corvane_bridge::media::Packet item) {
  return rt.block_on([](Writer& w, corvane_bridge::media::Packet p) -> base::Awaitable<bool> {
    co_return co_await w.packets.send(std::move(p));
  }(writer, std::move(item)));
}

bool queue_value(base::Runtime& rt, Writer& writer, const json& value) {
  return rt.block_on([](Writer& w, base::json::Value v) -> base::Awaitable<bool> {
    co_return co_await w.values.send(std::move(v));
  }(writer, base::json::Value::from_json(value)));
}

// Polls `done` every millisecond for up to `limit`.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

}  // namespace

// The viewer stops reading: once more than 262,144 bytes wait in the channel the writer puts
// nothing more on it (the count passes the threshold by one frame at most and stays there), and
// a value queued meanwhile goes out before the packet queued before it.
TEST(Writer, HoldsBackWhileTheViewerDoesNotReadAndSendsAQueuedValueFirst) {
  base::Runtime rt;
  Viewer viewer(json::array({{{"label", kControlLabel}}}));
  Peer peer = connect(rt, viewer);
  auto channel = channel_of(rt, peer).channel;
  ASSERT_TRUE(channel);
  ASSERT_TRUE(viewer.wait("open", std::string(kControlLabel)));
  corvane_test::TempDir dir;
  const std::string go = dir.file("go");
  viewer.send({{"stall", go}});
  ASSERT_TRUE(viewer.wait("stalling"));

  // The viewer's stall may outlast the writer's own limits. The poll is lifted too: once the
  // viewer reads again, the stack's buffered-amount-low callback must wake the writer.
  Times lifted;
  lifted.frame = 600s;
  lifted.message = 600s;
  lifted.poll = 600s;
  Writer writer = Writer::start(rt.executor(), channel, lifted);
  const corvane_bridge::media::Bytes large(8u << 20, 0x5a);
  ASSERT_TRUE(hand(rt, writer, large));
  // Sampled every millisecond until the amount has stood above the threshold for 50 samples:
  // the stack holds what it already took, and the writer waits.
  std::size_t most = 0, held = 0;
  int steady = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = channel->buffered_amount();
    most = std::max(most, now);
    steady = now > kBackPressure && now == held ? steady + 1 : 0;
    held = now;
    return steady >= 50;
  })) << "the channel never filled up";
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(channel->buffered_amount(), held) << "the writer went on past the threshold";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(most, kBackPressure + 12 + kPieceBytes);

  // Queued behind the large packet: a small packet, then a value.
  ASSERT_TRUE(hand(rt, writer, corvane_bridge::media::Bytes(1000, 0x01)));
  ASSERT_TRUE(queue_value(rt, writer, {{"type", "after"}}));
  std::ofstream(go).put('\n');
  ASSERT_TRUE(viewer.wait("resumed"));

  std::vector<json> messages;
  while (messages.size() < 3) {
    auto m = viewer.wait("message");
    ASSERT_TRUE(m) << "viewer went quiet after " << messages.size() << " messages";
    messages.push_back(*m);
  }
  EXPECT_EQ(messages[0]["id"], 1);
  EXPECT_EQ(messages[0]["length"], large.size());
  EXPECT_EQ(messages[0]["sha256"],
            sha256(std::string_view(reinterpret_cast<const char*>(large.data()), large.size())));
  EXPECT_EQ(messages[1]["id"], 2);
  EXPECT_EQ(messages[1]["json"], (json{{"type", "after"}}));
  EXPECT_EQ(messages[2]["id"], 3);
  EXPECT_EQ(messages[2]["length"], 1000);
  EXPECT_FALSE(writer.task.is_finished());
  rt.block_on([](Peer& p) -> base::Awaitable<bool> {
    co_await p.close();
    co_return true;
  }(peer));
}

// A viewer that leaves in the middle of a large packet, by closing the channel or the whole
// connection: the writer's send fails and the writer ends by itself, the peer reports the close,
// later packets are refused, and the connection's channel, peer connection and sockets are all
// released. The next viewer is then served as usual.
TEST(Writer, AViewerLeavingMidMessageEndsTheWriterAndTheNextViewerIsServed) {
  base::Runtime rt;
  std::optional<std::size_t> descriptors;
  for (std::string how : {"channel", "peer"}) {
    SCOPED_TRACE(how);
    std::weak_ptr<rtc::DataChannel> weak_channel;
    std::weak_ptr<rtc::PeerConnection> weak_connection;
    {
      Viewer viewer(json::array({{{"label", kControlLabel}}}));
      Peer peer = connect(rt, viewer);
      auto channel = channel_of(rt, peer).channel;
      ASSERT_TRUE(channel);
      weak_channel = channel;
      weak_connection = peer.connection;
      viewer.send({{"hang_up", how}, {"after", 40}});
      ASSERT_TRUE(viewer.wait("done"));

      Writer writer = Writer::start(rt.executor(), channel);
      ASSERT_TRUE(hand(rt, writer, corvane_bridge::media::Bytes(8u << 20, 0x5a)));
      ASSERT_TRUE(viewer.wait("hanging-up"));
      ASSERT_TRUE(eventually([&] { return writer.task.is_finished(); }))
          << "the writer did not end";
      auto ended = writer.task.blocking_join();
      EXPECT_TRUE(ended) << ended.error().text();  // not aborted: it left its loop
      EXPECT_TRUE(std::holds_alternative<Event::Closed>(next_event(rt, peer).value));
      EXPECT_FALSE(hand(rt, writer, corvane_bridge::media::Bytes(10, 1)));
      EXPECT_NE(channel->ready_state(), rtc::DataChannelState::Open);
      rt.block_on([](Peer& p) -> base::Awaitable<bool> {
        co_await p.close();
        co_return true;
      }(peer));
    }
    EXPECT_TRUE(eventually([&] { return weak_channel.expired() && weak_connection.expired(); }))
        << "the connection was not released";
    // The first round may open what the process keeps (the stack's own sockets); the second
    // gives back all it opens.
    if (!descriptors) {
      descriptors = open_descriptors();
    } else {
      EXPECT_TRUE(eventually([&] { return open_descriptors() <= *descriptors; }, 10s))
          << open_descriptors() << " open descriptors, " << *descriptors << " after the first";
    }
  }

  Viewer viewer(json::array({{{"label", kControlLabel}}}));
  Peer peer = connect(rt, viewer);
  auto channel = channel_of(rt, peer).channel;
  ASSERT_TRUE(channel);
  Writer writer = Writer::start(rt.executor(), channel);
  ASSERT_TRUE(queue_value(rt, writer, {{"type", "ready"}}));
  auto ready = viewer.wait("message");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["id"], 1);
  EXPECT_EQ((*ready)["json"], (json{{"type", "ready"}}));
  rt.block_on([](Peer& p) -> base::Awaitable<bool> {
    co_await p.close();
    co_return true;
  }(peer));
}
