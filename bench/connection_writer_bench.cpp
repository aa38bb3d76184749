// The writer's largest messages over the control channel, against the writer's own 10 s limit per
// message: 32 MiB of JSON and a 32 MiB packet into headless Chromium, an 8 MiB packet into
// aiortc; and, first, the stack alone sending the same frames into Chromium. Each iteration's
// time runs from handing the item to the writer until the viewer has the whole message; the
// writer's limits are lifted and "over_10s" counts the iterations that would have failed.
// Chromium gathers no candidates on loopback alone: this binary makes its own network namespace
// (root) before any thread starts.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/connection.hpp"
#include "support/lines_peer.hpp"
#include "support/peers.hpp"

using namespace corvane_bridge;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kAddress = "10.79.0.1";

const bool kNamespace = [] {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system(
             "ip link set lo up && ip link add cwb0 type veth peer name cwb1 && "
             "ip addr add 10.79.0.1/24 dev cwb0 && ip addr add 10.79.0.2/24 dev cwb1 && "
             "ip link set cwb0 up && ip link set cwb1 up && "
             "ip route add default via 10.79.0.2 dev cwb0") == 0;
}();

// Puts frames together in the page and reports each whole message.
constexpr const char* kCollector = R"(
(() => {
  const ch = channels['cv-control-v1'];
  let parts = [], binary = 0;
  ch.onmessage = (e) => {
    if (typeof e.data !== 'string') {
      const v = new DataView(e.data);
      binary += e.data.byteLength - 12;
      if (v.getUint32(4) + 1 === v.getUint32(8)) {
        events.push({event: 'assembled', length: binary});
        binary = 0;
      }
      return;
    }
    const [id, index, count, chunk] = JSON.parse(e.data);
    if (index === 0) parts = [];
    parts.push(chunk);
    if (index + 1 === count) {
      events.push({event: 'assembled', length: parts.join('').length});
      parts = [];
    }
  };
  return 'collecting';
})()
)";

struct Viewer {
  corvane_test::LinesPeer lines;
  base::Runtime rt;
  std::optional<connection::Peer> peer;
  std::optional<connection::Writer> writer;
  std::shared_ptr<rtc::DataChannel> channel;

  explicit Viewer(std::vector<std::string> argv) : lines(std::move(argv)) {}

  std::optional<json> next_with(const std::string& key, const std::string& value,
                                std::chrono::seconds limit = 60s) {
    return lines.next_with(key, value, limit);
  }

  // Answers the viewer's offer and starts a writer on the control channel.
  bool connect(const char* address) {
    auto offer = next_with("type", "offer", 90s);
    if (!offer) return false;
    connection::Settings settings;
    settings.engine.set_network_types({rtc::NetworkType::Udp4});
    settings.engine.set_interface_addresses({address});
    auto answered = rt.block_on(connection::Peer::answer((*offer)["sdp"], {}, settings));
    if (!answered) return false;
    peer.emplace(std::move(*answered));
    for (int i = 0; i < 500 && !peer->gathering_complete(); ++i) std::this_thread::sleep_for(10ms);
    lines.send({{"type", "answer"}, {"sdp", peer->connection->local_description()->sdp}});
    for (;;) {
      auto e =
          rt.block_on([](connection::Peer& p) -> base::Awaitable<base::Result<connection::Event>> {
            BASE_CO_TRY(auto r, co_await base::timeout(60s, p.events.recv()));
            co_return std::move(r);
          }(*peer));
      if (!e) return false;
      if (auto* ch = std::get_if<connection::Event::Channel>(&e->value)) {
        channel = ch->channel;
        // Lifted, so that a slow message is timed rather than ending the writer; over_10s counts
        // the iterations past the writer's own limit.
        connection::Times lifted;
        lifted.frame = 600s;
        lifted.message = 600s;
        writer.emplace(connection::Writer::start(rt.executor(), ch->channel, lifted));
        return true;
      }
    }
  }

  bool hand(media::Packet item) {
    return rt.block_on([](connection::Writer& w, media::Packet p) -> base::Awaitable<bool> {
      co_return co_await w.packets.send(std::move(p));
    }(*writer, std::move(item)));
  }
};

