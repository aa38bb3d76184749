#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPromptWait = 2s;

// Lets other coroutines run before this one goes on.
Awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>{});
}

// True when the task is still unfinished after `d`: used to show something is held back.
template <typename T>
bool still_waiting(const Task<T>& t, std::chrono::milliseconds d = 100ms) {
  std::this_thread::sleep_for(d);
  return !t.is_finished();
}

// ---------------------------------------------------------------- one-shot

TEST(Oneshot, DeliversOnceOrReportsTheDroppedEnd) {
  Runtime rt;
  {
    auto [tx, rx] = oneshot<std::string>();
    auto waiter = rt.spawn(rx.recv());
    ASSERT_TRUE(tx.send("hello"));
    EXPECT_FALSE(tx.send("again"));
    auto r = waiter.blocking_join();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "hello");
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = rt.spawn(rx.recv());
    EXPECT_TRUE(still_waiting(waiter, 20ms));
    { auto gone = std::move(tx); }
    auto r = waiter.blocking_join();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), kSenderDropped);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), kReceiverDropped);
  }
  {
    // A thread outside the runtime waits for a coroutine's answer.
    auto [tx, rx] = oneshot<int>();
    auto sender = rt.spawn([](OneshotSender<int> tx) -> Awaitable<void> {
      co_await sleep(10ms);
      (void)tx.send(9);
    }(std::move(tx)));
    auto r = rx.blocking_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9);
  }
}

// ---------------------------------------------------------------- watch

TEST(Watch, WakesOnEverySendAlsoEqualValuesAndOnSenderDrop) {
  Runtime rt;
  auto [tx, rx] = watch<int>(7);
  auto [ack_tx, ack_rx] = unbounded<int>();
  auto clone = rx;
  auto waiter = rt.spawn([](WatchReceiver<int> rx, UnboundedSender<int> ack) -> Awaitable<int> {
    int wakeups = 0;
    for (;;) {
      auto r = co_await rx.changed();
      if (!r) {
        EXPECT_EQ(r.error().text(), kWatchClosed);
        co_return wakeups;
      }
      ++wakeups;
      (void)ack.send(rx.borrow());
    }
  }(rx, std::move(ack_tx)));

  rt.block_on([&]() -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      tx.send(7);  // the same value each time
      auto seen = co_await ack_rx.recv();
      EXPECT_TRUE(seen && *seen == 7);
    }
  }());
  EXPECT_EQ(rx.version(), 3u);
  EXPECT_TRUE(still_waiting(waiter, 20ms));

  // A clone keeps its own place: it has seen nothing yet, so it sees a change at once.
  EXPECT_TRUE(clone.has_changed());
  EXPECT_TRUE(rt.block_on(clone.changed()));
  EXPECT_FALSE(clone.has_changed());

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 7);

  { auto gone = std::move(tx); }
  auto r = waiter.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  EXPECT_TRUE(late.is_closed());
  EXPECT_FALSE(late.blocking_changed());
}

// ---------------------------------------------------------------- queues

TEST(Bounded, BackPressureHoldsTheSenderUntilTheReceiverTakes) {
  Runtime rt;
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(rt.block_on(tx.send(1)));
  auto second = rt.spawn(tx.send(2));
  EXPECT_TRUE(still_waiting(second));
  auto first = rt.block_on(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  auto sent = second.blocking_join();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Bounded, TrySendTellsFullFromClosed) {
  auto [tx, rx] = bounded<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TrySendError::full);
  rx.close();
  auto closed = tx.try_send(3);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TrySendError::closed);
  // Values queued before the close are still delivered.
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Bounded, ClosingWakesWaitingSendersWithAnError) {
  Runtime rt;
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "receiver dropped" : "receiver closed");
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    std::vector<Task<Result<void>>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(rt.spawn(Sender<int>(tx).send(i)));
    EXPECT_TRUE(still_waiting(waiting.front(), 50ms));
    const auto start = Clock::now();
    if (drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    for (auto& w : waiting) {
      auto r = w.blocking_join();
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(), kChannelClosed);
    }
    EXPECT_LT(Clock::now() - start, kPromptWait);
  }
}

