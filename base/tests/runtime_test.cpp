#include "base/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/sync.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for "promptly": the work itself takes milliseconds, the rest is a loaded machine.
constexpr auto kPrompt = 2s;

Awaitable<int> value_after(std::chrono::milliseconds d, int v) {
  co_await sleep(d);
  co_return v;
}

// Tells a waiting thread when the coroutine frame holding it is destroyed.
struct FrameGone {
  std::shared_ptr<std::promise<void>> p = std::make_shared<std::promise<void>>();
  std::future<void> future() { return p->get_future(); }
  struct Marker {
    std::shared_ptr<std::promise<void>> p;
    explicit Marker(std::shared_ptr<std::promise<void>> p) : p(std::move(p)) {}
    Marker(Marker&& o) noexcept : p(std::move(o.p)) {}
    ~Marker() {
      if (p) p->set_value();
    }
  };
  Marker marker() { return Marker(p); }
};

TEST(Runtime, AbortedTaskOnLongTimerEndsPromptly) {
  Runtime rt;
  for (bool let_it_start : {false, true}) {
    SCOPED_TRACE(let_it_start ? "aborted while waiting" : "aborted before it ran");
    auto task = rt.spawn(value_after(std::chrono::hours(1), 1));
    if (let_it_start) std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    task.abort();
    Result<int> r = task.blocking_join();
    EXPECT_LT(Clock::now() - start, kPrompt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTaskAborted);
    EXPECT_TRUE(task.is_finished());
  }
}

TEST(Runtime, DroppingOrReassigningATaskEndsItButADetachedOneRunsOn) {
  Runtime rt;
  auto long_wait = [](FrameGone::Marker m) -> Awaitable<void> {
    auto keep = std::move(m);
    co_await sleep(std::chrono::hours(1));
  };
  FrameGone dropped, reassigned, replacement;
  {
    auto owned = rt.spawn(long_wait(dropped.marker()));
    std::this_thread::sleep_for(20ms);
    owned = rt.spawn(long_wait(reassigned.marker()));  // the first task is aborted here
    EXPECT_EQ(dropped.future().wait_for(kPrompt), std::future_status::ready);
    owned = rt.spawn(long_wait(replacement.marker()));
    EXPECT_EQ(reassigned.future().wait_for(kPrompt), std::future_status::ready);
  }
  EXPECT_EQ(replacement.future().wait_for(kPrompt), std::future_status::ready);

  // A detached task finishes its work after its handle is gone.
  auto [tx, rx] = oneshot<int>();
  rt.spawn([](OneshotSender<int> tx) -> Awaitable<void> {
      co_await sleep(30ms);
      (void)tx.send(7);
    }(std::move(tx)))
      .detach();
  Result<int> got = rx.blocking_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

// A task spawned on a strand runs there, serialised with the strand's other work, and the
// Runtime still ends it at shutdown.
TEST(Runtime, SpawnOnRunsOnTheGivenStrandAndEndsWithTheRuntime) {
  FrameGone gone;
  auto ended = gone.future();
  std::atomic<bool> on_strand{false};
  {
    Runtime rt;
    Executor strand = asio::make_strand(rt.io_context());
    auto check = spawn_on(strand, [](Executor strand, std::atomic<bool>& on) -> Awaitable<void> {
      on = strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
      co_return;
    }(strand, on_strand));
    ASSERT_TRUE(check.blocking_join());
    spawn_on(strand,
             [](FrameGone::Marker m) -> Awaitable<void> {
               auto keep = std::move(m);
               co_await sleep(std::chrono::hours(1));
             }(gone.marker()))
        .detach();
    EXPECT_NE(ended.wait_for(50ms), std::future_status::ready);
  }
  EXPECT_TRUE(on_strand.load());
  EXPECT_EQ(ended.wait_for(kPrompt), std::future_status::ready);
}

TEST(Runtime, JoinGivesTheValueOrTheEscapedException) {
  Runtime rt;
  auto ok = rt.spawn(value_after(1ms, 42));
  auto thrower = rt.spawn([]() -> Awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  }());
  auto results = rt.block_on([&]() -> Awaitable<std::pair<Result<int>, Result<int>>> {
    auto a = co_await ok.join();
    auto b = co_await thrower.join();
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(results.first);
  EXPECT_EQ(*results.first, 42);
  ASSERT_FALSE(results.second);
  EXPECT_EQ(results.second.error().text(), "task failed: boom");
  // The value is handed out once.
  EXPECT_FALSE(rt.block_on(ok.join()));

  // block_on rethrows the original exception.
  EXPECT_THROW(rt.block_on([]() -> Awaitable<void> {
    co_await sleep(1ms);
    throw std::invalid_argument("bad");
  }()),
               std::invalid_argument);
}

TEST(Runtime, AFailureNobodyJoinsIsReported) {
  testing::internal::CaptureStderr();
  {
    Runtime rt;
    auto task = rt.spawn([]() -> Awaitable<void> {
      co_await sleep(1ms);
      throw std::runtime_error("nobody listened");
    }());
    task.state()->wait_finished_blocking();
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("nobody listened"));
}

TEST(Runtime, BlockingWorkDoesNotDelayTimersOnTheIoThreads) {
  Runtime rt(RuntimeOptions{.io_threads = 2, .blocking_threads = 4});
  std::set<std::thread::id> pool_threads;
  std::mutex m;
  // More blocking calls than io threads: if they ran on the io threads, no timer could fire.
  std::vector<Task<int>> blockers;
  for (int i = 0; i < 4; ++i) {
    // Coroutine lambdas take what they use as parameters: captures would die with the closure.
    blockers.push_back(
        rt.spawn([](std::mutex& m, std::set<std::thread::id>& pool_threads) -> Awaitable<int> {
          co_return co_await run_blocking([&] {
            {
              std::lock_guard lk(m);
              pool_threads.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(1000ms);
            return 5;
          });
        }(m, pool_threads)));
  }
  std::this_thread::sleep_for(50ms);  // the blockers are on the pool now
  const auto elapsed = rt.block_on([]() -> Awaitable<Clock::duration> {
    const auto start = Clock::now();
    co_await sleep(50ms);
    co_return Clock::now() - start;
  }());
  EXPECT_LT(elapsed, 700ms);
  for (auto& b : blockers) {
    auto r = b.blocking_join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
  }
  // The awaiting coroutine resumes on an io thread, not on the pool.
  const auto resumed_on =
      rt.block_on([]() -> Awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto pool_id = co_await run_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{pool_id, std::this_thread::get_id()};
      }());
  EXPECT_NE(resumed_on.first, resumed_on.second);
  EXPECT_EQ(pool_threads.count(resumed_on.second), 0u);
}

TEST(Runtime, RunBlockingPassesExceptionsAndNeedsARuntime) {
  Runtime rt;
  EXPECT_THROW(rt.block_on([]() -> Awaitable<void> {
    co_await run_blocking([] { throw std::out_of_range("x"); });
  }()),
               std::out_of_range);
  EXPECT_EQ(rt.block_on([]() -> Awaitable<Runtime*> { co_return co_await current_runtime(); }()),
            &rt);

  // On a bare io_context there is no Runtime to find.
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, run_blocking([] { return 1; }), [&](std::exception_ptr e, int) { error = e; });
  io.run();
  EXPECT_THROW(std::rethrow_exception(error), std::logic_error);
}

TEST(Runtime, DestructionAbortsRunningTasks) {
  FrameGone gone;
  const auto start = Clock::now();
  {
    Runtime rt;
    auto detached = rt.spawn([](FrameGone::Marker m) -> Awaitable<void> {
      auto keep = std::move(m);
      // A child spawned from inside a task, found through the coroutine's executor.
      auto child = spawn(co_await asio::this_coro::executor, sleep(std::chrono::hours(1)));
      co_await sleep(std::chrono::hours(1));
    }(gone.marker()));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(gone.future().wait_for(0s), std::future_status::ready);
}

TEST(Timeout, FiresAndCancelsTheInnerAwait) {
  Runtime rt;
  std::atomic<bool> inner_cancelled{false};
  auto slow = [&]() -> Awaitable<int> {
    try {
      co_await sleep(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      inner_cancelled = true;
      throw;
    }
    co_return 1;
  };
  const auto start = Clock::now();
  Result<int> r = rt.block_on(timeout(50ms, slow()));
  EXPECT_LT(Clock::now() - start, kPrompt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTimedOut);
  EXPECT_TRUE(inner_cancelled);

  Result<int> fast = rt.block_on(timeout(10s, value_after(1ms, 3)));
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 3);
  Result<void> fast_void = rt.block_on(timeout(10s, sleep(1ms)));
  EXPECT_TRUE(fast_void);
}

TEST(Race, FirstToFinishWinsAndTheOthersAreCancelled) {
  Runtime rt;
  const auto start = Clock::now();
  auto r = rt.block_on(race(value_after(std::chrono::hours(1), 1), value_after(5ms, 2),
                            sleep(std::chrono::hours(1))));
  EXPECT_LT(Clock::now() - start, kPrompt);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);

  // An exception from the first to finish comes out of the race.
  auto throws = []() -> Awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("lost");
  };
  EXPECT_THROW(rt.block_on(race(throws(), value_after(std::chrono::hours(1), 1))),
               std::runtime_error);
}

