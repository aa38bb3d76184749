// Stream-mode applications: resizing a real window under Xvfb and openbox (request to outcome,
// p50/p95, for a window that follows and one with a fixed size), discovery over 200 fixture
// bundles (cold: scan and icons; warm: DOM marks only) with the reply's size, and the stream
// opening to its ready value with the real CorvaneHost against the Socket.IO stand-in (warm: host
// and window up, split into window listing, link run, binding and pin; cold: launch and host
// start), and the DOM opening of the Chromium fixture to the capture's start (its DevTools instance
// running, and one without DevTools quit first).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_bridge/session.hpp"
#include "corvane_bridge/window_resize.hpp"
#include "corvane_test/desktop.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "macos/x11_desktop.hpp"
#include "support/electron_standin.hpp"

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

// ---- the stream opening ----

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Xvfb, the Socket.IO stand-in over TLS as the stream service, the test window as a bundle in
// HOME/Applications, and the host agent behind its mutex (personal-device mode).
struct StreamDesk {
  corvane_test::XDesktop desktop{{.width = 1280, .height = 800, .window_manager = true}};
  corvane_test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  std::optional<corvane_test::Process> service;
  std::shared_ptr<corvane_bridge::quenby::SharedHost> host;
  std::string error;

  StreamDesk() {
    if (!desktop.ok()) {
      error = desktop.error();
      return;
    }
    const fs::path tls = tmp.path() / "tls";
    fs::create_directories(tls);
    auto made = corvane_test::run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", (tls / "key.pem").string(), "-out", (tls / "cert.pem").string()},
        {}, 30s);
    if (made.status != 0) {
      error = "openssl: " + made.err;
      return;
    }
    service.emplace(
        std::vector<std::string>{"/usr/bin/python3", CORVANE_PEERS_DIR "/socketio_server/server.py",
                                 "--tls-cert", (tls / "cert.pem").string(), "--tls-key",
                                 (tls / "key.pem").string()},
        corvane_test::ProcessOptions{.pipe_stdin = true, .pipe_stdout = true});
    auto port = service->read_line(30s);
    if (!port || !port->starts_with("PORT ")) {
      error = "the stream stand-in did not start";
      return;
    }
    const fs::path bundle = home / "Applications/CorvaneTestWindow.app";
    fs::create_directories(bundle / "Contents/MacOS");
    // A file of its own (not a symbolic link), so our windows are known by their program's path.
    std::error_code ec;
    fs::create_hard_link(CORVANE_TEST_WINDOW, window_program(), ec);
    if (ec) fs::copy_file(CORVANE_TEST_WINDOW, window_program());
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.corvane.testwindow</string><key>CFBundleExecutable</key>"
           "<string>CorvaneTestWindow</string></dict></plist>";
    fs::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/Resources/linux-launch-arguments") << "--w\n640\n--h\n400\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    ::setenv("SSL_CERT_FILE", (tls / "cert.pem").c_str(), 1);
    ::setenv("VO_QUENBY_INSTANCE_ID", "i-bench", 1);
    ::setenv("USER", "bench", 1);  // a personal-device host names itself after the user
    corvane_bridge::quenby::settings().stream_origin = "https://127.0.0.1:" + port->substr(5);
    window_resize::native::use_platform({});  // the X11 desktop of DISPLAY
    fs::create_directories(tmp.path() / "data");
    host = std::make_shared<corvane_bridge::quenby::SharedHost>(
        corvane_bridge::quenby::Host(tmp.path() / "data", CORVANE_HOST, home, true, {}));
  }
  ~StreamDesk() {
    corvane_test::end_processes_of(window_program());
    window_resize::native::use_platform({});  // its X connection goes before the X server
  }
  fs::path window_program() const {
    return home / "Applications/CorvaneTestWindow.app/Contents/MacOS/CorvaneTestWindow";
  }
};

struct Opened {
  base::Result<> result;
  std::size_t events = 0;
};

