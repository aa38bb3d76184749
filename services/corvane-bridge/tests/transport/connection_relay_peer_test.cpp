// The answering peer behind a TURN server reachable only over TCP: coturn with a TCP listener
// alone, and headless Chromium as the viewer (tests/peers/rtc/chromium_peer.py); Chromium's offer
// with a video section; and the writer's largest messages into Chromium. Chromium gathers
// no candidates on loopback alone, so this binary runs in a network namespace of its own with a
// veth pair (10.78.0.1 <-> 10.78.0.2), made before any thread starts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/connection.hpp"
#include "rtc/turn_tcp.hpp"
#include "support/json_value.hpp"
#include "support/peers.hpp"

using namespace corvane_bridge;
using namespace std::chrono_literals;
using base::json::Value;

namespace {

constexpr const char* kAddress = "10.78.0.1";

struct Namespace {
  bool ready = false;
  Namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return;
    ready = std::system(
                "ip link set lo up && ip link add cbr0 type veth peer name cbr1 && "
                "ip addr add 10.78.0.1/24 dev cbr0 && ip addr add 10.78.0.2/24 dev cbr1 && "
                "ip link set cbr0 up && ip link set cbr1 up && "
                "ip route add default via 10.78.0.2 dev cbr0") == 0;
  }
};
const Namespace& test_namespace() {
  static const Namespace ns;
  return ns;
}
[[maybe_unused]] const Namespace& kNamespaceAtLoad = test_namespace();

// Our ICE agent gathers on loopback, where the relays' UDP ports are.
connection::Settings loopback() {
  connection::Settings s;
  s.engine.set_network_types({rtc::NetworkType::Udp4});
  s.engine.set_interface_addresses({"127.0.0.1"});
  return s;
}

protocol::IceServer turn_tcp_server(std::uint16_t port) {
  return protocol::IceServer{
      {fmt::format("turn:{}:{}?transport=tcp", kAddress, port)}, "corvane", "relay-secret"};
}

bool has_relay(const std::vector<protocol::Candidate>& candidates) {
  for (const auto& c : candidates)
    if (rtc::turn_tcp::candidate_is_relay(c.candidate)) return true;
  return false;
}

// The SDP without the candidate lines for which `drop` holds.
template <typename F>
std::string drop_candidates(const std::string& sdp, F drop) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string_view line(sdp.data() + at, end - at);
    if (!line.starts_with("a=candidate:") || !drop(line)) out += line;
    at = end;
  }
  return out;
}

// The answer with our relay candidates as its only candidates.
std::string relay_only(const std::string& answer,
                       const std::vector<protocol::Candidate>& candidates) {
  std::string out = drop_candidates(answer, [](std::string_view) { return true; });
  for (const auto& c : candidates)
    if (rtc::turn_tcp::candidate_is_relay(c.candidate)) out += "a=" + c.candidate + "\r\n";
  return out;
}

// Headless Chromium as the offering viewer (chromium_peer.py), `more` its further arguments.
corvane_test::Process chromium_viewer(std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", CORVANE_PEERS_DIR "/rtc/chromium_peer.py",
                                   "offer"};
  argv.insert(argv.end(), more.begin(), more.end());
  return corvane_test::Process(std::move(argv), {.pipe_stdin = true, .pipe_stdout = true});
}
// The viewer's offer; empty when it made none (its Chromium starts slowly on a loaded machine).
std::string offer_of(corvane_test::Process& viewer) {
  if (!viewer.started()) return "";
  auto line = viewer.read_line(90s);
  if (!line) return "";
  auto offer = base::json::parse(*line);
  if (!offer || !offer->member("sdp").is_string()) return "";
  return offer->member("sdp").as_string();
}

// The next event that is not a candidate, or Closed after 30 s.
connection::Event next_event(base::Runtime& rt, connection::Peer& peer) {
  for (;;) {
    auto e =
        rt.block_on([](connection::Peer& p) -> base::Awaitable<base::Result<connection::Event>> {
          BASE_CO_TRY(auto r, co_await base::timeout(30s, p.events.recv()));
          co_return std::move(r);
        }(peer));
    if (!e) return connection::Event{connection::Event::Closed{}};
    if (!std::holds_alternative<connection::Event::Candidate>(e->value)) return std::move(*e);
  }
}

