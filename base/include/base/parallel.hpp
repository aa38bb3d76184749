// Spreading a loop of independent items over a thread pool.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace base {

// Calls fn(0) … fn(n - 1), each once, on the calling thread and on up to `helpers` tasks posted to
// `pool`, and returns when every call has returned. The caller takes items too and never waits
// for a helper that has not started, so a busy pool (or a call from one of its own threads) only
// makes the loop slower. The first exception a call throws is rethrown here once all are done.
void parallel_for(boost::asio::thread_pool& pool, std::size_t helpers, std::size_t n,
                  const std::function<void(std::size_t)>& fn);

}  // namespace base
