// The answering peer and the framing against a real viewer: python3-aiortc on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/connection.hpp"
#include "support/peers.hpp"

using namespace corvane_bridge::connection;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

Settings loopback() {
  Settings s;
  s.engine.set_network_types({rtc::NetworkType::Udp4});
  s.engine.set_interface_addresses({"127.0.0.1"});
  return s;
}

// The framed aiortc viewer of tests/peers/rtc/aiortc_peer.py.
class Viewer {
 public:
  explicit Viewer(const json& channels)
      : process_(
            {"/usr/bin/python3", std::string(CORVANE_PEERS_DIR) + "/rtc/aiortc_peer.py", "viewer"},
            {.pipe_stdin = true, .pipe_stdout = true}) {
    process_.write_line(json{{"channels", channels}}.dump());
  }
  std::optional<json> next(std::chrono::milliseconds limit = 20s) {
    auto line = process_.read_line(limit);
    if (!line) return std::nullopt;
    return json::parse(*line, nullptr, false);
  }
  // The next line with this "event" (and label), skipping others.
  std::optional<json> wait(const std::string& event, const std::string& label = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!j) return std::nullopt;
      if (j->value("event", "") == event && (label.empty() || j->value("label", "") == label))
        return j;
    }
    return std::nullopt;
  }
  void send(const json& command) { process_.write_line(command.dump()); }

 private:
  corvane_test::Process process_;
};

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
      auto r = co_await base::timeout(20s, p.events.recv());
      if (!r) co_return std::unexpected(r.error());
      co_return std::move(*r);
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
    got = *r;
  }
  EXPECT_EQ(*got, hello);

  // Our answer "ready" goes out as message 0, the writer's messages follow from 1.
  Frames outbound;
  ASSERT_TRUE(rt.block_on(outbound.send(channel, json{{"type", "ready"}})).has_value());
  auto ready = viewer.wait("message");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["id"], 0);
  EXPECT_EQ((*ready)["json"], (json{{"type", "ready"}}));

  Writer writer = Writer::start(rt.executor(), channel);
  const std::string ascii(8001 - 2, 'b');  // with its quotes, 8,001 units of JSON text

  const corvane_bridge::media::Bytes packet(8 * 1024 * 1024, 0x5a);
  rt.block_on([](Writer& w, std::string ascii,
                 corvane_bridge::media::Bytes packet) -> base::Awaitable<bool> {
    EXPECT_TRUE(co_await w.values.send(json(ascii)));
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
