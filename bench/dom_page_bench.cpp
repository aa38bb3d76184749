// The page capture against headless Chromium, with the embedded recorder attached:
// - ProcessSnapshot/N: a full snapshot of N MiB from the binding event's frame text (read as the
//   DevTools client reads it) to the viewer message out of Page::process; bytes are the frame's,
//   frame_read_ms the client's share, process_ms Page::process's, cpu_ms the whole process's CPU.
// - SmallMutation: one attribute change in the page to its "event" message out of Page::process
//   (p50_us, p95_us).
// - StyleSnapshot: 20 linked sheets with 8 MiB of embedded images; time per snapshot and the
//   DevTools calls it made (calls).
// - RecordOnly/N: the record checks of the same snapshot without the frame's reading or the task.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/uuid.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/cdp_message.hpp"
#include "corvane_bridge/dom/page.hpp"
#include "corvane_bridge/dom/scripts.hpp"
#include "dom_snapshot.hpp"
#include "support/chromium.hpp"
#include "timing.hpp"

using namespace corvane_bridge;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  corvane_test::Browser browser;
  std::string target;
  std::optional<cdp::Cdp> driver;
  std::optional<dom::Page> page;

  static Shared& get() {
    static auto* shared = [] {
      auto* s = new Shared();
      auto [target, driver] = s->browser.open("page_plain.html");
      s->target = target;
      s->driver.emplace(std::move(driver));
      auto& b = s->browser;
      dom::PageOptions options{.times = {.cdp = {.request = 60s}}};
      auto page = b.run(dom::Page::connect(b.chromium.page_url(target), std::move(options)));
      if (!page) throw std::runtime_error(page.error().text());
      page->configure_files(std::filesystem::temp_directory_path());
      if (auto c = b.run(page->capture(dom::scripts::recorder())); !c)
        throw std::runtime_error(c.error().text());
      s->page.emplace(std::move(*page));
      return s;
    }();
    return *shared;
  }
};

// A binding frame carrying an rrweb full snapshot of about `bytes` of serialised nodes.
std::string snapshot_frame(const base::Uuid& stream, std::size_t bytes) {
  json frame = {{"method", "Runtime.bindingCalled"},
                {"params",
                 {{"name", "__cvEmit"},
                  {"payload", corvane_bench::snapshot_envelope(stream, bytes)},
                  {"executionContextId", 1}}}};
  return frame.dump();
}