Viewer* chromium() {
  static Viewer* v = [] {
    auto* v = new Viewer({"/usr/bin/python3", CORVANE_PEERS_DIR "/rtc/chromium_peer.py", "offer"});
    if (!kNamespace || !v->connect(kAddress)) return static_cast<Viewer*>(nullptr);
    v->lines.send({{"cmd", "eval"}, {"js", kCollector}});
    if (!v->next_with("event", "eval")) return static_cast<Viewer*>(nullptr);
    return v;
  }();
  return v;
}

Viewer* aiortc() {
  static Viewer* v = [] {
    auto* v = new Viewer({"/usr/bin/python3", CORVANE_PEERS_DIR "/rtc/aiortc_peer.py", "viewer"});
    v->lines.send({{"channels", json::array({{{"label", "cv-control-v1"}}})}});
    return v->connect("127.0.0.1") ? v : nullptr;
  }();
  return v;
}

// Hands one item per iteration to the writer and waits for the viewer's whole-message report.
void run(benchmark::State& state, Viewer* viewer, const std::string& done_key,
         std::function<media::Packet()> make, std::size_t bytes) {
  if (!viewer) return state.SkipWithError("no viewer (needs root, Chromium and aiortc)");
  for (auto _ : state) {
    auto item = make();
    const auto began = std::chrono::steady_clock::now();
    if (!viewer->hand(std::move(item))) return state.SkipWithError("the writer has ended");
    auto got = viewer->next_with("event", done_key, 120s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!got) return state.SkipWithError("the viewer did not get the whole message");
    state.SetIterationTime(took.count());
    if (took > connection::Times{}.message) state.counters["over_10s"] += 1;
  }
  state.counters["Mbit/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytes * 8) / 1e6, benchmark::Counter::kIsRate);
}

// The stack alone, for comparison: the same 32 MiB as 4,195 binary frames put on the channel
// directly, held back at the writer's threshold by the stack's buffered-amount-low callback.
void BM_StackFramesToChromium(benchmark::State& state) {
  Viewer* viewer = chromium();
  if (!viewer) return state.SkipWithError("no viewer (needs root and Chromium)");
  const auto& channel = viewer->channel;
  std::mutex m;
  std::condition_variable cv;
  channel->set_buffered_amount_low_threshold(connection::kBackPressure);
  channel->on_buffered_amount_low([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  const std::size_t n = connection::kOutboundMessageLimit;
  const std::size_t count = (n + connection::kPieceBytes - 1) / connection::kPieceBytes;
  std::string frame;
  std::uint32_t id = 1000;
  const auto be32 = [](char* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<char>(v >> (24 - 8 * k));
  };
  for (auto _ : state) {
    ++id;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t piece = std::min(connection::kPieceBytes, n - i * connection::kPieceBytes);
      frame.assign(12 + piece, 'Z');
      be32(frame.data(), id);
      be32(frame.data() + 4, static_cast<std::uint32_t>(i));
      be32(frame.data() + 8, static_cast<std::uint32_t>(count));
      {
        std::unique_lock lock(m);
        while (channel->buffered_amount() > connection::kBackPressure) cv.wait_for(lock, 100ms);
      }
      if (!channel->send_binary(std::string_view(frame)))
        return state.SkipWithError("the channel refused a frame");
    }
    auto got = viewer->next_with("event", "assembled", 120s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!got) return state.SkipWithError("the viewer did not get the whole message");
    state.SetIterationTime(took.count());
  }
  channel->on_buffered_amount_low(nullptr);
  state.counters["Mbit/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n * 8) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StackFramesToChromium)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_JsonToChromium(benchmark::State& state) {
  const std::size_t n = connection::kOutboundMessageLimit;
  run(
      state, chromium(), "assembled",
      [n] { return media::Packet(base::json::Value(std::string(n - 2, 'a'))); }, n);
}
BENCHMARK(BM_JsonToChromium)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PacketToChromium(benchmark::State& state) {
  const std::size_t n = connection::kOutboundMessageLimit;
  run(
      state, chromium(), "assembled", [n] { return media::Packet(media::Bytes(n, 0x5a)); }, n);
}
BENCHMARK(BM_PacketToChromium)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PacketToAiortc(benchmark::State& state) {
  const std::size_t n = 8u << 20;
  run(
      state, aiortc(), "message", [n] { return media::Packet(media::Bytes(n, 0x5a)); }, n);
}
BENCHMARK(BM_PacketToAiortc)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
