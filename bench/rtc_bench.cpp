// Data-channel throughput, echo round trip and memory over many messages, between two of our peer
// connections on loopback (one process, the full stack: ICE, DTLS, SCTP).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

using namespace rtc;
using namespace rtc::test;

struct Pair {
  Runtime rt{4};
  Api api = loopback_api();
  Peer a, b;
  std::shared_ptr<DataChannel> out, in;

  Pair() {
    a = make_peer(rt, api);
    b = make_peer(rt, api);
    forward_candidates(rt, a, b.pc);
    forward_candidates(rt, b, a.pc);
    out = *a.pc->create_data_channel("bench");
    auto r = rt.run(negotiate(a.pc, b.pc));
    if (!r || !r->empty()) throw std::runtime_error("negotiation failed");
    b.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; });
    in = *b.channels->pop();
    while (out->ready_state() != DataChannelState::Open) std::this_thread::sleep_for(1ms);
  }
};

Pair& pair() {
  static Pair* p = new Pair;  // one connection for all benchmarks; closed with the process
  return *p;
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Sends `count` messages of `size` bytes from a to b, keeping at most ~1 MiB queued, and waits for
// all.
void pump(Pair& p, size_t size, size_t count) {
  std::mutex m;
  std::condition_variable cv;
  size_t received = 0;
  p.in->on_message([&](DataChannelMessage) {
    std::lock_guard lock(m);
    if (++received == count) cv.notify_all();
  });
  p.out->set_buffered_amount_low_threshold(256 * 1024);
  p.out->on_buffered_amount_low([&] { cv.notify_all(); });
  std::string payload(size, 'x');
  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, 100ms, [&] { return p.out->buffered_amount() < 1024 * 1024; });
    }
    if (!p.out->send_binary(payload)) throw std::runtime_error("send failed");
  }
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, 120s, [&] { return received == count; }))
    throw std::runtime_error("messages lost");
}

void BM_RtcToRtcThroughput(benchmark::State& state) {
  auto& p = pair();
  size_t size = static_cast<size_t>(state.range(0));
  size_t count = (64u << 20) / size;
  for (auto _ : state) pump(p, size, count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count * size * 8) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtcToRtcThroughput)
    ->Arg(64 * 1024)
    ->Arg(16 * 1024)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RtcToRtcEcho(benchmark::State& state) {
  auto& p = pair();
  std::mutex m;
  std::condition_variable cv;
  bool back = false;
  p.in->on_message([&](DataChannelMessage msg) { (void)p.in->send_text(msg.data); });
  p.out->on_message([&](DataChannelMessage) {
    std::lock_guard lock(m);
    back = true;
    cv.notify_all();
  });
  std::vector<double> rtts;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(m);
      back = false;
    }
    (void)p.out->send_text("ping");
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return back; });
    rtts.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(rtts.begin(), rtts.end());
  state.counters["p50_us"] = rtts[rtts.size() / 2];
  state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
  p.out->on_message(nullptr);
}
BENCHMARK(BM_RtcToRtcEcho)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 100,000 messages through the stack: the resident size should not grow with the count.
void BM_RtcMemoryOverManyMessages(benchmark::State& state) {
  auto& p = pair();
  pump(p, 1024, 20000);  // warm up caches and pools
  long before = rss_kb();
  for (auto _ : state) pump(p, 1024, 100000);
  long after = rss_kb();
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["rss_growth_kb"] = static_cast<double>(after - before);
}
BENCHMARK(BM_RtcMemoryOverManyMessages)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// rtc to Chromium: only inside the network namespace that bench/rtc_peers_bench.sh makes
// (RTC_BENCH_CHROMIUM=1), since Chromium gathers no candidates on loopback alone.
struct ChromiumPair {
  Runtime rt{4};
  Api api = [] {
    SettingEngine s;
    s.set_network_types({NetworkType::Udp4});
    s.set_interface_addresses({"10.77.0.1"});
    return Api(s);
  }();
  Peer us;
  std::shared_ptr<DataChannel> ch;
  LineProcess chromium{
      {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtc/chromium_peer.py",
       "answer"},
      "/tmp/rtc_bench_chromium.log"};