void BM_StyleSnapshot(benchmark::State& state) {
  auto& s = Shared::get();
  auto& b = s.browser;
  // A tab of its own with 20 sheets, each with an image of about 420 KiB in Base64: 8 MiB in all,
  // inside the budget. The page connects afterwards and finds the sheets on enabling CSS.
  auto [target, driver] = b.open("page_plain.html");
  auto ready = b.run(driver.evaluate(R"JS(
    (async () => {
      const loads = [];
      for (let i = 0; i < 20; i++) {
        const image = location.origin + "/generated/314000/s" + i + ".png";
        const css = ".s" + i + "{width:2px;height:2px;background-image:url('" + image + "')}";
        const link = document.createElement("link");
        link.rel = "stylesheet";
        link.href = "data:text/css," + encodeURIComponent(css);
        document.head.appendChild(link);
        const div = document.createElement("div"); div.className = "s" + i;
        document.body.appendChild(div);
        const img = new Image(); img.src = image; loads.push(img.decode());
        loads.push(new Promise((r) => link.onload = r));
      }
      await Promise.all(loads);
      return true;
    })()
  )JS"));
  if (!ready) state.SkipWithError("page script failed");
  dom::PageOptions options{.times = {.cdp = {.request = 60s}}};
  auto page = b.run(dom::Page::connect(b.chromium.page_url(target), std::move(options)));
  if (!page) {
    state.SkipWithError(page.error().text().c_str());
    return;
  }
  std::size_t embedded = 0;
  for (auto _ : state) {
    auto snapshot = b.run(page->styles.snapshot(page->cdp));
    if (!snapshot) {
      state.SkipWithError(snapshot.error().text().c_str());
      break;
    }
    embedded = snapshot->compact_size();
  }
  // One call per sheet, two compiler runs, one call per resource.
  state.counters["sheets"] = static_cast<double>(page->styles.sheets().size());
  state.counters["calls"] = static_cast<double>(page->styles.sheets().size() + 2 + 20);
  state.counters["css_bytes"] = static_cast<double>(embedded);
  b.run(cdp::Cdp::close(std::move(page->cdp)));
}
BENCHMARK(BM_StyleSnapshot)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessSnapshot(benchmark::State& state) {
  auto& s = Shared::get();
  const std::string frame =
      snapshot_frame(s.page->stream, static_cast<std::size_t>(state.range(0)) << 20);
  double parse_s = 0;
  double process_s = 0;
  const double cpu_before = bench_timing::cpu_seconds();
  for (auto _ : state) {
    auto start = Clock::now();
    auto message = cdp::read_message(frame);
    if (!message) state.SkipWithError("unreadable frame");
    auto event = cdp::read_event(std::move(*message));
    parse_s += std::chrono::duration<double>(Clock::now() - start).count();
    if (!event) state.SkipWithError("unreadable frame");
    auto processing = Clock::now();
    auto out =
        s.browser.run(s.page->process(dom::Incoming{dom::Incoming::Event{std::move(*event), 0}}));
    process_s += std::chrono::duration<double>(Clock::now() - processing).count();
    if (!out || !*out) state.SkipWithError("no message");
    benchmark::DoNotOptimize(out);
  }
  // The frame's reading alone (the DevTools client's share of the time).
  state.counters["frame_read_ms"] = parse_s * 1000 / static_cast<double>(state.iterations());
  state.counters["process_ms"] = process_s * 1000 / static_cast<double>(state.iterations());
  // CPU of every thread of the bench (the page's task runs on the runtime's): on a loaded
  // machine wall time is mostly waiting for a core.
  state.counters["cpu_ms"] =
      (bench_timing::cpu_seconds() - cpu_before) * 1000 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ProcessSnapshot)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Sets data-n on the page's paragraph and runs the page's loop until the "event" message that
// carries it.
bool mutate_and_wait(Shared& s, const std::string& n) {
  auto set = s.browser.run(
      s.driver->evaluate("document.getElementById('p').setAttribute('data-n','" + n + "');true"));
  if (!set) return false;
  const std::string needle = "\\\"data-n\\\":\\\"" + n + "\\\"";
  for (;;) {
    auto item = s.browser.run(s.page->receive());
    if (!item) return false;
    auto out = s.browser.run(s.page->process(std::move(*item)));
    if (!out) return false;
    if (*out && (**out).member("type").is_text("event") &&
        base::json::write_compact(**out).find(needle) != std::string::npos)
      return true;
  }
}

void BM_SmallMutation(benchmark::State& state) {
  auto& s = Shared::get();
  if (!mutate_and_wait(s, "warm")) state.SkipWithError("no event");
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!mutate_and_wait(s, std::to_string(++n))) {
      state.SkipWithError("no event");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p95_us"] = samples[samples.size() * 95 / 100];
  }
}
BENCHMARK(BM_SmallMutation)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
namespace {
// The record checks of Page::process alone, on the bench's own thread: no DevTools frame, no
// runtime hop.
void BM_RecordOnly(benchmark::State& state) {
  auto& s = Shared::get();
  const std::string frame =
      snapshot_frame(s.page->stream, static_cast<std::size_t>(state.range(0)) << 20);
  auto event = cdp::read_event(*cdp::read_message(frame));
  const std::string payload = event->params.member("payload").as_string();
  for (auto _ : state) {
    auto out = dom::recorder_record(payload, s.page->stream, 0,
                                    [](const base::json::Value&) { return base::Result<>{}; });
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RecordOnly)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
