// Browser::open of a link on the controlled browser (Debian's Chromium behind a "Google
// Chrome.app" under a scratch HOME): with the browser already running, and with a launch under
// a fresh profile. Every identity check of the real system programs is part of the time.
// Percentiles come as counters (milliseconds): p50_ms, p95_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/browser.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/net.hpp"
#include "corvane_test/process.hpp"
#include "support/electron_standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace browser = corvane_bridge::browser;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Shared {
  base::Runtime rt;
  corvane_test::TempDir tmp;
  fs::path executable;
  std::optional<corvane_test::Process> pages;
  std::string origin;

  Shared() {
    const fs::path home = tmp.path() / "home";
    ::setenv("HOME", home.c_str(), 1);
    const fs::path bundle = corvane_test::make_chromium_bundle(
        home / "Applications", "Google Chrome", "com.google.Chrome", "EQHXZ8M8AV");
    executable = bundle / "Contents/MacOS/Google Chrome";
    const std::uint16_t port = corvane_test::free_port(false);
    pages.emplace(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
        "--directory", std::string(CORVANE_PEERS_DIR) + "/electron_standin/pages"});
    corvane_test::wait_for_tcp(port, 10s);
    origin = "http://127.0.0.1:" + std::to_string(port);
  }
  ~Shared() { corvane_test::end_processes_of(executable); }

  static Shared& get() {
    static Shared shared;
    return shared;
  }
};

void percentiles(benchmark::State& state, std::vector<double>& samples_ms) {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  state.counters["p50_ms"] = samples_ms[samples_ms.size() / 2];
  state.counters["p95_ms"] = samples_ms[samples_ms.size() * 95 / 100];
}

void BM_OpenRunning(benchmark::State& state) {
  auto& s = Shared::get();
  browser::Controlled b(s.tmp.path() / "running");
  if (auto r = s.rt.block_on(b.ensure()); !r) {
    state.SkipWithError(r.error().text().c_str());
    return;
  }
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto w = s.rt.block_on(b.open(s.origin + "/index.html?" + std::to_string(n++)));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!w) {
      state.SkipWithError(w.error().text().c_str());
      return;
    }
  }
  percentiles(state, samples);
  corvane_test::end_processes_of(s.executable);
}
BENCHMARK(BM_OpenRunning)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenWithLaunch(benchmark::State& state) {
  auto& s = Shared::get();
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    browser::Controlled b(s.tmp.path() / ("launch" + std::to_string(n++)));
    const auto t0 = Clock::now();
    auto w = s.rt.block_on(b.open(s.origin + "/index.html"));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    corvane_test::end_processes_of(s.executable);
    state.ResumeTiming();
    if (!w) {
      state.SkipWithError(w.error().text().c_str());
      return;
    }
  }
  percentiles(state, samples);
}
BENCHMARK(BM_OpenWithLaunch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
