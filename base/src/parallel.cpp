#include "base/parallel.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace base {

namespace {

struct Loop {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;  // under mutex
  std::exception_ptr error;  // under mutex

  // Takes items until none is left; `fn` is only touched for an item taken, so a helper that
  // starts after the caller has returned finds nothing and leaves.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      std::exception_ptr failed;
      try {
        (*fn)(i);
      } catch (...) {
        failed = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (failed && !error) error = failed;
      if (++finished == n) done.notify_all();
    }
  }
};

}  // namespace

void parallel_for(boost::asio::thread_pool& pool, std::size_t helpers, std::size_t n,
                  const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  auto loop = std::make_shared<Loop>();
  loop->fn = &fn;
  loop->n = n;
  for (std::size_t k = 0; k < std::min(helpers, n - 1); ++k)
    boost::asio::post(pool, [loop] { loop->work(); });
  loop->work();
  std::unique_lock lock(loop->mutex);
  loop->done.wait(lock, [&] { return loop->finished == n; });
  if (loop->error) std::rethrow_exception(loop->error);
}

}  // namespace base
