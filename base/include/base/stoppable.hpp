// A spawned task with a one-shot stop signal, and a race with fixed priorities for its loop.
//
// A spawned task with a one-shot stop signal: the shape every stoppable part takes (a peer, a
// worker, a session, a capture). close() signals, waits a bounded time, then aborts and waits for
// the end; dropping the handle signals and aborts at once without waiting.
//
// Usage:
//   auto [stop, stopped] = base::stop_signal();
//   base::StoppableTask worker(std::move(stop), rt.spawn(run(std::move(stopped))));
//   co_await base::StoppableTask::close(std::move(worker), 12s);
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace base {

using StopSender = OneshotSender<std::monostate>;
using StopReceiver = OneshotReceiver<std::monostate>;

inline std::pair<StopSender, StopReceiver> stop_signal() { return oneshot<std::monostate>(); }

// Completes when the stop signal is sent or its sender is gone.
inline Awaitable<void> stopped(StopReceiver& rx) { (void)co_await rx.recv(); }

// As race, but when several are ready at once the earliest argument wins: a loop whose sources
// have a fixed priority, its stop signal first.
template <typename... Ts>
requires(sizeof...(Ts) >=
         2) Awaitable<std::variant<RaceSlot<Ts>...>> race_in_order(Awaitable<Ts>... bodies) {
  return detail::race_impl<Ts...>(false, std::move(bodies)...);
}

class StoppableTask {
 public:
  StoppableTask() = default;
  StoppableTask(StopSender stop, Task<void> task)
      : stop_(std::move(stop)), task_(std::move(task)) {}
  // A moved-from handle holds nothing (a moved-from sender would still count as present).
  StoppableTask(StoppableTask&& o) noexcept
      : stop_(std::exchange(o.stop_, std::nullopt)), task_(std::exchange(o.task_, std::nullopt)) {}
  StoppableTask& operator=(StoppableTask&& o) noexcept {
    if (this != &o) {
      drop();
      stop_ = std::exchange(o.stop_, std::nullopt);
      task_ = std::exchange(o.task_, std::nullopt);
    }
    return *this;
  }
  ~StoppableTask() { drop(); }

  bool present() const { return task_.has_value(); }

  // Sends the stop signal, waits for the task at most `grace`, then aborts it and waits for it to
  // end. The task's outcome is discarded.
  static Awaitable<void> close(StoppableTask t, std::chrono::steady_clock::duration grace) {
    t.signal();
    if (!t.task_) co_return;
    Task<void> task = std::move(*std::exchange(t.task_, std::nullopt));
    auto ended = co_await timeout(grace, task.join());
    if (!ended) {  // timed out
      task.abort();
      (void)co_await task.join();
    }
  }

 private:
  void signal() {
    if (stop_) (void)stop_->send(std::monostate{});
    stop_.reset();
  }
  void drop() {
    signal();
    if (task_) task_->abort();
    task_.reset();
  }

  std::optional<StopSender> stop_;
  std::optional<Task<void>> task_;
};

}  // namespace base
