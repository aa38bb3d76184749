#include "corvane_bridge/window_observer.hpp"

namespace corvane_bridge::window_observer {

namespace {

using Clock = std::chrono::steady_clock;

base::Awaitable<void> idle() {
  for (;;) co_await base::sleep(std::chrono::hours(24));
}

// Cycles for one selection; returns only when the receiver of updates is gone.
base::Awaitable<void> observe(std::optional<Selection> selection, Clock::duration period,
                              BrowserSnapshot browser_snapshot, base::Sender<Update> updates) {
  if (!selection) co_await idle();
  applications::Application application(selection->application);
  for (;;) {
    co_await base::sleep(period);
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
                          Clock::duration period, BrowserSnapshot browser_snapshot,
                          base::Sender<Update> updates) {
  for (;;) {
    auto current = selection.borrow_and_update();
    auto watching = observe(std::move(current), period, browser_snapshot, updates);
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
  auto [updates_tx, updates_rx] = base::bounded<Update>(1);
  auto task = base::spawn(executor, run(std::move(selection_rx), period, std::move(browser),
                                        std::move(updates_tx)))
                  .abort_on_drop();
  return Observer(std::move(selection_tx), std::move(updates_rx), std::move(task));
}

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
