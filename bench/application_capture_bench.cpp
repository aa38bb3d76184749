// The capture of a whole application, played as a session's worker plays it: the stand-in
// Electron application (tests/peers/electron_standin) under a scratch HOME, Capture::start with
// its catalogue row, the viewer's commands pushed into the input queue, both channels read.
// Measured: a viewer click from the queue to the page's click event, the same under a flood of
// hovers (and its median's rise over the idle click's, against its target), the open time (running
// and launched) and the re-attach time after a reload, both to "recording", and screenshot packets
// of a 1280x800 page with four animated canvases. Times come as counters in milliseconds (…_p50_ms,
// …_p95_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_test/files.hpp"
#include "support/capture_reader.hpp"
#include "support/electron_standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace apps = corvane_bridge::applications;
namespace capture = corvane_bridge::application_capture;
namespace cdp = corvane_bridge::cdp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A command read as the session reads what it queues.
capture::Queued queued(const json& command) {
  return capture::Queued::read(base::json::Value::from_json(command));
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void percentiles(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p95_ms"] = ms[ms.size() * 95 / 100];
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

// The idle click's median, which the flood's clicks are held against (target: a rise of at
// most 5 ms).
double idle_click_p50_ms = -1;
constexpr double kFloodRiseTarget = 5;

// The page the viewer works on: a target button and four canvases (hidden until shown), with
// the time of each input event the page sees, on the wall clock.
constexpr const char* kPage = R"(
  document.body.innerHTML = '<button id="target" style="width:200px;height:60px">Target</button>';
  document.body.style.margin = '0';
  window.seen = []; window.moves = 0;
  const at = () => performance.timeOrigin + performance.now();
  for (const type of ['mousedown', 'click'])
    document.getElementById('target').addEventListener(type, () => window.seen.push({type, at: at()}));
  document.addEventListener('mousemove', () => { window.moves++; });
  1)";

constexpr const char* kCanvases = R"(
  document.body.innerHTML = '';
  for (let i = 0; i < 4; i++) {
    const k = document.createElement('canvas'); k.width = 600; k.height = 380;
    k.style = `position:absolute;left:${(i % 2) * 640 + 10}px;top:${Math.floor(i / 2) * 400 + 10}px`;
    document.body.appendChild(k);
    const g = k.getContext('2d'); let n = i * 60;
    (function draw() { g.fillStyle = `hsl(${n % 360},70%,50%)`; g.fillRect(0, 0, 600, 380);
      g.fillStyle = '#fff'; g.fillRect((n * 3) % 560, 100, 40, 40); n += 2;
      requestAnimationFrame(draw); })();
  }
  1)";

// Each tick of the capture reads the recorder's surfaces first: their times mark the ticks.
constexpr const char* kMarkTicks = R"(
  window.ticks = [];
  { const b = window.__cvBridge, own = b.surfaces;
    b.surfaces = function () { window.ticks.push(performance.timeOrigin + performance.now());
                               return own.apply(this, arguments); }; }
  1)";

struct Shared {
  base::Runtime rt;
  corvane_test::TempDir tmp;
  std::optional<corvane_test::ElectronStandin> standin;
  apps::Spec spec;
  capture::Limits limits;

  Shared() {
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home / "Applications");
    ::setenv("HOME", home.c_str(), 1);
    // A loaded machine starts the stand-in and its Chromium slowly.
    limits.window_wait = 90s;
    standin.emplace(home, corvane_test::ElectronStandin::Options{.start = "/index.html"});
    spec = standin->spec();
  }

  // Made on first use, ended by main before it returns (see there).
  static std::unique_ptr<Shared>& slot() {
    static std::unique_ptr<Shared> shared;
    return shared;
  }
  static Shared& get() {
    if (!slot()) slot() = std::make_unique<Shared>();
    return *slot();
  }

  template <typename T>
  T run(base::Awaitable<T> body) {
    return rt.block_on(std::move(body));
  }
};

