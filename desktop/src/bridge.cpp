// Starting and stopping the bridge runtime: the agent task, the status logger and the launch start.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "corvane_bridge/agent.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/config.hpp"
#include "runtime.hpp"

namespace corvane_bridge_desktop::runtime {

namespace status = corvane_bridge::status;

namespace {

void show_panel_only(webview::Shell& shell) {
  if (auto w = shell.window(kPanel)) (void)w->show();
}

// Writes the snapshot current when it looks, then one line per change it sees, until the agent
// task has dropped the last sender.
base::Awaitable<void> status_logger(fs::path log_path, std::string server,
                                    base::WatchReceiver<Snapshot> snapshots) {
  for (;;) {
    const Snapshot s = snapshots.borrow_and_update();
    write_log(log_path, status_record(server, s));
    if (!co_await snapshots.changed()) co_return;
  }
}

base::Awaitable<void> agent_task(webview::Shell& shell, AgentLoop loop,
                                 corvane_bridge::identity::DeviceIdentity identity, fs::path folder,
                                 base::WatchSender<Snapshot> sender,
                                 base::Receiver<status::Disconnect> disconnects,
                                 base::OneshotReceiver<std::monostate> stop) {
  // gcc12-workaround: built before the await: g++ 12 destroys aggregate temporaries of a co_await
  // expression twice.
  AgentArgs args{
      .identity = identity,
      .folder = folder,
      .monitor = status::Monitor{.snapshot = sender, .disconnect = std::move(disconnects)},
      .stop = std::move(stop)};
  base::Result<void> ended = co_await loop(std::move(args));
  if (!ended) {
    // The agent's own error is not shown: the panel gets the fixed start-failure text.
    status::modify(sender, [](Snapshot& s) {
      status::change::start_failed(s, with_product("{} 启动失败，请检查服务地址和电脑身份。"));
    });
    show_panel_only(shell);
  }
  // Leaving drops the identity (its run lock) and the last status sender, ending the logger.
}

base::Awaitable<base::Result<void>> run_device_agent(AgentArgs args) {
  corvane_bridge::agent::Parts parts;
  parts.rows = std::make_shared<const std::vector<corvane_bridge::applications::Spec>>(
      corvane_bridge::applications::supported());
  // run_observed borrows the monitor for its whole run.
  status::Monitor monitor = std::move(args.monitor);
  co_return co_await corvane_bridge::agent::run_observed(std::move(parts), args.identity,
                                                         default_stun_url(), args.folder, monitor,
                                                         std::move(args.stop));
}

}  // namespace

std::string default_stun_url() {
  const char* host = std::getenv("CORVANE_STUN_HOST");
  const std::string chosen = host && *host ? host : CORVANE_DEFAULT_STUN_HOST;
  return "stun:" + chosen + ":3478";
}

AgentLoop device_agent() { return run_device_agent; }

base::Awaitable<base::Result<void>> start_bridge(webview::Shell& shell, Desktop& desktop,
                                                 std::string server) {
  BASE_CO_TRY(auto origin, corvane_bridge::config::server_origin(server));
  auto guard = co_await desktop.lock.lock();
  Runtime& rt = desktop.runtime;
  if (desktop.exiting.load()) co_return base::fail(with_product("{} 正在退出。"));
  if (rt.running) {
    if (rt.snapshot.borrow().service != status::Service::Stopped) {
      co_return base::fail(with_product("请先停止 {}，再修改服务地址。"));
    }
    co_await stop(rt);
  }
  const fs::path folder = desktop.identity_directory(origin);
  BASE_CO_TRY(auto identity, corvane_bridge::identity::DeviceIdentity::open(folder, origin));
  if (auto saved = save_preferences(desktop.preferences_path, Preferences{.server = origin});
      !saved) {
    co_return std::unexpected(saved.error());  // dropping the identity releases its lock
  }

  Snapshot first;
  first.service = status::Service::Starting;
  auto [status_tx, status_rx] = base::watch(first);
  auto [disconnect_tx, disconnect_rx] = base::bounded<status::Disconnect>(status::kDisconnectQueue);
  auto [stop_tx, stop_rx] = base::oneshot<std::monostate>();

  rt.name = identity.identity().name;
  rt.server = origin;
  rt.snapshot = status_rx;

  const base::Executor ex = co_await base::asio::this_coro::executor;
  base::Task<void> logger =
      base::spawn(ex, status_logger(desktop.log_path, origin, std::move(status_rx)));
  base::Task<void> agent = base::spawn(
      ex, agent_task(shell, desktop.agent, std::move(identity), folder, std::move(status_tx),
                     std::move(disconnect_rx), std::move(stop_rx)));
  rt.running = Running{.disconnect = std::move(disconnect_tx),
                       .agent = std::move(agent),
                       .logger = std::move(logger),
                       .stop_signal = std::move(stop_tx)};
  co_return base::Result<void>{};
}

base::Awaitable<void> stop(Runtime& runtime) {
  if (!runtime.running) co_return;
  Running running = std::move(*runtime.running);
  runtime.running.reset();
  if (running.stop_signal) (void)running.stop_signal->send(std::monostate{});
  (void)co_await running.agent.join();
  (void)co_await running.logger.join();
}

base::Awaitable<void> shutdown(Desktop& desktop) {
  auto guard = co_await desktop.lock.lock();
  co_await stop(desktop.runtime);
}

base::Awaitable<void> startup(webview::Shell& shell, Desktop& desktop) {
  auto started = co_await start_bridge(shell, desktop, desktop.server);
  if (started) co_return;
  const std::string error = started.error().text();
  write_log(desktop.log_path, {{"event", "startup-failed"}, {"error", error}});
  auto guard = co_await desktop.lock.lock();
  desktop.runtime.snapshot = closed_status(error);
  show_panel_only(shell);
}

}  // namespace corvane_bridge_desktop::runtime
