// The program on the fake shell with an agent double, for the desktop's tests.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop_test_support.hpp"
#include "main.hpp"
#include "runtime.hpp"
#include "webview/fake.hpp"

namespace desktop_test {

using namespace std::chrono_literals;
using corvane_bridge_desktop::App;
using corvane_bridge_desktop::Seams;
using corvane_bridge_desktop::runtime::AgentArgs;
using corvane_bridge_desktop::runtime::AgentLoop;
using corvane_bridge_desktop::runtime::Desktop;
using corvane_bridge_desktop::runtime::Options;
using corvane_bridge_desktop::runtime::Snapshot;
using webview::Monitor;
using webview::fake::FakeShell;
namespace status = corvane_bridge::status;
namespace runtime = corvane_bridge_desktop::runtime;

// The program on the fake shell, with an agent double that publishes what the test scripts,
// answers disconnect requests and ends on the stop signal.
struct Program {
  TempDir tmp;
  FakeShell shell;
  std::optional<base::Runtime> rt;
  std::unique_ptr<App> app;
  // What the scripted agent sees and does.
  std::atomic<int> agent_runs{0};
  std::atomic<bool> agent_fails{false};
  std::mutex mutex;
  std::optional<base::WatchSender<Snapshot>> status_tx;
  std::shared_ptr<base::Receiver<status::Disconnect>> disconnects;
  std::atomic<bool> serve_disconnects{true};

  explicit Program(Options options = {}, bool start = true) {
    shell.monitors = {Monitor{0, 0, 1280, 800, 1}};
    shell.window_monitor = shell.monitors.front();
    shell.configuration_folder = tmp.path / "config";
    if (!options.data_dir) options.data_dir = tmp.path / "data";
    if (start && !options.server) options.server = "https://a.example";
    rt.emplace();
    Seams seams{.agent = agent(), .host_agent = tmp.path / "no-host", .limits = {}};
    auto made = corvane_bridge_desktop::setup(shell, *rt, options, std::move(seams));
    if (!made) throw std::runtime_error(made.error().text());
    app = std::move(*made);
  }
  // As the program does before it exits: the bridge stops before the runtime goes.
  ~Program() {
    rt->block_on(runtime::shutdown(desktop()));
    rt.reset();
  }

  Desktop& desktop() { return *app->desktop; }
  std::shared_ptr<webview::fake::FakeWindow> panel() { return shell.fake_window("main"); }

  // A plain lambda around a coroutine function: the loop's captures must not live in a
  // coroutine lambda's closure, which the caller may move.
  AgentLoop agent() {
    return [this](AgentArgs args) { return run_agent(this, std::move(args)); };
  }

  static base::Awaitable<base::Result<void>> serve(
      std::shared_ptr<base::Receiver<status::Disconnect>> rx, base::WatchSender<Snapshot> tx) {
    for (;;) {
      auto d = co_await rx->recv();
      if (!d) co_return base::Result<void>{};
      const bool current = tx.borrow().connectionId == d->connectionId;
      if (current) status::modify(tx, [](Snapshot& s) { status::change::connection_closed(s); });
      (void)d->reply.send(current);
    }
  }

  static base::Awaitable<base::Result<void>> idle() {
    co_await base::sleep(std::chrono::hours(1));
    co_return base::Result<void>{};
  }

  static base::Awaitable<base::Result<void>> run_agent(Program* self, AgentArgs args) {
    ++self->agent_runs;
    if (self->agent_fails) co_return base::fail("service client refused");
    auto rx =
        std::make_shared<base::Receiver<status::Disconnect>>(std::move(args.monitor.disconnect));
    {
      std::lock_guard lk(self->mutex);
      self->status_tx = args.monitor.snapshot;
      self->disconnects = rx;
    }
    // Without serving, requests stay queued until the stop drops the queue.
    const base::Executor ex = co_await base::asio::this_coro::executor;
    auto server =
        base::spawn(ex, self->serve_disconnects ? serve(rx, args.monitor.snapshot) : idle());
    (void)co_await args.stop.recv();
    server.abort();
    (void)co_await server.join();
    status::modify(args.monitor.snapshot, [](Snapshot& s) { status::change::stopped(s); });
    {
      std::lock_guard lk(self->mutex);
      self->status_tx.reset();
      self->disconnects.reset();
    }
    co_return base::Result<void>{};
  }

  void publish(std::function<void(Snapshot&)> change) {
    std::lock_guard lk(mutex);
    status::modify(*status_tx, change);
  }

  base::Result<nlohmann::ordered_json> call(std::string command,
                                            nlohmann::json args = nlohmann::json::object()) {
    return shell.call_sync({.command = std::move(command),
                            .args = std::move(args),
                            .window = "main",
                            .url = "corvane://localhost/index.html",
                            .top_frame = true},
                           10s);
  }

  template <typename F>
  bool eventually(F&& f, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      shell.drain();
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
};

}  // namespace desktop_test
