// Viewer input to X events through a whole session: a controller peer of our own stack sends
// "voQuenbyBehavior" clicks on the session's "MessageChannel", the real platform layer injects
// them into an Xvfb desktop, and a test window there reports each button press. Latency is the
// message's send to the press's report. Cases: a burst of 40 clicks sent back to back; clicks
// every 25 ms while an uploaded 25 Mpx image is decoded; a flood of 2,000 clicks (time to drain,
// CPU per click for the whole process, both peers included). Target: p99 at most 20 ms, the flood
// drained within 3 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/desktop.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "quenby_platform/clipboard.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_platform/macos.hpp"
#include "session_connected.hpp"
#include "timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// The desktop and its reporting window, one for the whole run: the platform layer keeps one X
// connection for the process, which must not see its display go.
class Screen {
 public:
  static Screen& get() {
    static Screen* screen = new Screen();  // left to the end of the process, with its children
    return *screen;
  }
  const std::string& error() const { return error_; }

  // Waits for `count` presses after the first `from`; their report times.
  std::vector<Clock::time_point> presses(std::size_t from, std::size_t count,
                                         std::chrono::milliseconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (presses_.size() >= from + count)
          return {presses_.begin() + static_cast<std::ptrdiff_t>(from),
                  presses_.begin() + static_cast<std::ptrdiff_t>(from + count)};
      }
      if (Clock::now() > deadline) return {};
      std::this_thread::sleep_for(1ms);
    }
  }
  std::size_t press_count() {
    std::lock_guard lock(mutex_);
    return presses_.size();
  }

 private:
  Screen() : desktop_(corvane_test::XDesktop::Options{.width = 1280, .height = 800}) {
    if (!desktop_.ok()) {
      error_ = "Xvfb: " + desktop_.error();
      return;
    }
    setenv("DISPLAY", desktop_.display().c_str(), 1);
    window_ = std::make_unique<corvane_test::LineProcess>(
        std::vector<std::string>{QUENBY_TEST_WINDOW, "--title", "Input Bench", "--x", "0", "--y",
                                 "0", "--w", "1280", "--h", "800"},
        scratch_.file("window.log"));
    if (window_->wait_for("event", "ready", 30s).is_null()) {
      error_ = "the test window did not start";
      return;
    }
    std::thread([this] { read_presses(); }).detach();
  }

  void read_presses() {
    for (;;) {
      auto line = window_->read_line(24h);
      if (!line) return;
      const auto at = Clock::now();
      auto event = json::parse(*line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "button" &&
          event.value("type", "") == "press") {
        std::lock_guard lock(mutex_);
        presses_.push_back(at);
      }
    }
  }

  corvane_test::TempDir scratch_;
  corvane_test::XDesktop desktop_;
  std::unique_ptr<corvane_test::LineProcess> window_;
  std::string error_;
  std::mutex mutex_;
  std::vector<Clock::time_point> presses_;
};

// A session on that desktop, driving the real platform layer, and its connected controller.
class Desk {
 public:
  Desk() : screen_(Screen::get()) {
    error_ = screen_.error();
    if (error_.empty()) error_ = k_.connect(quenby_platform::PlatformController::create());
  }

  const std::string& error() const { return error_; }
  quenby_host::session_test::Connected& k() { return k_; }

  // One left click at per-mille (300, 300) of the captured target (or of 1920x1080 without one).
  Clock::time_point click() {
    static const std::string kClick =
        R"({"msgType":"voQuenbyBehavior","data":{"type":"leftClick","x":300,"y":300}})";
    const auto at = Clock::now();
    (void)k_.message_channel->send_text(kClick);
    return at;
  }
  std::vector<Clock::time_point> presses(std::size_t from, std::size_t count) {
    return screen_.presses(from, count);
  }
  std::size_t press_count() { return screen_.press_count(); }

 private:
  Screen& screen_;
  quenby_host::session_test::Connected k_;
  std::string error_;
};

struct Latencies {
  std::vector<double> ms;
  void add(Clock::time_point sent, Clock::time_point seen) {
    ms.push_back(std::chrono::duration<double, std::milli>(seen - sent).count());
  }
  double percentile(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto index = static_cast<std::size_t>(p * double(ms.size() - 1) + 0.5);
    return ms[std::min(index, ms.size() - 1)];
  }
};

// Measures the clicks sent at `sent` against the presses that follow `before`.
bool collect(Desk& desk, std::size_t before, const std::vector<Clock::time_point>& sent,
             Latencies& out) {
  auto seen = desk.presses(before, sent.size());
  if (seen.size() != sent.size()) return false;
  for (std::size_t i = 0; i < sent.size(); ++i) out.add(sent[i], seen[i]);
  return true;
}