TEST(AnsweringPeerRelay, AnswersWithARelayCandidateAndTheViewerOpensTheChannel) {
  ASSERT_TRUE(test_namespace().ready) << "needs root for a network namespace";
  auto coturn = corvane_test::Coturn::start("corvane", "relay-secret", "corvane.test", kAddress);
  ASSERT_TRUE(coturn) << coturn.error().text();
  auto viewer = chromium_viewer();
  const std::string offer = offer_of(viewer);
  ASSERT_FALSE(offer.empty()) << "Chromium made no offer";

  base::Runtime rt;
  auto peer =
      rt.block_on(connection::Peer::answer(offer, {turn_tcp_server(coturn->port())}, loopback()));
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_TRUE(peer->candidates->buffer.prefer_relay());
  const auto candidates = peer->local_candidates();
  ASSERT_TRUE(has_relay(candidates)) << "answering waits for the relay candidate";

  // The viewer learns no candidate of ours but the relay's. (Both ends share this namespace, so
  // ICE may still settle on a loopback pair it finds by itself: what carries the channel is not
  // checked here.)
  viewer.write_line(
      Value::object({{"type", "answer"},
                     {"sdp", relay_only(peer->connection->local_description()->sdp, candidates)}})
          .dump());
  auto first = next_event(rt, *peer);
  ASSERT_TRUE(std::holds_alternative<connection::Event::Channel>(first.value));
  auto channel = std::get<connection::Event::Channel>(first.value).channel;
  ASSERT_TRUE(channel->send_text("through the relay"));
  auto echo = next_event(rt, *peer);
  ASSERT_TRUE(std::holds_alternative<connection::Event::Message>(echo.value));
  EXPECT_EQ(std::get<connection::Event::Message>(echo.value).text, "echo:through the relay");
  rt.block_on([](connection::Peer& p) -> base::Awaitable<bool> {
    co_await p.close();
    co_return true;
  }(*peer));
}

TEST(AnsweringPeerRelay, ADeadTurnPortEndsTheWaitAfterAboutTwoSeconds) {
  ASSERT_TRUE(test_namespace().ready) << "needs root for a network namespace";
  // Nothing listens on this port of the namespace address.
  const std::uint16_t dead = corvane_test::free_port(false);
  auto viewer = chromium_viewer();
  const std::string offer = offer_of(viewer);
  ASSERT_FALSE(offer.empty()) << "Chromium made no offer";

  base::Runtime rt;
  const auto began = std::chrono::steady_clock::now();
  auto peer = rt.block_on(connection::Peer::answer(offer, {turn_tcp_server(dead)}, loopback()));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_GE(took, connection::Times{}.relay_wait - 50ms);
  EXPECT_LT(took, connection::Times{}.relay_wait + 5s);
  EXPECT_FALSE(has_relay(peer->local_candidates()));
  rt.block_on([](connection::Peer& p) -> base::Awaitable<bool> {
    co_await p.close();
    co_return true;
  }(*peer));
}

// Chromium puts text frames together as the viewer page does and reports each message.
constexpr const char* kCollector = R"(
(() => {
  const ch = channels['cv-control-v1'];
  let parts = [], frames = 0, binary = 0;
  ch.onmessage = (e) => {
    frames++;
    if (typeof e.data !== 'string') {
      const v = new DataView(e.data);
      binary += e.data.byteLength - 12;
      if (v.getUint32(4) + 1 === v.getUint32(8)) {
        events.push({event: 'assembled', kind: 'binary', id: v.getUint32(0), count: v.getUint32(8),
                     length: binary, frames});
        binary = 0;
      }
      return;
    }
    const [id, index, count, chunk] = JSON.parse(e.data);
    if (index === 0) parts = [];
    parts.push(chunk);
    if (index + 1 === count) {
      const text = parts.join('');
      parts = [];
      let value = null;
      try { value = JSON.parse(text); } catch (err) {}
      events.push({event: 'assembled', kind: 'text', id, count, length: text.length, frames,
                   value: typeof value === 'string' ? value.length : value});
    }
  };
  return 'collecting';
})()
)";

std::optional<Value> next_with(corvane_test::Process& viewer, const std::string& event,
                               std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = viewer.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    auto j = base::json::parse(*line);
    if (j && j->member("event").is_text(event)) return std::move(*j);
  }
  return std::nullopt;
}

// Answers Chromium's offer on the namespace address with every candidate gathered, and hands
// Chromium the answer.
base::Result<connection::Peer> answer_chromium(base::Runtime& rt, corvane_test::Process& viewer,
                                               const std::string& offer) {
  connection::Settings settings;
  settings.engine.set_network_types({rtc::NetworkType::Udp4});
  settings.engine.set_interface_addresses({kAddress});
  auto peer = rt.block_on(connection::Peer::answer(offer, {}, settings));
  if (!peer) return peer;
  for (int i = 0; i < 500 && !peer->gathering_complete(); ++i) std::this_thread::sleep_for(10ms);
  viewer.write_line(
      Value::object({{"type", "answer"}, {"sdp", peer->connection->local_description()->sdp}})
          .dump());
  return peer;
}

