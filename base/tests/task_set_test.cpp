#include "base/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;
using base::Awaitable;

namespace {

Awaitable<int> after(std::chrono::milliseconds d, int v) {
  co_await base::sleep(d);
  co_return v;
}

Awaitable<int> throws_after(std::chrono::milliseconds d) {
  co_await base::sleep(d);
  throw std::runtime_error("boom");
}

TEST(TaskSet, JoinsInFinishingOrderAndReportsFailures) {
  base::Runtime rt;
  auto outcomes = rt.block_on([]() -> Awaitable<std::vector<std::string>> {
    base::TaskSet<int> set(co_await base::asio::this_coro::executor);
    set.spawn(after(300ms, 3));
    set.spawn(after(0ms, 1));
    set.spawn(throws_after(150ms));
    std::vector<std::string> out;
    while (auto done = co_await set.join_next())
      out.push_back(*done ? std::to_string(**done) : done->error().text());
    out.push_back(set.empty() ? "empty" : "not empty");
    co_return out;
  }());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1", "task failed: boom", "3", "empty"}));
}

TEST(TaskSet, DroppingOrAbortingTheSetAbortsItsTasks) {
  base::Runtime rt;
  struct Ended {
    std::atomic<int>& n;
    ~Ended() { ++n; }
  };
  std::atomic<int> ended{0};
  auto slow = [](std::atomic<int>& n) -> Awaitable<void> {
    Ended guard{n};
    co_await base::sleep(10s);
  };
  auto outcome = rt.block_on([](auto slow, std::atomic<int>& n) -> Awaitable<std::string> {
    base::TaskSet<void> set(co_await base::asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) set.spawn(slow(n));
    co_await base::sleep(10ms);
    set.abort_all();
    for (int i = 0; i < 3; ++i) {
      auto done = co_await set.join_next();
      if (!done || *done || done->error().text() != base::kTaskAborted) co_return "not aborted";
    }
    if (co_await set.join_next()) co_return "not empty";
    {
      base::TaskSet<void> dropped(co_await base::asio::this_coro::executor);
      dropped.spawn(slow(n));
      co_await base::sleep(10ms);
    }
    for (int i = 0; i < 200 && n.load() < 4; ++i) co_await base::sleep(5ms);
    co_return "ok";
  }(slow, ended));
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