TEST(Race, EachSideWinsAFairShareWhenBothAreReady) {
  Runtime rt;
  auto ready = [](int v) -> Awaitable<int> { co_return v; };
  constexpr int kRuns = 1000;
  auto wins = rt.block_on([&]() -> Awaitable<std::array<int, 2>> {
    std::array<int, 2> wins{0, 0};
    for (int i = 0; i < kRuns; ++i) {
      auto r = co_await race(ready(0), ready(1));
      ++wins[r.index()];
      EXPECT_EQ(static_cast<std::size_t>(std::visit([](int v) { return v; }, r)), r.index());
    }
    co_return wins;
  }());
  EXPECT_GE(wins[0], kRuns / 10);
  EXPECT_GE(wins[1], kRuns / 10);
}

// An absent source: it loses every race, and a task waiting on it ends only when aborted.
TEST(Never, LosesEveryRaceAndEndsOnlyWhenAborted) {
  Runtime rt;
  auto r = rt.block_on(race(never<int>(), value_after(1ms, 7)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);
  EXPECT_EQ(rt.block_on(race(value_after(1ms, 1), never())).index(), 0u);

  auto task = rt.spawn(never<std::string>());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  const auto start = Clock::now();
  task.abort();
  auto ended = task.blocking_join();
  EXPECT_LT(Clock::now() - start, kPrompt);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), kTaskAborted);
}

TEST(Race, AbortingTheRacingTaskCancelsEveryBranch) {
  Runtime rt;
  std::atomic<int> cancelled{0};
  auto branch = [&]() -> Awaitable<void> {
    try {
      co_await sleep(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      ++cancelled;
      throw;
    }
  };
  auto task = rt.spawn(race(branch(), branch()));
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  task.abort();
  EXPECT_FALSE(task.blocking_join());
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(cancelled.load(), 2);
}

}  // namespace
}  // namespace base