// One capture of the stand-in, read as the session's worker reads it.
class Worker {
 public:
  explicit Worker(Shared& s) : s_(s) {
    const fs::path profile = s.tmp.path() / "data";
    capture::Seams seams = capture::Seams::standard(profile.string());
    seams.page.times.cdp.request = 30s;
    c_.emplace(capture::Capture::start(s.rt.executor(), s.spec, profile.string(), "",
                                       std::move(seams), s.limits));
    corvane_test::read_through(s.rt, *c_);
  }
  ~Worker() {
    if (page_) s_.run(cdp::Cdp::close(std::move(*page_)));
    if (c_) s_.run(capture::Capture::close(std::move(*c_)));
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  capture::Capture& capture() { return *c_; }
  const std::string& stream() const { return stream_; }

  // The next message (null after `limit`); full snapshots are read for node ids on the way.
  json next(std::chrono::milliseconds limit) {
    auto r = s_.run(base::timeout(limit, c_->events.recv()));
    if (!r || !*r) return json();
    json m = (**r).to_json();
    if (m.value("type", "") == "reset") stream_ = m.value("stream", "");
    remember_snapshot(m);
    return m;
  }
  // Messages until one matches; what came instead goes to standard error when none does.
  json until(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> passed;
    while (Clock::now() < deadline) {
      json m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (m.is_null()) break;
      if (match(m)) return m;
      if (m.value("type", "") != "event") passed.push_back(m.dump().substr(0, 300));
    }
    for (const auto& m : passed) std::fprintf(stderr, "  passed over: %s\n", m.c_str());
    return json();
  }
  static bool recording(const json& m) {
    return m.value("type", "") == "state" && m.value("state", "") == "recording";
  }
  // Pushes "open" and waits for "recording"; the milliseconds it took, or a negative value.
  double open() {
    const auto t0 = Clock::now();
    c_->pending.push(queued({{"type", "operation"},
                             {"id", base::Uuid::new_v4().to_string()},
                             {"command", {{"type", "open"}}}}));
    if (until(recording, 120s).is_null()) return -1;
    return ms_since(t0);
  }

  // A DevTools connection of the bench's own to the attached window.
  bool connect_page() {
    auto windows = s_.run(s_.standin->control("windows"));
    if (!windows || windows->empty()) return false;
    apps::Application app(s_.spec);
    s_.run(app.refresh());
    if (!app.process) return false;
    auto page =
        s_.run(cdp::Cdp::connect("ws://127.0.0.1:" + std::to_string(app.process->port) +
                                 "/devtools/page/" + (*windows)[0]["id"].get<std::string>()));
    if (!page) return false;
    page_.emplace(std::move(*page));
    return true;
  }
  json evaluate(const std::string& expression) {
    auto v = s_.run(page_->evaluate(expression));
    return v ? v->to_json() : json();
  }
  cdp::Cdp& page() { return *page_; }

  // Runs `script` in the page and waits until the recorder has reported the element `id`.
  bool prepare(const char* script, const std::string& id) {
    nodes_.clear();
    evaluate(script);
    return !until([&](const json&) { return nodes_.contains(id); }, 60s).is_null();
  }
  std::int64_t node(const std::string& id) const { return nodes_.at(id); }

  // Waits (polling the page) for the first `type` event it saw at or after `since`.
  std::optional<double> seen(const std::string& type, double since) {
    const std::string expression = "window.seen.find(e => e.type === '" + type +
                                   "' && e.at >= " + std::to_string(since) + ")?.at ?? null";
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      json at = evaluate(expression);
      if (at.is_number()) return at.get<double>();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // Drops what the channels hold (the recorder's events pile up during a flood).
  void drain() {
    while (c_->events.try_recv()) {
    }
    while (c_->packets.try_recv()) {
    }
  }

 private:
  // Node ids by element id, from full snapshots and from the nodes that mutations add.
  void remember_snapshot(const json& m) {
    if (m.value("type", "") != "event" || !m["event"].is_string()) return;
    json event = json::parse(m["event"].get<std::string>(), nullptr, false);
    if (event.is_discarded() || !event.contains("data") || !event["data"].is_object()) return;
    std::function<void(const json&)> walk = [&](const json& node) {
      if (!node.is_object()) return;
      if (node.contains("attributes") && node["attributes"].contains("id") &&
          node["attributes"]["id"].is_string() && node.contains("id"))
        nodes_[node["attributes"]["id"].get<std::string>()] = node["id"].get<std::int64_t>();
      if (node.contains("childNodes"))
        for (const auto& child : node["childNodes"]) walk(child);
    };
    const json& data = event["data"];
    if (event.value("type", -1) == 2 && data.contains("node")) walk(data["node"]);
    if (event.value("type", -1) == 3 && data.value("source", -1) == 0 && data.contains("adds"))
      for (const auto& added : data["adds"])
        if (added.contains("node")) walk(added["node"]);
  }

  Shared& s_;
  std::optional<capture::Capture> c_;
  std::optional<cdp::Cdp> page_;
  std::string stream_;
  std::map<std::string, std::int64_t> nodes_;
};

// An opened worker with the click page, shared by the input benchmarks; the flood's ends it, so
// that no second capture of the application runs beside the later ones.
std::unique_ptr<Worker>& input_worker_slot() {
  static std::unique_ptr<Worker> w;
  return w;
}

Worker* input_worker(benchmark::State& state) {
  static bool tried = false;
  auto& w = input_worker_slot();
  if (!tried) {
    tried = true;
    w = std::make_unique<Worker>(Shared::get());
    if (w->open() < 0) {
      std::fprintf(stderr, "open failed\n");
      w.reset();
    } else if (!w->connect_page()) {
      std::fprintf(stderr, "no DevTools connection to the window\n");
      w.reset();
    } else if (!w->prepare(kPage, "target")) {
      std::fprintf(stderr, "the page's target was not in a snapshot\n");
      w.reset();
    }
  }
  if (!w) state.SkipWithError("the stand-in could not be opened and prepared");
  return w.get();
}

json click(Worker& w) {
  return {{"type", "click"},
          {"stream", w.stream()},
          {"nodeId", w.node("target")},
          {"rx", 0.5},
          {"ry", 0.5}};
}

// From pushing the viewer's click into the queue to the page's click event.
void BM_ClickEndToEnd(benchmark::State& state) {
  Worker* found = input_worker(state);
  if (found == nullptr) return;
  Worker& w = *found;
  std::vector<double> to_click;
  for (auto _ : state) {
    w.drain();
    const double t0 = wall_ms();
    w.capture().pending.push(queued(click(w)));
    auto at = w.seen("click", t0);
    if (!at) {
      state.SkipWithError("no click reached the page");
      return;
    }
    to_click.push_back(*at - t0);
  }
  percentiles(state, "click", to_click);
  idle_click_p50_ms = median(to_click);
}
BENCHMARK(BM_ClickEndToEnd)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 hovers a second for 10 s with a click each second: the queue's length as each hover is
// pushed, the moves the page saw, and the clicks' time to the page.
void BM_HoverFlood(benchmark::State& state) {
  Worker* found = input_worker(state);
  if (found == nullptr) return;
  Worker& w = *found;
  const std::string stream = w.stream();
  for (auto _ : state) {
    w.drain();
    w.evaluate("window.moves = 0; 1");
    std::atomic<bool> stop = false;
    std::vector<std::size_t> lengths;
    std::size_t hovers = 0;
    std::thread flood([&] {
      auto next = Clock::now();
      for (int i = 0; !stop; ++i) {
        const double x = 0.2 + 0.6 * ((i % 100) / 100.0);
        w.capture().pending.push(
            queued({{"type", "hover"}, {"stream", stream}, {"x", x}, {"y", 0.5}}));
        lengths.push_back(w.capture().pending.size());
        ++hovers;
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<double> to_click;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      const auto second = Clock::now() + 1s;
      const double t0 = wall_ms();
      w.capture().pending.push(queued(click(w)));
      if (auto at = w.seen("click", t0)) to_click.push_back(*at - t0);
      w.drain();
      std::this_thread::sleep_until(std::min(second, end));
    }
    stop = true;
    flood.join();
    const json moves = w.evaluate("window.moves");
    std::sort(lengths.begin(), lengths.end());
    state.counters["hovers"] = double(hovers);
    state.counters["page_moves"] = moves.is_number() ? moves.get<double>() : -1;
    state.counters["clicks"] = double(to_click.size());
    if (!lengths.empty()) {
      state.counters["queue_p50"] = double(lengths[lengths.size() / 2]);
      state.counters["queue_max"] = double(lengths.back());
    }
    percentiles(state, "click", to_click);
    if (idle_click_p50_ms >= 0 && !to_click.empty()) {
      const double rise = median(to_click) - idle_click_p50_ms;
      state.counters["click_rise_p50_ms"] = rise;
      state.counters["rise_target_ms"] = kFloodRiseTarget;
      std::fprintf(stderr, "click under a hover flood: p50 rises %.1f ms (target <= %.0f ms) %s\n",
                   rise, kFloodRiseTarget, rise <= kFloodRiseTarget ? "ok" : "ABOVE");
    }
  }
  input_worker_slot().reset();
}
BENCHMARK(BM_HoverFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// "open" to "recording" of a new capture each time, after `before` (not timed).
void opens(benchmark::State& state, const std::function<void()>& before) {
  Shared& s = Shared::get();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    before();
    state.ResumeTiming();
    Worker w(s);
    const double took = w.open();
    if (took < 0) {
      state.SkipWithError("no recording");
      return;
    }
    ms.push_back(took);
  }
  percentiles(state, "open", ms);
}

// With the application running (started by a first capture).
void BM_OpenRunning(benchmark::State& state) {
  opens(state, [] {
    Shared& s = Shared::get();
    if (s.standin->instances().empty()) Worker(s).open();
  });
}
BENCHMARK(BM_OpenRunning)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the application not running: launched through `open`.
void BM_OpenLaunched(benchmark::State& state) {
  opens(state, [] { corvane_test::end_processes_of(Shared::get().standin->executable()); });
}
BENCHMARK(BM_OpenLaunched)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reload of the attached page to the new stream's "recording" (target: one observer period
// plus 1 s).
void BM_Reattach(benchmark::State& state) {
  Shared& s = Shared::get();
  Worker w(s);
  if (w.open() < 0 || !w.connect_page()) {
    state.SkipWithError("the stand-in could not be opened");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    w.drain();
    const auto t0 = Clock::now();
    w.evaluate("setTimeout(() => location.reload(), 0); 1");
    if (w.until(Worker::recording, 60s).is_null()) {
      state.SkipWithError("not attached again");
      return;
    }
    ms.push_back(ms_since(t0));
  }
  percentiles(state, "reattach", ms);
  state.counters["observer_period_ms"] =
      std::chrono::duration<double, std::milli>(Shared::get().limits.observer_period).count();
}
BENCHMARK(BM_Reattach)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Screenshot packets of a 1280x800 page with four animated canvases over 10 s: packets a
// second, bytes a second, and the time from a tick's first look at the page to its packet.
void BM_Screenshots(benchmark::State& state) {
  Shared& s = Shared::get();
  Worker w(s);
  if (w.open() < 0 || !w.connect_page()) {
    state.SkipWithError("the stand-in could not be opened");
    return;
  }
  (void)s.run(w.page().call(
      "Emulation.setDeviceMetricsOverride",
      base::json::Value::object(
          {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}})));
  w.evaluate(kCanvases);
  for (auto _ : state) {
    w.drain();
    w.evaluate(kMarkTicks);
    std::vector<double> arrivals;
    double bytes = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 10s) {
      auto r = s.run(base::timeout(1s, w.capture().packets.recv()));
      if (!r || !*r) continue;
      const auto& packet = **r;
      if (packet.size() < 4) continue;
      const std::size_t head = (std::size_t(packet[0]) << 24) | (std::size_t(packet[1]) << 16) |
                               (std::size_t(packet[2]) << 8) | packet[3];
      json header = json::parse(packet.begin() + 4, packet.begin() + 4 + head, nullptr, false);
      if (header.is_discarded() || header.value("stream", "") != w.stream() ||
          header["frames"].empty())
        continue;
      arrivals.push_back(wall_ms());
      bytes += double(packet.size());
      while (w.capture().events.try_recv()) {
      }
    }
    const double seconds = ms_since(t0) / 1000;
    json ticks = w.evaluate("window.ticks");
    std::vector<double> latency, gaps;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      if (i > 0) gaps.push_back(arrivals[i] - arrivals[i - 1]);
      // The tick that took the packet's screenshot read the page's surfaces twice, before and
      // after it (the tick that sends the packet reads nothing): its first read starts it.
      double tick = -1;
      for (std::size_t k = 1; k < ticks.size(); ++k)
        if (ticks[k].is_number() && ticks[k].get<double>() < arrivals[i])
          tick = ticks[k - 1].get<double>();
      if (tick > 0) latency.push_back(arrivals[i] - tick);
    }
    state.counters["packets_per_s"] = double(arrivals.size()) / seconds;
    state.counters["MB_per_s"] = bytes / seconds / 1e6;
    percentiles(state, "tick_to_packet", latency);
    percentiles(state, "between_packets", gaps);
  }
}
BENCHMARK(BM_Screenshots)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The input benchmarks' capture outlives them when the flood is filtered out: it is closed here,
// then the stand-in and the runtime end, all before main returns. Left to the exit handlers, the
// runtime went before the capture that still ran on it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  input_worker_slot().reset();
  Shared::slot().reset();
  benchmark::Shutdown();
  return 0;
}
