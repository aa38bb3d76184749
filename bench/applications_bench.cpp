// Local applications through the real system programs and their stand-ins, with Debian's
// Chromium behind a fixture bundle under a scratch HOME: inspect of an attachable instance,
// ensure_open from nothing running to attachable, and one window look (snapshot_verified) per
// page; and normalize of 10,000 stream applications. Run it in a PID and mount namespace of its own
// (as root), so that only its own processes are seen and the bundle can carry Chromium's folder:
//   build/tests/support/corvane_own_pids build/bench/applications_bench
// Percentiles come as counters (milliseconds): p50_ms, p95_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/application_icons.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/media_png.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "corvane_bridge/stream_apps.hpp"
#include "corvane_test/files.hpp"
#include "support/bundles.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace apps = corvane_bridge::applications;
namespace mac = corvane_bridge::platform::macos;
using Clock = std::chrono::steady_clock;

struct Shared {
  base::Runtime rt;
  corvane_test::TempDir tmp;
  std::optional<corvane_test::Bundles> bundles;
  std::string executable;

  Shared() {
    const fs::path home = tmp.path() / "home";
    ::setenv("HOME", home.c_str(), 1);
    bundles.emplace(home / "Applications");
    bundles->make("Fixture");
    executable = (home / "Applications/Fixture.app/Contents/MacOS/chromium").string();
  }
  ~Shared() { (void)rt.block_on(mac::quit_running(executable, std::nullopt)); }

  static Shared& get() {
    static Shared shared;
    return shared;
  }
};

using bench_timing::ms_since;
using bench_timing::percentiles;

// An attachable instance, launched once.
apps::Application& opened() {
  static apps::Application app(corvane_test::fixture_spec());
  if (!app.process) (void)Shared::get().rt.block_on(app.ensure_open());
  return app;
}

void BM_InspectAttachable(benchmark::State& state) {
  auto& s = Shared::get();
  if (!opened().process) return state.SkipWithError("the fixture did not open");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto seen = s.rt.block_on(mac::inspect(corvane_test::fixture_spec()));
    ms.push_back(ms_since(start));
    if (!seen || !seen->process) return state.SkipWithError("not attachable");
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_InspectAttachable)->Iterations(20)->Unit(benchmark::kMillisecond);

// One look with `pages` visible windows (pages beyond the first are new windows).
void BM_SnapshotVerified(benchmark::State& state) {
  auto& s = Shared::get();
  apps::Application& app = opened();
  if (!app.process) return state.SkipWithError("the fixture did not open");
  auto first = s.rt.block_on(app.snapshot_verified(true));
  if (!first || first->windows.empty()) return state.SkipWithError("no window");
  auto connected = s.rt.block_on(corvane_bridge::cdp::Cdp::connect(first->windows[0].url));
  if (!connected) return state.SkipWithError(connected.error().text().c_str());
  for (auto have = first->windows.size(); have < static_cast<std::size_t>(state.range(0)); ++have)
    (void)s.rt.block_on(
        connected->call("Target.createTarget",
                        base::json::Value::object({{"url", "about:blank"}, {"newWindow", true}})));
  std::vector<double> ms;
  std::size_t windows = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto look = s.rt.block_on(app.snapshot_verified(true));
    const double took = ms_since(start);
    if (!look) return state.SkipWithError(look.error().text().c_str());
    windows = look->windows.size();
    ms.push_back(took / std::max<std::size_t>(1, look->pages.size()));
  }
  s.rt.block_on(corvane_bridge::cdp::Cdp::close(std::move(*connected)));
  state.counters["windows"] = static_cast<double>(windows);
  percentiles(state, std::move(ms));  // per page
}
BENCHMARK(BM_SnapshotVerified)->Arg(1)->Arg(4)->Iterations(20)->Unit(benchmark::kMillisecond);

// From nothing running to an attachable instance.
void BM_EnsureOpen(benchmark::State& state) {
  auto& s = Shared::get();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    if (!s.rt.block_on(mac::quit_running(s.executable, std::nullopt)))
      return state.SkipWithError("could not quit the fixture");
    apps::Application app(corvane_test::fixture_spec());
    state.ResumeTiming();
    const auto start = Clock::now();
    auto r = s.rt.block_on(app.ensure_open());
    ms.push_back(ms_since(start));
    if (!r) return state.SkipWithError(r.error().text().c_str());
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_EnsureOpen)->Iterations(5)->Unit(benchmark::kMillisecond);

// The checks, ids, de-duplication and sort of 10,000 entries (no program runs).
void BM_Normalize10000(benchmark::State& state) {
  std::vector<corvane_bridge::stream_apps::Application> list(10'000);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].title = list[i].match = "Application " + std::to_string(list.size() - i);
    list[i].path = "/Applications/Group " + std::to_string(i % 50) + "/" + list[i].title + ".app";
  }
  for (auto _ : state) {
    auto r = corvane_bridge::stream_apps::normalize(list);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_Normalize10000)->Unit(benchmark::kMillisecond);

// 200 bundles two levels down under a HOME of their own, each naming a 64 x 64 icon file.
struct Scanned {
  corvane_test::TempDir tmp;
  std::string home;
  Scanned() {
    const fs::path applications = tmp.path() / "home/Applications";
    for (int i = 0; i < 200; ++i) {
      const fs::path b =
          applications / ("Group" + std::to_string(i % 10)) / ("App " + std::to_string(i) + ".app");
      corvane_test::write_file(
          b / "Contents/Info.plist",
          "<plist><dict><key>CFBundleIdentifier</key><string>com.example.app" + std::to_string(i) +
              "</string><key>CFBundleExecutable</key><string>run</string>"
              "<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>");
      corvane_test::write_file(b / "Contents/Resources/AppIcon.icns", icon());
    }
    home = (tmp.path() / "home").string();
  }
  static std::string icon() {
    std::vector<std::uint8_t> rgba(64 * 64 * 4, 200);
    auto bytes = corvane_bridge::media::png::encode(rgba, 64, 64, 4);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
};

void BM_MacAppsNormalize200(benchmark::State& state) {
  auto& s = Shared::get();
  Scanned scanned;
  ::setenv("HOME", scanned.home.c_str(), 1);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto found = s.rt.block_on(corvane_bridge::stream_apps::mac_apps());
    if (!found) return state.SkipWithError(found.error().text().c_str());
    auto list = corvane_bridge::stream_apps::normalize(std::move(*found));
    if (!list) return state.SkipWithError(list.error().text().c_str());
    listed = list->size();
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_MacAppsNormalize200)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Icons200(benchmark::State& state) {
  auto& s = Shared::get();
  Scanned scanned;
  ::setenv("HOME", scanned.home.c_str(), 1);
  auto found = s.rt.block_on(corvane_bridge::stream_apps::mac_apps());
  if (!found) return state.SkipWithError(found.error().text().c_str());
  auto list = corvane_bridge::stream_apps::normalize(std::move(*found));
  if (!list) return state.SkipWithError(list.error().text().c_str());
  std::size_t with_icon = 0;
  for (auto _ : state) {
    auto copy = *list;
    s.rt.block_on(corvane_bridge::application_icons::load(copy));
    with_icon = static_cast<std::size_t>(
        std::count_if(copy.begin(), copy.end(), [](const auto& a) { return a.icon.has_value(); }));
  }
  state.counters["icons"] = static_cast<double>(with_icon);
}
BENCHMARK(BM_Icons200)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
