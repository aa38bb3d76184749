// The host-agent service with the real CorvaneHost in personal-device mode on an Xvfb desktop with
// openbox, against the stand-in signalling service over TLS: Host::start to an accepted record
// (the host stopped between rounds), one "--list-apps --json" run, and Host::link for the whole
// screen on a running host. Run it in a PID namespace of its own (as root), so that the check for
// a host started by hand sees only its own processes:
//   build/tests/support/corvane_own_pids build/bench/host_agent_bench
// Percentiles come as counters (milliseconds): p50_ms, p95_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_test/desktop.hpp"
#include "corvane_test/files.hpp"
#include "support/peers.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace quenby = corvane_bridge::quenby;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Shared {
  base::Runtime rt;
  corvane_test::TempDir tmp;
  std::unique_ptr<corvane_test::XDesktop> desktop;
  std::optional<corvane_test::StreamService> service;
  std::optional<quenby::Host> host;
  std::string error;

  Shared() {
    desktop = std::make_unique<corvane_test::XDesktop>(
        corvane_test::XDesktop::Options{.window_manager = true});
    if (!desktop->ok()) {
      error = desktop->error();
      return;
    }
    auto started = corvane_test::StreamService::start(tmp.path() / "tls");
    if (!started) {
      error = started.error().text();
      return;
    }
    service.emplace(std::move(*started));
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", "bench", 1);
    ::unsetenv("USERNAME");
    ::unsetenv("VO_QUENBY_INSTANCE_ID");
    ::setenv("DISPLAY", desktop->display().c_str(), 1);
    ::setenv("SSL_CERT_FILE", service->cert().c_str(), 1);
    quenby::settings().stream_origin = service->origin();
    host.emplace(tmp.path() / "data", CORVANE_HOST, home, true, quenby::Limits{});
  }
  ~Shared() {
    if (host) rt.block_on(host->stop());
  }

  static Shared& get() {
    static Shared shared;
    return shared;
  }
};

using bench_timing::ms_since;
using bench_timing::percentiles;

void BM_HostStart(benchmark::State& state) {
  auto& s = Shared::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    s.rt.block_on(s.host->stop());
    state.ResumeTiming();
    const auto start = Clock::now();
    auto r = s.rt.block_on(s.host->start());
    ms.push_back(ms_since(start));
    if (!r) return state.SkipWithError(r.error().text().c_str());
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_HostStart)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ListApps(benchmark::State& state) {
  auto& s = Shared::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = s.rt.block_on(s.host->run({"--list-apps", "--json"}, 60s));
    ms.push_back(ms_since(start));
    if (!r) return state.SkipWithError(r.error().text().c_str());
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_ListApps)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_LinkScreen(benchmark::State& state) {
  auto& s = Shared::get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (auto r = s.rt.block_on(s.host->start()); !r)
    return state.SkipWithError(r.error().text().c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = s.rt.block_on(s.host->link(std::nullopt));
    ms.push_back(ms_since(start));
    if (!r) return state.SkipWithError(r.error().text().c_str());
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_LinkScreen)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
