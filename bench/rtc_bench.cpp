// Data-channel throughput, echo round trip and memory over many messages, between two of our peer
// connections on loopback (one process, the full stack: ICE, DTLS, SCTP).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>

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

// Sends `count` messages of `size` bytes from a to b, keeping at most ~1 MiB queued, and waits for all.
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
  if (!cv.wait_for(lock, 120s, [&] { return received == count; })) throw std::runtime_error("messages lost");
}

void BM_RtcToRtcThroughput(benchmark::State& state) {
  auto& p = pair();
  size_t size = static_cast<size_t>(state.range(0));
  size_t count = (64u << 20) / size;
  for (auto _ : state) pump(p, size, count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count * size * 8) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtcToRtcThroughput)->Arg(64 * 1024)->Arg(16 * 1024)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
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
BENCHMARK(BM_RtcMemoryOverManyMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