// A close from another thread ends a receive that is already waiting, on a thread or in a task;
// a sender is still there, so only the close can end it.
TEST(Bounded, ClosingWakesAWaitingReceiver) {
  Runtime rt;
  for (bool on_thread : {true, false}) {
    SCOPED_TRACE(on_thread ? "blocking receive on a thread" : "receive in a task");
    auto [tx, rx] = bounded<int>(1);
    std::promise<Result<int>> got;
    auto received = got.get_future();
    std::thread receiver;
    Task<void> task;
    if (on_thread) {
      receiver = std::thread([&got, &rx = rx] { got.set_value(rx.blocking_recv()); });
    } else {
      task = rt.spawn([](std::promise<Result<int>>& got, Receiver<int>& rx) -> Awaitable<void> {
        got.set_value(co_await rx.recv());
      }(got, rx));
    }
    EXPECT_EQ(received.wait_for(50ms), std::future_status::timeout);
    rx.close();
    const bool woken = received.wait_for(kPromptWait) == std::future_status::ready;
    EXPECT_TRUE(woken);
    if (!woken) auto gone = std::move(tx);  // so the receiver can end
    auto r = received.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kChannelClosed);
    if (on_thread) {
      receiver.join();
    } else {
      EXPECT_TRUE(task.blocking_join());
    }
  }
}

TEST(Bounded, RecvReportsClosedOnlyWhenAllSendersAreGoneAndDrained) {
  Runtime rt;
  auto [tx, rx] = bounded<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.recv()), 1);
  EXPECT_EQ(rt.block_on(rx.recv()), 2);
  auto waiter = rt.spawn(rx.recv());
  EXPECT_TRUE(still_waiting(waiter, 50ms));  // one sender is still there
  { auto gone = std::move(tx2); }
  auto r = waiter.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), kChannelClosed);
}

