#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <vector>

namespace {

TEST(ParallelFor, RunsEveryItemOnceAndFinishesWhenThePoolIsBusyOrItsOwn) {
  // Free pool; pool with its only thread held (the caller does it all); and a call from inside
  // the pool's only thread, which must not wait for itself.
  for (int setting = 0; setting < 3; ++setting) {
    boost::asio::thread_pool pool(1);
    std::promise<void> release;
    if (setting == 1)
      boost::asio::post(pool, [held = release.get_future().share()] { held.wait(); });
    std::vector<std::atomic<int>> seen(100);
    const auto loop = [&] {
      base::parallel_for(pool, 3, seen.size(), [&](std::size_t i) { seen[i] += 1; });
    };
    if (setting == 2) {
      std::promise<void> done;
      boost::asio::post(pool, [&] {
        loop();
        done.set_value();
      });
      done.get_future().wait();
    } else {
      loop();
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << setting << i;
    release.set_value();
    pool.join();
  }
}

TEST(ParallelFor, RethrowsTheFirstFailureAfterEveryItemEnded) {
  boost::asio::thread_pool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(base::parallel_for(pool, 2, 50,
                                  [&](std::size_t i) {
                                    ran += 1;
                                    if (i % 10 == 3) throw std::runtime_error("item");
                                  }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);
  base::parallel_for(pool, 2, 0, [](std::size_t) { FAIL(); });
  pool.join();
}

}  // namespace
