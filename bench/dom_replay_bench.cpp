// Click replay through dom::Page::perform against headless Chromium with the recorder attached
// (the replay fixture page): from the call to the page's mousedown and click, and the call as a
// whole, then each kind of round trip the click is made of on its own.
// Percentiles come as counters in milliseconds: p50_ms, p95_ms (and per phase for the click).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/record.hpp"
#include "corvane_bridge/dom/input.hpp"
#include "corvane_test/files.hpp"
#include "support/attached_page.hpp"

using namespace corvane_bridge;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// One browser and one attached page for the whole run.
struct Shared {
  corvane_test::Browser browser;
  corvane_test::TempDir folder;
  corvane_test::AttachedPage attached;

  static Shared& get() {
    static auto* shared = [] {
      auto* s = new Shared();
      s->attached = corvane_test::AttachedPage::attach(s->browser, "replay.html", s->folder.path());
      return s;
    }();
    return *shared;
  }
  dom::Page& page() { return *attached.page; }
};

void percentiles(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "p95_ms"] = ms[ms.size() * 95 / 100];
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_ClickReplay(benchmark::State& state) {
  auto& s = Shared::get();
  const auto node = s.attached.ids.at("target");
  std::vector<double> to_down, to_click, whole;
  for (auto _ : state) {
    (void)s.browser.run(s.page().cdp.evaluate("window.seen = [], true"));
    auto command = dom::Input::read(base::json::Value::from_json(s.attached.input(
        {{"type", "click"}, {"nodeId", node}, {"rx", 0.5}, {"ry", 0.5}, {"sequence", 1}})));
    const double t0 = wall_ms();
    const auto c0 = Clock::now();
    auto done = s.browser.run(s.page().perform(std::move(*command)));
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      return;
    }
    auto seen = s.browser.run(s.page().cdp.evaluate("window.seen"));
    s.page().cdp.take_events();  // the recorder's events would fill the queue
    if (!seen) continue;
    for (const auto& e : seen->items()) {
      auto at = base::record::read_f64(e.member("at"));
      if (!at) continue;
      if (e.member("type").is_text("mousedown")) to_down.push_back(*at - t0);
      if (e.member("type").is_text("click")) to_click.push_back(*at - t0);
    }
  }
  percentiles(state, "mousedown_", to_down);
  percentiles(state, "click_", to_click);
  percentiles(state, "perform_", whole);
}
BENCHMARK(BM_ClickReplay)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// One round trip of the click, `step` of: 0 stream check, 1 point, 2 move, 3 press and release.
void BM_ClickRoundTrip(benchmark::State& state) {
  auto& s = Shared::get();
  auto& cdp = s.page().cdp;
  const auto node = s.attached.ids.at("target");
  auto found = s.browser.run(cdp.evaluate(dom::input::point_expression(node, 0.5, 0.5)));
  auto at = found ? dom::input::read_point(*found) : base::fail("no point");
  if (!at) {
    state.SkipWithError(at.error().text().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto c0 = Clock::now();
    base::Result<> ok;
    switch (state.range(0)) {
      case 0:
        if (auto v = s.browser.run(cdp.evaluate(std::string(dom::input::kStreamExpression))); !v)
          ok = base::fail(v.error());
        break;
      case 1:
        if (auto v = s.browser.run(cdp.evaluate(dom::input::point_expression(node, 0.5, 0.5))); !v)
          ok = base::fail(v.error());
        break;
      case 2:
        if (auto v = s.browser.run(cdp.dispatch_input(
                "Input.dispatchMouseEvent", dom::input::mouse_event("mouseMoved", *at, "none")));
            !v)
          ok = base::fail(v.error());
        break;
      default:
        for (const char* type : {"mousePressed", "mouseReleased"})
          if (auto v = s.browser.run(cdp.dispatch_input(
                  "Input.dispatchMouseEvent", dom::input::mouse_event(type, *at, "left")));
              !v)
            ok = base::fail(v.error());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
    cdp.take_events();
    if (!ok) {
      state.SkipWithError(ok.error().text().c_str());
      return;
    }
  }
  percentiles(state, "", ms);
}
BENCHMARK(BM_ClickRoundTrip)
    ->ArgName("step")
    ->DenseRange(0, 3)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
