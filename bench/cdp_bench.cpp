// The DevTools client against headless Chromium: the round trip of Cdp::evaluate("1"), a
// screenshot call, and one finished screenshot-patch frame of the canvases fixture page.
// Percentiles come as counters (microseconds): p50_us, p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/media.hpp"
#include "support/chromium.hpp"

using namespace corvane_bridge;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// One browser and one page for the whole run.
struct Shared {
  corvane_test::Browser browser;
  std::string target;
  std::optional<cdp::Cdp> page;

  static Shared& get() {
    static auto* shared = [] {
      auto* s = new Shared();
      auto [target, page] = s->browser.open("canvases.html");
      s->target = target;
      s->page.emplace(std::move(page));
      return s;
    }();
    return *shared;
  }
};

void percentiles(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["p50_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[samples_us.size() * 99 / 100];
}

template <typename F>
void timed(benchmark::State& state, F&& body) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  percentiles(state, samples);
}

void BM_Evaluate(benchmark::State& state) {
  auto& s = Shared::get();
  timed(state, [&] {
    auto v = s.browser.run(s.page->evaluate("1"));
    if (!v) state.SkipWithError(v.error().text().c_str());
  });
}
BENCHMARK(BM_Evaluate)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_Screenshot(benchmark::State& state) {
  auto& s = Shared::get();
  const auto params = base::json::Value::object(
      {{"captureBeyondViewport", false}, {"format", "png"}, {"fromSurface", true}});
  timed(state, [&] {
    auto v = s.browser.run(s.page->call("Page.captureScreenshot", params));
    if (!v) state.SkipWithError(v.error().text().c_str());
  });
}
BENCHMARK(BM_Screenshot)->Iterations(50)->Unit(benchmark::kMillisecond);

// From the first tick of an unchanged frame to the tick that finishes it, ticking every 1 ms
// while the job runs: what Capture::finish counts as the frame's elapsed time.
void BM_CaptureFrame(benchmark::State& state) {
  auto& s = Shared::get();
  const auto stream = base::Uuid::new_v4();
  (void)s.browser.run(s.page->evaluate("window.__cvStream = '" + stream.to_string() +
                                       "'; fixture.show([1, 2, 3])"));
  media::Capture capture(
      media::Times{.initial = 1ms, .busy = 1ms, .moved = 1ms, .changed = 1ms, .longest = 1ms});
  timed(state, [&] {
    do {
      auto r = s.browser.run(capture.tick(stream, *s.page));
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      if (capture.job) std::this_thread::sleep_for(1ms);
    } while (capture.job);
  });
}
BENCHMARK(BM_CaptureFrame)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