void BM_ClickBurst(benchmark::State& state) {
  Desk desk;
  if (!desk.error().empty()) return state.SkipWithError(desk.error().c_str());
  Latencies latencies;
  for (auto _ : state) {
    const std::size_t before = desk.press_count();
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < 40; ++i) sent.push_back(desk.click());
    if (!collect(desk, before, sent, latencies)) return state.SkipWithError("presses missing");
    std::this_thread::sleep_for(200ms);  // the probes of this burst end before the next
  }
  state.counters["p50_ms"] = latencies.percentile(0.5);
  state.counters["p99_ms"] = latencies.percentile(0.99);
  state.counters["max_ms"] = latencies.percentile(1.0);
}
BENCHMARK(BM_ClickBurst)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 5000x5000 PNG of gentle gradients (well under the 10 MiB upload limit; the decode still
// handles every pixel).
const std::vector<std::uint8_t>& large_png() {
  static const std::vector<std::uint8_t> png = [] {
    quenby_platform::macos::RgbaImage image;
    image.width = 5000;
    image.height = 5000;
    image.pixels.resize(std::size_t{5000} * 5000 * 4);
    for (std::size_t y = 0; y < 5000; ++y)
      for (std::size_t x = 0; x < 5000; ++x) {
        auto* p = &image.pixels[(y * 5000 + x) * 4];
        p[0] = static_cast<std::uint8_t>(x / 20);
        p[1] = static_cast<std::uint8_t>(y / 20);
        p[2] = static_cast<std::uint8_t>((x + y) / 40);
        p[3] = 255;
      }
    auto encoded = quenby_platform::encode_png(image);
    return encoded ? *encoded : std::vector<std::uint8_t>{};
  }();
  return png;
}

void BM_ClicksDuringImageDecode(benchmark::State& state) {
  const auto& png = large_png();
  if (png.empty()) return state.SkipWithError("no PNG");
  Desk desk;
  if (!desk.error().empty()) return state.SkipWithError(desk.error().c_str());
  auto& k = desk.k();
  // The screen as target: it gives the paste session that an upload needs.
  (void)k.message_channel->send_text(
      R"({"msgType":"remoteWindowSelect","requestId":"s","data":{"mode":"screen"}})");
  auto selected = k.c.messages.pop(30s);
  const auto answer = selected ? json::parse(*selected, nullptr, false) : json();
  if (!answer.is_object() || !answer["data"].contains("imagePasteSession"))
    return state.SkipWithError("no paste session");
  const std::string paste_session = answer["data"]["imagePasteSession"];

  Latencies latencies;
  double decode_ms = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "u" + std::to_string(n++);
    (void)k.image_channel->send_text(json{
        {"type", "start"},
        {"id", id},
        {"sessionId", paste_session},
        {"size", png.size()},
        {"mime", "image/png"}}.dump());
    if (auto ready = k.c.images.pop(30s); !ready || ready->find("ready") == std::string::npos)
      return state.SkipWithError("upload refused");
    for (std::size_t at = 0; at < png.size(); at += 65536) {
      const std::size_t len = std::min<std::size_t>(65536, png.size() - at);
      (void)k.image_channel->send_binary(
          std::string(reinterpret_cast<const char*>(png.data() + at), len));
    }
    (void)k.image_channel->send_text(json{{"type", "finish"}, {"id", id}}.dump());
    const auto finished = Clock::now();
    // Clicks every 25 ms (each starts a text probe) until the upload is answered.
    const std::size_t before = desk.press_count();
    std::vector<Clock::time_point> sent;
    std::optional<std::string> done;
    while (!done && sent.size() < 400) {
      sent.push_back(desk.click());
      done = k.c.images.pop(25ms);
    }
    if (!done) done = k.c.images.pop(30s);
    decode_ms += std::chrono::duration<double, std::milli>(Clock::now() - finished).count();
    if (!done || done->find("uploaded") == std::string::npos)
      return state.SkipWithError("upload not accepted");
    if (!collect(desk, before, sent, latencies)) return state.SkipWithError("presses missing");
    std::this_thread::sleep_for(200ms);
  }
  state.counters["p50_ms"] = latencies.percentile(0.5);
  state.counters["p99_ms"] = latencies.percentile(0.99);
  state.counters["max_ms"] = latencies.percentile(1.0);
  state.counters["clicks"] = double(latencies.ms.size());
  state.counters["upload_answer_ms"] = decode_ms / double(std::max(n, 1));
}
BENCHMARK(BM_ClicksDuringImageDecode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClickFlood(benchmark::State& state) {
  const std::size_t count = 2000;
  Desk desk;
  if (!desk.error().empty()) return state.SkipWithError(desk.error().c_str());
  double drain_s = 0, cpu_per_click_us = 0;
  Latencies latencies;
  for (auto _ : state) {
    const std::size_t before = desk.press_count();
    const double cpu_before = bench_timing::cpu_seconds();
    std::vector<Clock::time_point> sent;
    for (std::size_t i = 0; i < count; ++i) sent.push_back(desk.click());
    auto seen = desk.presses(before, count);
    if (seen.size() != count) return state.SkipWithError("presses missing");
    drain_s = std::chrono::duration<double>(seen.back() - sent.front()).count();
    std::this_thread::sleep_for(300ms);  // the last probes
    cpu_per_click_us = (bench_timing::cpu_seconds() - cpu_before) * 1e6 / double(count);
    for (std::size_t i = 0; i < count; ++i) latencies.add(sent[i], seen[i]);
  }
  state.counters["drain_s"] = drain_s;
  state.counters["cpu_us_per_click"] = cpu_per_click_us;
  state.counters["p50_ms"] = latencies.percentile(0.5);
}
BENCHMARK(BM_ClickFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
