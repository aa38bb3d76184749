// Stream-mode applications: resizing a real window under Xvfb and openbox (request to outcome,
// p50/p95, for a window that follows and one with a fixed size), and discovery over 200 fixture
// bundles (cold: scan and icons; warm: DOM marks only) with the reply's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/session.hpp"
#include "corvane_bridge/window_resize.hpp"
#include "corvane_test/desktop.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "macos/x11_desktop.hpp"

namespace {

namespace fs = std::filesystem;
namespace window_resize = corvane_bridge::window_resize;
namespace session = corvane_bridge::session;
using namespace std::chrono_literals;

void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void resize(benchmark::State& state, bool fixed) {
  corvane_test::XDesktop desktop({.width = 1280, .height = 800, .window_manager = true});
  if (!desktop.ok()) return state.SkipWithError(desktop.error().c_str());
  auto services = macos::open_x11_desktop({desktop.display(), true});
  if (!services) return state.SkipWithError("no X11 desktop");
  window_resize::native::use_platform(
      {services->accessibility, services->windows, macos::proc_process_info(), services->clock});
  corvane_test::TempDir tmp;
  const fs::path bundle = tmp.path() / "CorvaneTestWindow.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_symlink(CORVANE_TEST_WINDOW, bundle / "Contents/MacOS/CorvaneTestWindow");
  corvane_test::Process window(
      {CORVANE_TEST_WINDOW, "--w", "400", "--h", "300", "--fixed", fixed ? "1" : "0"},
      {.env = {{"DISPLAY", desktop.display()}}, .pipe_stdout = true});
  auto ready = window.wait_for("event", "ready", 15s);
  if (ready.is_null()) return state.SkipWithError("the test window did not show");
  corvane_bridge::quenby::Window record;
  record.id = "window:" + std::to_string(ready["window"].get<std::uint64_t>()) + ":0";
  record.pid = static_cast<std::uint32_t>(window.pid());
  corvane_bridge::stream_apps::Application app;
  app.path = bundle.string();
  app.match = app.title = "CorvaneTestWindow";
  auto binding = window_resize::Binding::bind(record, app);
  if (!binding) return state.SkipWithError(binding.error().text().c_str());
  base::Runtime rt;
  std::vector<double> ms;
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    const auto start = std::chrono::steady_clock::now();
    auto done = rt.block_on(binding->target.resize(wide ? 900 : 600, wide ? 600 : 400));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!done) return state.SkipWithError(done.error().text().c_str());
  }
  percentiles(state, std::move(ms));
  window_resize::native::use_platform({});
}

void BM_ResizeFollows(benchmark::State& state) { resize(state, false); }
void BM_ResizeRefuses(benchmark::State& state) { resize(state, true); }
BENCHMARK(BM_ResizeFollows)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeRefuses)->Iterations(10)->Unit(benchmark::kMillisecond);

void discovery(benchmark::State& state, bool refresh) {
  corvane_test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  for (int i = 0; i < 200; ++i) {
    const fs::path b = home / "Applications" / ("Group" + std::to_string(i % 10)) /
                       ("App " + std::to_string(i) + ".app");
    fs::create_directories(b / "Contents/MacOS");
    std::ofstream(b / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.app"
        << i << "</string><key>CFBundleExecutable</key><string>run</string></dict></plist>";
  }
  ::setenv("HOME", home.c_str(), 1);
  auto rows = std::make_shared<const std::vector<corvane_bridge::applications::Spec>>(
      corvane_bridge::applications::supported());
  auto catalog = std::make_shared<corvane_bridge::stream_apps::SharedCatalog>();
  base::Runtime rt;
  auto once = [&](bool fresh) {
    return rt.block_on([&]() -> base::Awaitable<std::size_t> {
      auto [tx, rx] = base::bounded<session::Event>(1);
      session::Discovery request{rows, catalog, std::move(tx), fresh, {}};
      co_await session::discover(std::move(request));
      auto e = co_await rx.recv();
      if (!e) co_return 0;
      co_return std::get<session::Event::Unscoped>(e->value).value.dump().size();
    }());
  };
  std::size_t bytes = once(true);  // the warm case starts from a cached list
  for (auto _ : state) bytes = once(refresh);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_DiscoveryCold(benchmark::State& state) { discovery(state, true); }
void BM_DiscoveryWarm(benchmark::State& state) { discovery(state, false); }
BENCHMARK(BM_DiscoveryCold)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryWarm)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