// Chromium's offer with a video section before the data channels' (the section its BUNDLE group
// names first): our peer has no media, so the answer declines the video section; Chromium takes
// that answer and the control channel carries messages both ways.
TEST(AnsweringPeerChromium, AnExtraVideoSectionIsDeclinedAndTheChannelWorks) {
  ASSERT_TRUE(test_namespace().ready) << "needs root for a network namespace";
  auto viewer = chromium_viewer({"--video"});
  const std::string offer = offer_of(viewer);
  ASSERT_FALSE(offer.empty()) << "Chromium made no offer";
  ASSERT_LT(offer.find("m=video "), offer.find("m=application ")) << offer;

  base::Runtime rt;
  auto peer = answer_chromium(rt, viewer, offer);
  ASSERT_TRUE(peer) << peer.error().text();
  const std::string answer = peer->connection->local_description()->sdp;
  EXPECT_NE(answer.find("m=video 0 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=application 9 "), std::string::npos) << answer;

  auto first = next_event(rt, *peer);
  ASSERT_TRUE(std::holds_alternative<connection::Event::Channel>(first.value));
  auto channel = std::get<connection::Event::Channel>(first.value).channel;
  EXPECT_EQ(channel->label(), connection::kControlLabel);
  ASSERT_TRUE(channel->send_text("beside a declined video section"));
  auto echo = next_event(rt, *peer);
  ASSERT_TRUE(std::holds_alternative<connection::Event::Message>(echo.value));
  EXPECT_EQ(std::get<connection::Event::Message>(echo.value).text,
            "echo:beside a declined video section");

  // Chromium stops the declined transceiver (and drops it from its list); the connection is up.
  viewer.write_line(Value::object({{"cmd", "eval"},
                                   {"js",
                                    "JSON.stringify([pc.connectionState, pc.getTransceivers().map("
                                    "(t) => t.currentDirection)])"}})
                        .dump());
  auto state = next_with(viewer, "eval");
  ASSERT_TRUE(state);
  const Value& value = state->member("value");
  ASSERT_TRUE(value.is_string()) << state->dump();
  EXPECT_EQ(base::json::parse(value.as_string()).value_or(Value()),
            Value::array({"connected", Value::array({})}));
  rt.block_on([](connection::Peer& p) -> base::Awaitable<bool> {
    co_await p.close();
    co_return true;
  }(*peer));
}

// The largest JSON message the writer may send: 33,554,432 bytes in 4,195 frames, put together
// by Chromium; one byte more is refused before anything is sent. The time limit is lifted here;
// bench/ times the transfer.
TEST(WriterToChromium, TheLargestJsonMessageArrivesWhole) {
  ASSERT_TRUE(test_namespace().ready) << "needs root for a network namespace";
  auto viewer = chromium_viewer();
  const std::string offer = offer_of(viewer);
  ASSERT_FALSE(offer.empty()) << "Chromium made no offer";

  base::Runtime rt;
  auto peer = answer_chromium(rt, viewer, offer);
  ASSERT_TRUE(peer) << peer.error().text();
  auto first = next_event(rt, *peer);
  ASSERT_TRUE(std::holds_alternative<connection::Event::Channel>(first.value));
  auto channel = std::get<connection::Event::Channel>(first.value).channel;
  viewer.write_line(Value::object({{"cmd", "eval"}, {"js", kCollector}}).dump());
  ASSERT_TRUE(next_with(viewer, "eval"));

  connection::Times lifted;
  lifted.message = 600s;
  lifted.frame = 600s;
  connection::Frames frames(1, lifted);
  const Value largest = std::string(connection::kOutboundMessageLimit - 2, 'a');
  const auto began = std::chrono::steady_clock::now();
  auto sent = rt.block_on(frames.send(channel, largest));
  std::string chromium_saw;  // its events tell which side gave up
  if (!sent)
    while (auto line = viewer.read_line(5s)) chromium_saw += "\n" + *line;
  ASSERT_TRUE(sent) << sent.error().text() << chromium_saw;
  auto got = next_with(viewer, "assembled", 300s);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(got) << "Chromium did not put the message together";
  EXPECT_EQ(got->member("kind"), "text");
  EXPECT_EQ(got->member("id"), 1);
  EXPECT_EQ(got->member("count"), 4195);
  EXPECT_EQ(got->member("frames"), 4195);
  EXPECT_EQ(got->member("length"), connection::kOutboundMessageLimit);
  EXPECT_EQ(got->member("value"), connection::kOutboundMessageLimit - 2);
  RecordProperty("seconds", std::to_string(took.count()));
  EXPECT_EQ(frames.next_id, 2u);

  // One byte more: refused, nothing sent, the id unchanged; the next message is still id 2.
  auto over = rt.block_on(
      frames.send(channel, Value(std::string(connection::kOutboundMessageLimit - 1, 'a'))));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "outbound message size");
  ASSERT_TRUE(rt.block_on(frames.send(channel, Value("after"))));
  auto after = next_with(viewer, "assembled");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->member("id"), 2);
  EXPECT_EQ(after->member("frames"), 4196);
  rt.block_on([](connection::Peer& p) -> base::Awaitable<bool> {
    co_await p.close();
    co_return true;
  }(*peer));
}

}  // namespace
