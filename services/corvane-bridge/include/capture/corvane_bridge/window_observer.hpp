// Watches the captured application's windows (and the controlled browser's tabs, when the
// capture owns some) from a task of its own and hands the capture a fresh list every period, so
// that slow process inspection and DevTools exchanges never hold up the capture's own loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/platform.hpp"

namespace corvane_bridge::window_observer {

// The controlled browser as the capture knows it: its catalogue row and its launched process.
using BrowserPair = std::pair<applications::Spec, platform::Process>;

// The tabs of the browser that a pair names, with their openers. The controlled browser
// provides it; without one the browser side of every cycle is absent.
using BrowserSnapshot =
    std::function<base::Awaitable<base::Result<applications::WindowSnapshot>>(BrowserPair)>;

struct Selection {
  std::uint64_t generation = 0;
  applications::Spec application;
  std::optional<BrowserPair> browser;
};

struct Update {
  std::optional<applications::WindowSnapshot> application;
  std::optional<applications::WindowSnapshot> browser;
  std::uint64_t generation = 0;
};

class Observer {
 public:
  // Spawns the observer task on `executor`; it watches nothing until select is called.
  static Observer start(const base::Executor& executor, std::chrono::steady_clock::duration period,
                        BrowserSnapshot browser = {});

  // Publishes what to watch (nothing without an application) and restarts the observation; the
  // first cycle comes a full period later. Never fails.
  void select(std::uint64_t generation, std::optional<applications::Spec> application,
              std::optional<BrowserPair> browser);

  // Cuts the wait of the current selection short: its next cycle starts now (or right after the
  // cycle in flight), not a period after the last. For what the capture learns from the page
  // itself, such as a reload that lost it. Never fails.
  void look_now();

  // The next update, in the order sent; an error once the task has ended.
  base::Awaitable<base::Result<Update>> next() { return updates_.recv(); }

  // Aborts the task and waits for its end: a cycle in flight (a process listing, a DevTools
  // exchange) is gone when this returns. The observer then sends nothing more.
  base::Awaitable<void> stop();

  Observer(Observer&&) noexcept = default;
  Observer& operator=(Observer&&) noexcept = default;
  // Dropping the observer aborts its task at once.

 private:
  Observer(base::WatchSender<std::optional<Selection>> s, base::WatchSender<std::uint64_t> w,
           base::Receiver<Update> u, base::Task<void> t)
      : selection_(std::move(s)),
        looks_(std::move(w)),
        updates_(std::move(u)),
        task_(std::move(t)) {}

  base::WatchSender<std::optional<Selection>> selection_;
  // Counts the looks asked for; the task compares versions, not values.
  base::WatchSender<std::uint64_t> looks_;
  base::Receiver<Update> updates_;
  base::Task<void> task_;
};

}  // namespace corvane_bridge::window_observer