Opened open_stream(base::Runtime& rt, StreamDesk& desk, session::Catalog& catalog,
                   const std::string& id, std::shared_ptr<session::Resolved>& resolved) {
  return rt.block_on([&]() -> base::Awaitable<Opened> {
    auto [sender, rx] = base::bounded<session::Event>(16);
    std::optional<session::EventSender> tx(std::move(sender));
    const fs::path data = desk.tmp.path() / "data";
    const std::string stun = "stun:127.0.0.1:3478";
    std::optional<corvane_bridge::application_capture::Capture> capture;
    std::optional<base::Uuid> pending;
    std::optional<window_resize::Binding> binding;
    const session::Rows rows;
    const session::Host host = desk.host;
    session::Opening o{id,      resolved, false, std::nullopt, base::Uuid::new_v4(),
                       data,    stun,     true,  capture,      pending,
                       binding, catalog,  rows,  host,         *tx};
    session::CaptureStart no_capture;  // stream mode starts none
    auto result = co_await session::open_application(o, no_capture);
    Opened out{std::move(result)};
    tx.reset();
    while (co_await rx.recv()) ++out.events;
    co_return out;
  }());
}

// The id of the application titled `title` in the session's catalogue (scanned afresh); empty when
// it is not listed, or not marked "dom" when `dom` is asked for.
std::string listed_id(base::Runtime& rt, session::Catalog& catalog, const session::Rows& rows,
                      const std::string& title, bool dom = false) {
  return rt.block_on([&]() -> base::Awaitable<std::string> {
    auto [tx, rx] = base::bounded<session::Event>(1);
    session::Discovery request{rows, catalog, std::move(tx), true, {}};
    co_await session::discover(std::move(request));
    auto e = co_await rx.recv();
    if (!e) co_return "";
    const auto* apps = std::get<session::Event::Unscoped>(e->value).value.find("applications");
    if (!apps || !apps->is_array()) co_return "";
    for (const auto& a : apps->items()) {
      const auto* t = a.find("title");
      const auto* d = a.find("dom");
      const auto* id = a.find("id");
      if (t && t->is_text(title) && (!dom || (d && d->is_true())) && id && id->is_string())
        co_return id->as_string();
    }
    co_return "";
  }());
}

void BM_StreamOpenWarm(benchmark::State& state) {
  StreamDesk desk;
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  base::Runtime rt;
  session::Catalog catalog = std::make_shared<corvane_bridge::stream_apps::SharedCatalog>();
  const std::string id = listed_id(rt, catalog, {}, "CorvaneTestWindow");
  if (id.empty()) return state.SkipWithError("the fixture bundle is not listed");
  std::shared_ptr<session::Resolved> resolved;
  // The first opening launches the window and starts the host agent.
  if (auto first = open_stream(rt, desk, catalog, id, resolved); !first.result)
    return state.SkipWithError(first.result.error().text().c_str());
  const auto app = *resolved->application;
  std::vector<double> total, listing, link, bind;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto opened = open_stream(rt, desk, catalog, id, resolved);
    total.push_back(ms_since(start));
    if (!opened.result) return state.SkipWithError(opened.result.error().text().c_str());
    // The same steps one by one.
    start = std::chrono::steady_clock::now();
    auto windows = rt.block_on(desk.host->host.windows());
    listing.push_back(ms_since(start));
    if (!windows) return state.SkipWithError(windows.error().text().c_str());
    auto window = corvane_bridge::quenby::matching_window(*windows, app);
    if (!window) return state.SkipWithError("no window");
    start = std::chrono::steady_clock::now();
    auto linked = rt.block_on(desk.host->host.link(app));
    link.push_back(ms_since(start));
    if (!linked) return state.SkipWithError(linked.error().text().c_str());
    start = std::chrono::steady_clock::now();
    auto bound = window_resize::Binding::bind(*window, app);
    auto finished = session::finish_mac_window_binding(*linked, std::move(bound));
    bind.push_back(ms_since(start));
    if (!finished) return state.SkipWithError(finished.error().text().c_str());
  }
  // Stopped on the runtime its child belongs to, before that runtime goes.
  rt.block_on(desk.host->host.stop());
  state.counters["open_p50_ms"] = median(total);
  state.counters["listing_p50_ms"] = median(listing);
  state.counters["link_p50_ms"] = median(link);
  state.counters["bind_pin_p50_ms"] = median(bind);
}
BENCHMARK(BM_StreamOpenWarm)->Iterations(10)->Unit(benchmark::kMillisecond);

