// Latency from an inbound "42" frame to the host's main-loop queue, under a burst of 1,000
// candidate events: frames go through the connection protocol (parse, read the relay, post) on
// the socket's side while a main-loop stand-in takes them off the queue on its own thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "quenby_host/socketio_client.hpp"

namespace sio = quenby_host::socketio_client;
using Clock = std::chrono::steady_clock;

static void BM_CandidateBurstToMainLoop(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  std::vector<std::string> frames;
  for (int i = 0; i < burst; ++i) {
    nlohmann::json payload = {
        {"data",
         {{"sessionId", "grant-1"},
          {"candidate",
           {{"candidate", "candidate:" + std::to_string(i) + " 1 udp 2122260223 192.0.2.10 5" +
                              std::to_string(1000 + i) +
                              " typ host generation 0 ufrag abcd network-id 1"},
            {"sdpMid", "0"},
            {"sdpMLineIndex", 0}}}}}};
    frames.push_back("42" + nlohmann::json::array({"nativeWebRtcCandidate", payload}).dump());
  }
  double total_mean = 0, total_max = 0;
  for (auto _ : state) {
    auto [out_tx, out_rx] = base::unbounded<sio::OutboundMessage>();
    auto [tx, rx] = base::unbounded<sio::MainLoopItem>();
    sio::ConnectionProtocol protocol("uuid", "password", sio::SocketIoSender(std::move(out_tx)),
                                     tx);
    std::vector<Clock::time_point> sent(burst), seen(burst);
    std::thread main_loop([&, &rx = rx] {
      for (int i = 0; i < burst; ++i) {
        auto item = rx.blocking_recv();
        seen[i] = Clock::now();
        benchmark::DoNotOptimize(item);
      }
    });
    for (int i = 0; i < burst; ++i) {
      sent[i] = Clock::now();
      protocol.on_text(frames[i]);
    }
    main_loop.join();
    double sum = 0, worst = 0;
    for (int i = 0; i < burst; ++i) {
      double us = std::chrono::duration<double, std::micro>(seen[i] - sent[i]).count();
      sum += us;
      worst = std::max(worst, us);
    }
    total_mean += sum / burst;
    total_max = std::max(total_max, worst);
  }
  state.counters["mean_latency_us"] = total_mean / static_cast<double>(state.iterations());
  state.counters["max_latency_us"] = total_max;
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_CandidateBurstToMainLoop)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
