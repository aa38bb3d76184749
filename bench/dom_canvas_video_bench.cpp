// Canvas video from headless Chromium to aiortc through dom::Page (as root: the process moves
// into a network namespace of its own first, see support/canvas_video.hpp).
// - BM_EligibleToFirstFrame: from the moment the page's source decides a canvas is busy (the
//   session's peer connection is made in the same tick) to aiortc's first decoded frame; also
//   the part up to the offer leaving Page::process. Counters in milliseconds: p50_ms, p95_ms,
//   offer_p50_ms.
// - BM_Big30fps: one 1024 x 1024 canvas repainted every 33 ms; frames aiortc decodes per second
//   over 5 s, and the CPU time of Chromium's processes in that window (cpu_pct: 100 = one core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/canvas_video.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Message = nlohmann::json;  // a message as the viewer reads it
using nlohmann::json;

[[maybe_unused]] const bool kNamespaceAtLoad = corvane_test::canvas_video_namespace();

corvane_test::Browser& browser() {
  static auto* b = new corvane_test::Browser();
  return *b;
}

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The page's performance.now() read at a known moment of this process's steady clock.
struct PageClock {
  double page_ms = 0;
  double at = 0;  // seconds of the steady clock (CLOCK_MONOTONIC, as Python's time.monotonic)
  static PageClock read(corvane_test::CanvasPage& page) {
    const double before = seconds(Clock::now());
    PageClock c;
    c.page_ms = page.eval("performance.now()").get<double>();
    c.at = (before + seconds(Clock::now())) / 2;
    return c;
  }
  double to_steady(double ms) const { return at + (ms - page_ms) / 1000; }
};

// Notes when the page makes a peer connection (the first thing a session start does).
constexpr const char* kWatchPeers =
    "(() => { const P = RTCPeerConnection; window.__peerAt = [];"
    " window.RTCPeerConnection = function (...a) { window.__peerAt.push(performance.now());"
    " return new P(...a); }; return true; })()";

void percentiles(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "p95_ms"] = ms[ms.size() * 95 / 100];
}

void BM_EligibleToFirstFrame(benchmark::State& state) {
  if (!corvane_test::canvas_video_namespace()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  std::vector<double> to_frame, to_offer;
  for (auto _ : state) {
    corvane_test::CanvasPage page(browser(), "one");
    page.eval(kWatchPeers);
    const PageClock clock = PageClock::read(page);
    page.eval("fixture.animate(true)");
    auto offer = page.next_offer();
    const double offered = seconds(Clock::now());
    if (!offer || !page.answer(*offer, 20ms)) {
      state.SkipWithError(("no offer or answer: " + page.error).c_str());
      return;
    }
    auto tracks = page.decoded(*offer, 1);
    const json peers = page.eval("window.__peerAt");
    if (!tracks || peers.empty()) {
      state.SkipWithError("no frame decoded");
      return;
    }
    const double eligible = clock.to_steady(peers.back().get<double>());
    const double first = tracks->begin().value()["first_at"].get<double>();
    to_frame.push_back((first - eligible) * 1000);
    to_offer.push_back((offered - eligible) * 1000);
  }
  percentiles(state, "", to_frame);
  percentiles(state, "offer_", to_offer);
}
BENCHMARK(BM_EligibleToFirstFrame)->Iterations(8)->Unit(benchmark::kMillisecond);

// CPU seconds (user + system) of this process's descendants that run Chromium.
double chromium_cpu_seconds() {
  namespace fs = std::filesystem;
  std::map<long, long> parent;
  std::map<long, double> cpu;
  std::map<long, bool> chromium;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) continue;
    const long pid = std::stol(name);
    parent[pid] = std::stol(f[1]);
    cpu[pid] = (std::stod(f[11]) + std::stod(f[12])) / tick;
    std::error_code ec;
    chromium[pid] =
        fs::read_symlink(entry.path() / "exe", ec).string().find("chromium") != std::string::npos;
  }
  const long self = ::getpid();
  double total = 0;
  for (const auto& [pid, seconds] : cpu) {
    if (!chromium[pid]) continue;
    for (long p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == self) {
        total += seconds;
        break;
      }
  }
  return total;
}

void BM_Big30fps(benchmark::State& state) {
  if (!corvane_test::canvas_video_namespace()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  for (auto _ : state) {
    corvane_test::CanvasPage page(browser(), "big");
    page.eval("fixture.animate(true, 33)");
    auto offer = page.next_offer();
    if (!offer || !page.answer(*offer)) {
      state.SkipWithError(("no offer or answer: " + page.error).c_str());
      return;
    }
    auto first = page.decoded(*offer, 30);
    if (!first) {
      state.SkipWithError("no frames decoded");
      return;
    }
    const std::string mid = (*offer)["signal"]["tracks"][0]["mid"];
    const int frames0 = (*first)[mid]["frames"];
    const auto t0 = Clock::now();
    const double cpu0 = chromium_cpu_seconds();
    page.pump([](const Message&) { return false; }, 5s, (*offer)["id"]);
    const json last = page.viewer.tracks();
    const double cpu1 = chromium_cpu_seconds();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["fps"] = (last[mid]["frames"].get<int>() - frames0) / elapsed;
    state.counters["cpu_pct"] = (cpu1 - cpu0) / elapsed * 100;
    state.counters["width"] = last[mid]["width"].get<int>();
    state.counters["height"] = last[mid]["height"].get<int>();
  }
}
BENCHMARK(BM_Big30fps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