// From nothing running: launch through the open stand-in, host agent start, window wait, link.
void BM_StreamOpenCold(benchmark::State& state) {
  StreamDesk desk;
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  base::Runtime rt;
  session::Catalog catalog = std::make_shared<corvane_bridge::stream_apps::SharedCatalog>();
  const std::string id = listed_id(rt, catalog, {}, "CorvaneTestWindow");
  if (id.empty()) return state.SkipWithError("the fixture bundle is not listed");
  std::vector<double> total;
  for (auto _ : state) {
    std::shared_ptr<session::Resolved> resolved;
    auto start = std::chrono::steady_clock::now();
    auto opened = open_stream(rt, desk, catalog, id, resolved);
    total.push_back(ms_since(start));
    if (!opened.result) return state.SkipWithError(opened.result.error().text().c_str());
    state.PauseTiming();
    rt.block_on(desk.host->host.stop());
    corvane_test::end_processes_of(desk.window_program());
    std::this_thread::sleep_for(500ms);
    state.ResumeTiming();
  }
  rt.block_on(desk.host->host.stop());
  state.counters["open_p50_ms"] = median(total);
}
BENCHMARK(BM_StreamOpenCold)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- the DOM opening ----

// The fixture instance as a user starts it, in this session, left to the first process.
pid_t chromium_by_hand(const fs::path& exe, const fs::path& profile, bool devtools) {
  std::string line =
      "'" + exe.string() +
      "' --no-sandbox --headless --disable-gpu '--user-data-dir=" + profile.string() + "'";
  if (devtools) line += " --remote-debugging-port=9444";
  auto r = corvane_test::run_process({"sh", "-c", line + " about:blank >/dev/null 2>&1 & echo $!"});
  return static_cast<pid_t>(std::atoi(r.out.c_str()));
}

void dom_open(benchmark::State& state, bool devtools) {
  corvane_test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path bundle = corvane_test::make_chromium_bundle(home / "Applications", "ChatGPT",
                                                             "com.openai.chat", "2DC432GLL2");
  const fs::path exe = bundle / "Contents/MacOS/ChatGPT";
  ::setenv("HOME", home.c_str(), 1);
  const session::Rows rows =
      std::make_shared<const std::vector<corvane_bridge::applications::Spec>>(
          corvane_bridge::applications::supported());
  base::Runtime rt;
  session::Catalog catalog = std::make_shared<corvane_bridge::stream_apps::SharedCatalog>();
  const std::string id = listed_id(rt, catalog, rows, "ChatGPT", true);
  if (id.empty()) return state.SkipWithError("the fixture is not marked dom");
  const fs::path data = tmp.path() / "data";
  const std::string stun = "stun:127.0.0.1:3478";
  std::vector<double> total;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    corvane_test::end_processes_of(exe);
    const pid_t pid =
        chromium_by_hand(exe, tmp.path() / ("profile" + std::to_string(n++)), devtools);
    // Up: listening on its DevTools port, or a moment to settle.
    for (int i = 0; i < 100; ++i) {
      auto r =
          corvane_test::run_process({"curl", "-sf", "http://127.0.0.1:9444/json/version"}, {}, 5s);
      if (!devtools ? i >= 10 : r.status == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto opened = rt.block_on([&]() -> base::Awaitable<base::Result<>> {
      auto [sender, rx] = base::bounded<session::Event>(16);
      std::shared_ptr<session::Resolved> resolved;
      std::optional<corvane_bridge::application_capture::Capture> capture;
      std::optional<base::Uuid> pending;
      std::optional<window_resize::Binding> binding;
      const session::Host host;
      session::Opening o{id,      resolved, true, std::nullopt, base::Uuid::new_v4(),
                         data,    stun,     true, capture,      pending,
                         binding, catalog,  rows, host,         sender};
      session::CaptureStart start_capture = [](const base::Executor& ex,
                                               corvane_bridge::applications::Spec, fs::path,
                                               std::string) {
        return corvane_bridge::application_capture::Capture::launch(
            ex, [](corvane_bridge::application_capture::TaskEnds ends) -> base::Awaitable<void> {
              (void)co_await base::stopped(ends.stop);
            });
      };
      auto result = co_await session::open_application(o, start_capture);
      co_return result;
    }());
    total.push_back(ms_since(start));
    if (!opened) return state.SkipWithError(opened.error().text().c_str());
    state.PauseTiming();
    if (!devtools && ::kill(pid, 0) == 0) return state.SkipWithError("the instance was not quit");
    state.ResumeTiming();
  }
  corvane_test::end_processes_of(exe);
  state.counters["open_p50_ms"] = median(total);
}

void BM_DomOpenDevToolsRunning(benchmark::State& state) { dom_open(state, true); }
void BM_DomOpenQuitFirst(benchmark::State& state) { dom_open(state, false); }
BENCHMARK(BM_DomOpenDevToolsRunning)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomOpenQuitFirst)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
