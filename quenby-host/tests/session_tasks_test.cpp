// The side tasks that message handlers start belong to the session: its close aborts them, and
// one handed in after the close is aborted at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "quenby_host/peer_session_messages.hpp"

namespace ps = quenby_host::peer_session;
using namespace std::chrono_literals;

namespace {

base::Awaitable<void> forever() { co_await base::sleep(1h); }
base::Awaitable<void> at_once() { co_return; }

}  // namespace

TEST(SessionShared, SideTasksEndWithTheSessionAndLateOnesAtOnce) {
  base::Runtime rt;
  ps::SessionShared shared;
  std::vector<std::shared_ptr<base::detail::TaskState<void>>> held;
  for (int i = 0; i < 3; ++i) {
    auto task = base::spawn(rt.executor(), i == 0 ? at_once() : forever());
    held.push_back(task.state());
    shared.hold(std::move(task));
  }
  held.front()->wait_finished_blocking();
  // A finished task makes room; the others run on while the session lives.
  auto late = base::spawn(rt.executor(), forever());
  held.push_back(late.state());
  shared.hold(std::move(late));
  EXPECT_FALSE(held[1]->is_finished());
  EXPECT_FALSE(held[3]->is_finished());

  shared.abort_tasks();
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i]->wait_finished_blocking();
    EXPECT_EQ(held[i]->take_result().error().text(), base::kTaskAborted);
  }
  auto after = base::spawn(rt.executor(), forever());
  auto after_state = after.state();
  shared.hold(std::move(after));
  after_state->wait_finished_blocking();
  EXPECT_EQ(after_state->take_result().error().text(), base::kTaskAborted);
}

// A session's input runs in order on a thread of its own: a blocking pool busy with probes and
// decodes does not hold it up, a failure reaches the awaiting handler, and after the session's
// close a late input fails at once instead of waiting forever.
TEST(InputWorker, RunsInOrderBesideABusyPoolAndRefusesAfterClose) {
  base::Runtime rt({.io_threads = 2, .blocking_threads = 1});
  ps::InputWorker worker;
  std::atomic<bool> release_pool{false};
  auto busy = rt.spawn(base::run_blocking([&] {
    while (!release_pool) std::this_thread::sleep_for(1ms);
  }));

  std::vector<int> order;
  const auto outcome =
      rt.block_on([](ps::InputWorker& w, std::vector<int>& order) -> base::Awaitable<std::string> {
        for (int i = 0; i < 5; ++i) co_await w.run([&order, i] { order.push_back(i); });
        const int doubled = co_await w.run([] { return 21 * 2; });
        try {
          co_await w.run([]() -> int { throw std::runtime_error("injection failed"); });
        } catch (const std::runtime_error& e) {
          co_return std::to_string(doubled) + " " + e.what();
        }
        co_return "no failure";
      }(worker, order));
  EXPECT_EQ(outcome, "42 injection failed");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(busy.is_finished());  // all of it while the only pool thread was taken

  worker.close();
  const bool refused = rt.block_on([](ps::InputWorker& w) -> base::Awaitable<bool> {
    try {
      co_await w.run([] {});
    } catch (const boost::system::system_error& e) {
      co_return e.code() == boost::asio::error::operation_aborted;
    }
    co_return false;
  }(worker));
  EXPECT_TRUE(refused);
  release_pool = true;
  (void)busy.blocking_join();
}