TEST(Bounded, BlockingSendFromAThreadKeepsOrderUnderBackPressure) {
  Runtime rt;
  auto [tx, rx] = bounded<int>(4);
  constexpr int kCount = 2000;
  std::thread capture([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  auto got = rt.block_on([&]() -> Awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }());
  capture.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// The capture thread's hand-off: a one-slot queue whose blocking send waits for room (no frame is
// dropped) and gives up once the receiver closes or goes.
TEST(Bounded, BlockingSendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "receiver dropped" : "receiver closed");
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.blocking_send(1));
    std::atomic<bool> second_sent{false};
    std::thread sender([&second_sent, &tx = tx] { second_sent = bool(tx.blocking_send(2)); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_sent.load());  // still waiting: one value is queued
    EXPECT_EQ(rx.blocking_recv(), 1);
    sender.join();
    EXPECT_TRUE(second_sent.load());
    EXPECT_EQ(rx.blocking_recv(), 2);
    std::thread blocked([&second_sent, &tx = tx] {
      (void)tx.blocking_send(3);
      second_sent = bool(tx.blocking_send(4));  // waits, then fails
    });
    std::this_thread::sleep_for(50ms);
    if (drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    blocked.join();
    EXPECT_FALSE(second_sent.load());
  }
}

TEST(Unbounded, ManyProducersOnManyThreadsLoseNothing) {
  Runtime rt;
  auto [tx, rx] = unbounded<int>();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(t * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  auto sum = rt.block_on([&]() -> Awaitable<long long> {
    long long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }());
  for (auto& p : producers) p.join();
  const long long n = kThreads * kEach;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Unbounded, RecvInARaceNeverLosesAValue) {
  // Each value comes with a notification just before it, so the recv is often woken while the
  // other branch wins: a value taken by a losing recv would vanish.
  Runtime rt;
  auto [tx, rx] = unbounded<int>();
  Notify n;
  constexpr int kCount = 20000;
  std::thread producer([&n, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      n.notify_one();
      (void)tx.send(i);
    }
  });
  auto got = rt.block_on([&]() -> Awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await race(rx.recv(), n.notified());
      if (r.index() == 1) continue;
      auto& v = std::get<0>(r);
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  }());
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST(Unbounded, TimedOutRecvLeavesTheValueForTheNextOne) {
  Runtime rt;
  auto [tx, rx] = unbounded<std::string>();
  auto r = rt.block_on(timeout(30ms, rx.recv()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kTimedOut);
  ASSERT_TRUE(tx.send("later"));
  auto next = rt.block_on(timeout(10s, rx.recv()));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "later");
}

// ---------------------------------------------------------------- notify

TEST(Notify, StoresExactlyOneWakeUp) {
  Runtime rt;
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(rt.block_on(timeout(10s, n.notified())));  // the stored one, at once
  auto second = rt.block_on(timeout(50ms, n.notified()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kTimedOut);

  auto waiter = rt.spawn(n.notified());
  EXPECT_TRUE(still_waiting(waiter, 20ms));
  n.notify_one();
  EXPECT_TRUE(waiter.blocking_join());
  // That wake-up went to the waiter: none is left over.
  EXPECT_FALSE(rt.block_on(timeout(30ms, n.notified())));
}

// ---------------------------------------------------------------- mutex

TEST(AsyncMutex, ExcludesUnderContentionFromManyTasks) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long long counter = 0;  // guarded by m only
  constexpr int kTasks = 40, kRounds = 100;
  std::vector<Task<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // Coroutine lambdas take what they use as parameters: captures would die with the closure.
    tasks.push_back(rt.spawn([](AsyncMutex& m, std::atomic<int>& inside, std::atomic<bool>& overlap,
                                long long& counter) -> Awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        const long long seen = counter;
        co_await yield_now();  // give the others every chance to barge in
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }(m, inside, overlap, counter)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, WaitersGivingUpNeverWedgeOrLeakTheLock) {
  // Waits cut short by a timeout at any moment, also just as the lock is handed to them: the
  // handed lock must pass on, and exclusion must hold throughout.
  Runtime rt(RuntimeOptions{.io_threads = 4});
  AsyncMutex m;
  std::atomic<int> inside{0}, locked{0}, gave_up{0};
  std::atomic<bool> overlap{false};
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 20; ++t) {
    tasks.push_back(rt.spawn([](AsyncMutex& m, std::atomic<int>& inside, std::atomic<bool>& overlap,
                                std::atomic<int>& locked, std::atomic<int>& gave_up,
                                int seed) -> Awaitable<void> {
      std::minstd_rand rng(seed);
      for (int i = 0; i < 200; ++i) {
        auto g = co_await timeout(std::chrono::microseconds(rng() % 200), m.lock());
        if (!g) {
          ++gave_up;
          continue;
        }
        if (inside.fetch_add(1) != 0) overlap = true;
        co_await yield_now();
        inside.fetch_sub(1);
        ++locked;
      }
    }(m, inside, overlap, locked, gave_up, t + 1)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(locked + gave_up, 20 * 200);
  EXPECT_GT(locked.load(), 0);
  EXPECT_TRUE(m.try_lock().has_value());
  RecordProperty("gave_up", gave_up.load());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  // One io thread runs what is posted in the order it was posted: each waiter queues on the lock
  // before the next one starts, and the release (behind a few yields) comes after all have queued.
  // No sleeps, so a loaded machine cannot reorder the arrivals.
  Runtime rt(RuntimeOptions{.io_threads = 1});
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(
        rt.spawn([](AsyncMutex& m, std::vector<int>& order, int i) -> Awaitable<void> {
          auto g = co_await m.lock();
          order.push_back(i);
        }(m, order, i)));
  }
  auto release = rt.spawn([](AsyncMutex::Guard g) -> Awaitable<void> {
    for (int i = 0; i < 8; ++i) co_await yield_now();
    g.unlock();
  }(std::move(*held)));
  ASSERT_TRUE(release.blocking_join());
  for (auto& w : waiters) ASSERT_TRUE(w.blocking_join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// ---------------------------------------------------------------- abort while waiting

// For each primitive: a task parked on it is aborted; it must end promptly, and the primitive must
// work as before afterwards.
struct AbortCase {
  std::string name;
  // Returns the waiting body, and a check run after the abort.
  std::function<std::pair<Awaitable<void>, std::function<void(Runtime&)>>()> make;
};

std::vector<AbortCase> abort_cases() {
  std::vector<AbortCase> cases;
  cases.push_back(
      {"oneshot recv", [] {
         auto ch =
             std::make_shared<std::pair<OneshotSender<int>, OneshotReceiver<int>>>(oneshot<int>());
         auto body = [](auto ch) -> Awaitable<void> { (void)co_await ch->second.recv(); }(ch);
         return std::pair{std::move(body), std::function<void(Runtime&)>([ch](Runtime& rt) {
                            ASSERT_TRUE(ch->first.send(5));
                            EXPECT_EQ(rt.block_on(ch->second.recv()), 5);
                          })};
       }});
  cases.push_back(
      {"watch changed", [] {
         auto ch = std::make_shared<std::pair<WatchSender<int>, WatchReceiver<int>>>(watch<int>(0));
         auto body = [](auto ch) -> Awaitable<void> {
           auto rx = ch->second;
           (void)co_await rx.changed();
         }(ch);
         return std::pair{std::move(body), std::function<void(Runtime&)>([ch](Runtime& rt) {
                            ch->first.send(1);
                            EXPECT_TRUE(rt.block_on(ch->second.changed()));
                            EXPECT_EQ(ch->second.borrow(), 1);
                          })};
       }});
  cases.push_back(
      {"bounded send", [] {
         auto ch = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(bounded<int>(1));
         EXPECT_TRUE(ch->first.try_send(1));
         auto body = [](auto ch) -> Awaitable<void> { (void)co_await ch->first.send(2); }(ch);
         return std::pair{std::move(body), std::function<void(Runtime&)>([ch](Runtime& rt) {
                            EXPECT_EQ(rt.block_on(ch->second.recv()), 1);
                            // The aborted send left nothing behind and took no room.
                            EXPECT_EQ(ch->second.size(), 0u);
                            EXPECT_TRUE(ch->first.try_send(3));
                            EXPECT_EQ(rt.block_on(ch->second.recv()), 3);
                          })};
       }});
  cases.push_back(
      {"bounded recv", [] {
         auto ch = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(bounded<int>(1));
         auto body = [](auto ch) -> Awaitable<void> { (void)co_await ch->second.recv(); }(ch);
         return std::pair{std::move(body), std::function<void(Runtime&)>([ch](Runtime& rt) {
                            EXPECT_TRUE(ch->first.try_send(4));
                            EXPECT_EQ(rt.block_on(ch->second.recv()), 4);
                          })};
       }});
  cases.push_back({"notify", [] {
                     auto n = std::make_shared<Notify>();
                     auto body = [](auto n) -> Awaitable<void> { co_await n->notified(); }(n);
                     return std::pair{std::move(body),
                                      std::function<void(Runtime&)>([n](Runtime& rt) {
                                        n->notify_one();  // nobody waits now: it is stored
                                        EXPECT_TRUE(rt.block_on(timeout(10s, n->notified())));
                                      })};
                   }});
  cases.push_back({"mutex", [] {
                     auto m = std::make_shared<AsyncMutex>();
                     auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(m->try_lock());
                     auto body = [](auto m) -> Awaitable<void> { auto g = co_await m->lock(); }(m);
                     return std::pair{std::move(body),
                                      std::function<void(Runtime&)>([m, held](Runtime& rt) {
                                        held->reset();
                                        auto g = rt.block_on(timeout(10s, m->lock()));
                                        EXPECT_TRUE(g && g->owns_lock());
                                      })};
                   }});
  cases.push_back({"join", [] {
                     auto n = std::make_shared<Notify>();
                     auto inner = std::make_shared<Task<void>>();
                     auto body = [](auto n, auto inner) -> Awaitable<void> {
                       *inner = spawn(co_await asio::this_coro::executor, n->notified());
                       (void)co_await inner->join();
                     }(n, inner);
                     return std::pair{std::move(body),
                                      std::function<void(Runtime&)>([n, inner](Runtime&) {
                                        // The joined task is untouched by its joiner's abort.
                                        EXPECT_FALSE(inner->is_finished());
                                        n->notify_one();
                                        EXPECT_TRUE(inner->blocking_join());
                                      })};
                   }});
  return cases;
}

TEST(AbortWhileWaiting, WakesTheTaskAndLeavesThePrimitiveUsable) {
  Runtime rt;
  for (auto& c : abort_cases()) {
    SCOPED_TRACE(c.name);
    auto [body, check] = c.make();
    auto task = rt.spawn(std::move(body));
    EXPECT_TRUE(still_waiting(task, 50ms));
    const auto start = Clock::now();
    task.abort();
    auto r = task.blocking_join();
    EXPECT_LT(Clock::now() - start, kPromptWait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTaskAborted);
    check(rt);
  }
}

}  // namespace
}  // namespace base
