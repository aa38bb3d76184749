// A test-only runner of the device agent: opens the identity in a folder for a server origin,
// runs agent::run_observed with the session doubles, prints every snapshot as one JSON line on
// standard output, and takes "disconnect <uuid>" (its answer printed as {"disconnect": bool}) and
// "stop" on standard input. Time limits are scaled by CORVANE_RUNNER_SCALE (default 1).
// With CORVANE_RUNNER_SESSION=built-in the sessions run the built-in opening and discovery with
// the built-in catalogue rows, and CORVANE_RUNNER_STREAM_ORIGIN names the stream service.
//
//   corvane_agent_runner FOLDER ORIGIN
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/agent.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/config.hpp"
#include "corvane_bridge/gateway.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_bridge/session.hpp"
#include "support/session_double.hpp"

namespace cb = corvane_bridge;

namespace {

void scale_limits(cb::agent::Limits& a, double f) {
  auto s = [f](auto d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * f);
  };
  auto& g = a.gateway;
  g.tick = s(g.tick);
  g.dead_link = s(g.dead_link);
  g.held = s(g.held);
  g.dom_stop = s(g.dom_stop);
  a.first_wait = s(a.first_wait);
  a.longest_wait = s(a.longest_wait);
  auto& ses = g.session;
  ses.close = s(ses.close);
  ses.worker_close = s(ses.worker_close);
  ses.opening = s(ses.opening);
  auto& q = g.quenby;
  q.window_wait = s(q.window_wait);
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvane_agent_runner FOLDER ORIGIN\n";
    return 2;
  }
  auto origin = cb::config::server_origin(argv[2]);
  if (!origin) {
    std::cerr << "Error: " << origin.error().text() << "\n";
    return 1;
  }
  auto device = cb::identity::DeviceIdentity::open(argv[1], *origin);
  if (!device) {
    std::cerr << "Error: " << device.error().text() << "\n";
    return 1;
  }
  base::Runtime rt;
  corvane_test::SessionScript script;
  cb::agent::Parts parts;
  if (const char* f = std::getenv("CORVANE_RUNNER_SCALE")) scale_limits(parts.limits, std::atof(f));
  if (env_is("CORVANE_RUNNER_SESSION", "built-in")) {
    parts.rows =
        std::make_shared<const std::vector<cb::applications::Spec>>(cb::applications::supported());
  } else {
    parts.steps = script.steps();
  }
  if (const char* origin = std::getenv("CORVANE_RUNNER_STREAM_ORIGIN"))
    cb::quenby::settings().stream_origin = origin;
  auto [snapshot_tx, snapshot_rx] = base::watch(cb::status::Snapshot{});
  auto [disconnect_tx, disconnect_rx] =
      base::bounded<cb::status::Disconnect>(cb::status::kDisconnectQueue);
  cb::status::Monitor monitor{std::move(snapshot_tx), std::move(disconnect_rx)};
  auto [stop_tx, stop_rx] = base::stop_signal();
  auto task =
      rt.spawn(cb::agent::run_observed(std::move(parts), *device, "stun:stun.corvane.example:3478",
                                       argv[1], monitor, std::move(stop_rx)));
  // Snapshots: each value the printer sees (one replaced before it looks is not printed).
  std::thread printer([rx = snapshot_rx]() mutable {
    while (rx.blocking_changed()) {
      std::cout << cb::status::to_json_text(rx.borrow()) << std::endl;
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") break;
    if (line.starts_with("disconnect ")) {
      auto id = base::Uuid::parse(line.substr(11));
      if (!id) continue;
      auto [reply_tx, reply_rx] = base::oneshot<bool>();
      if (!disconnect_tx.blocking_send(cb::status::Disconnect{*id, std::move(reply_tx)})) continue;
      auto answer = reply_rx.blocking_recv();
      std::cout << "{\"disconnect\":" << (answer && *answer ? "true" : "false") << "}" << std::endl;
    }
  }
  (void)stop_tx.send(std::monostate{});
  auto ended = task.blocking_join();
  monitor.snapshot = base::watch(cb::status::Snapshot{}).first;  // the printer sees the watch close
  printer.join();
  if (!ended || !*ended) return 1;
  return 0;
}
