#include "corvane_bridge/window_observer.hpp"

namespace corvane_bridge::window_observer {

namespace {

using Clock = std::chrono::steady_clock;

// The period's wait, cut short by a look asked for meanwhile (one asked during the cycle before
// counts too: the receiver has not seen it yet).
base::Awaitable<void> wait_period(Clock::duration period,
                                  base::WatchReceiver<std::uint64_t>& looks) {
  auto asked = looks.changed();
  auto won = co_await base::race(base::sleep(period), std::move(asked));
  // The sender goes with the observer, which aborts this task anyway: the period still holds.
  if (won.index() == 1 && !std::get<1>(won)) co_await base::sleep(period);
}

// Cycles for one selection; returns only when the receiver of updates is gone.
base::Awaitable<void> observe(std::optional<Selection> selection, Clock::duration period,
                              BrowserSnapshot browser_snapshot, base::Sender<Update> updates,
                              base::WatchReceiver<std::uint64_t> looks) {
  if (!selection) co_await base::never();
  applications::Application application(selection->application);
  for (;;) {
    co_await wait_period(period, looks);
    Update update;
    update.generation = selection->generation;
    if (auto apps = co_await application.snapshot(); apps) update.application = std::move(*apps);
    if (selection->browser) {
      const auto& spec = selection->browser->first;
      // Only a browser with its own executable and profile is ever watched.
      if (spec.executable && spec.profile && browser_snapshot) {
        auto tabs = co_await browser_snapshot(*selection->browser);
        if (tabs) update.browser = std::move(*tabs);
      }
    }
    if (!update.application && !update.browser) continue;
    auto sent = co_await updates.send(std::move(update));
    if (!sent) co_return;
  }
}

base::Awaitable<void> run(base::WatchReceiver<std::optional<Selection>> selection,
                          base::WatchReceiver<std::uint64_t> looks, Clock::duration period,
                          BrowserSnapshot browser_snapshot, base::Sender<Update> updates) {
  for (;;) {
    auto current = selection.borrow_and_update();
    // A look asked for before this selection was published belongs to the one before.
    (void)looks.borrow_and_update();
    auto watching = observe(std::move(current), period, browser_snapshot, updates, looks);
    auto next = selection.changed();
    auto won = co_await base::race(std::move(watching), std::move(next));
    if (won.index() == 0) co_return;   // nobody takes updates any more
    if (!std::get<1>(won)) co_return;  // the observer is gone
  }
}

}  // namespace

Observer Observer::start(const base::Executor& executor, Clock::duration period,
                         BrowserSnapshot browser) {
  auto [selection_tx, selection_rx] = base::watch<std::optional<Selection>>(std::nullopt);
  auto [looks_tx, looks_rx] = base::watch<std::uint64_t>(0);
  auto [updates_tx, updates_rx] = base::bounded<Update>(1);
  auto task = base::spawn(executor, run(std::move(selection_rx), std::move(looks_rx), period,
                                        std::move(browser), std::move(updates_tx)));
  return Observer(std::move(selection_tx), std::move(looks_tx), std::move(updates_rx),
                  std::move(task));
}

void Observer::look_now() { looks_.send(looks_.borrow() + 1); }

base::Awaitable<void> Observer::stop() {
  task_.abort();
  (void)co_await task_.join();
}

void Observer::select(std::uint64_t generation, std::optional<applications::Spec> application,
                      std::optional<BrowserPair> browser) {
  if (!application) {
    selection_.send(std::nullopt);
    return;
  }
  selection_.send(Selection{generation, std::move(*application), std::move(browser)});
}

}  // namespace corvane_bridge::window_observer
