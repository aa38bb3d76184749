#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

std::string own_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(OwnedThread, DroppingTheHandleStopsAndJoinsANamedThread) {
  std::atomic<bool> ended{false};
  auto name = std::make_shared<std::string>();
  {
    auto thread = OwnedThread::start("a-rather-long-thread-name", [&, name](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      *name = own_name();
      ended = true;
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->running());
  }
  EXPECT_TRUE(ended.load());  // joined before the handle was gone
  EXPECT_EQ(*name, "a-rather-long-t");
}

TEST(OwnedThread, AThreadThatDropsItsOwnLastHandleEndsByItself) {
  // The handle lives in what the thread runs; the thread lets it go itself.
  auto holder = std::make_shared<std::optional<OwnedThread>>();
  std::atomic<bool> done{false};
  auto started = OwnedThread::start("self-drop", [holder, &done] {
    while (!holder->has_value()) std::this_thread::sleep_for(1ms);
    holder->reset();  // would join itself
    done = true;
  });
  ASSERT_TRUE(started);
  holder->emplace(std::move(*started));
  holder.reset();
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
}

TEST(OwnedThread, AnEmptyHandleJoinsAndStopsAsANoOp) {
  OwnedThread empty;
  EXPECT_FALSE(empty.running());
  empty.stop_and_join();
}

}  // namespace
}  // namespace base