  std::optional<nlohmann::json> next_with(const std::string& key, const std::string& value) {
    for (;;) {
      auto line = chromium.read_line(120s);
      if (!line) return std::nullopt;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.value(key, "") == value) return j;
    }
  }

  ChromiumPair() {
    us = make_peer(rt, api);
    ch = *us.pc->create_data_channel("bench");
    auto offered = rt.run([&]() -> boost::asio::awaitable<std::string> {
      auto o = co_await us.pc->create_offer();
      (void)co_await us.pc->set_local_description(*o);
      co_return std::string();
    }());
    us.candidates->wait_for([](const auto& c) { return !c.has_value(); });
    chromium.write_line(
        nlohmann::json{{"type", "offer"}, {"sdp", us.pc->local_description()->sdp}}.dump());
    auto answer = next_with("type", "answer");
    if (!answer) throw std::runtime_error("no answer from chromium");
    auto applied = rt.run(
        [&, sdp = (*answer)["sdp"].get<std::string>()]() -> boost::asio::awaitable<std::string> {
          SessionDescription a{SdpType::Answer, sdp};
          (void)co_await us.pc->set_remote_description(a);
          co_return std::string();
        }());
    if (!next_with("event", "datachannel")) throw std::runtime_error("chromium saw no channel");
    while (ch->ready_state() != DataChannelState::Open) std::this_thread::sleep_for(1ms);
  }
};

ChromiumPair& chromium_pair() {
  static ChromiumPair* p = new ChromiumPair;
  return *p;
}

void BM_RtcToChromiumThroughput(benchmark::State& state) {
  auto& p = chromium_pair();
  const size_t size = 64 * 1024, count = (64u << 20) / size;
  std::string payload(size, 'x');
  std::mutex m;
  std::condition_variable cv;
  p.ch->set_buffered_amount_low_threshold(256 * 1024);
  p.ch->on_buffered_amount_low([&] { cv.notify_all(); });
  for (auto _ : state) {
    // Chromium counts instead of echoing, and says when all bytes are in.
    std::string js =
        "window.got = 0; channels['bench'].onmessage = (e) => { got += e.data.byteLength; if (got "
        ">= " +
        std::to_string(count * size) + ") events.push({event: 'done'}); }; 1";
    p.chromium.write_line(nlohmann::json{{"cmd", "eval"}, {"js", js}}.dump());
    p.next_with("event", "eval");
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, 100ms, [&] { return p.ch->buffered_amount() < 1024 * 1024; });
      }
      (void)p.ch->send_binary(payload);
    }
    if (!p.next_with("event", "done")) throw std::runtime_error("chromium did not get everything");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count * size * 8) / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_RtcToChromiumEcho(benchmark::State& state) {
  auto& p = chromium_pair();
  p.chromium.write_line(nlohmann::json{
      {"cmd", "eval"},
      {"js", "channels['bench'].onmessage = (e) => channels['bench'].send(e.data); 1"}}
                            .dump());
  p.next_with("event", "eval");
  std::mutex m;
  std::condition_variable cv;
  bool back = false;
  p.ch->on_message([&](DataChannelMessage) {
    std::lock_guard lock(m);
    back = true;
    cv.notify_all();
  });
  std::vector<double> rtts;
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      back = false;
    }
    auto start = std::chrono::steady_clock::now();
    (void)p.ch->send_text("ping");
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return back; });
    rtts.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(rtts.begin(), rtts.end());
  state.counters["p50_us"] = rtts[rtts.size() / 2];
  state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
}

[[maybe_unused]] const bool kChromiumRegistered = [] {
  if (!std::getenv("RTC_BENCH_CHROMIUM")) return false;
  benchmark::RegisterBenchmark("BM_RtcToChromiumThroughput", BM_RtcToChromiumThroughput)
      ->UseManualTime()
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RtcToChromiumEcho", BM_RtcToChromiumEcho)
      ->Iterations(2000)
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
