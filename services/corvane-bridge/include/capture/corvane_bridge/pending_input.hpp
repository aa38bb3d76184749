// The small bounded queue through which viewer input reaches the task that acts on it. Floods of
// hovers, scrolls and typed text fold into the newest entry instead of growing the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace corvane_bridge::pending_input {

inline constexpr std::size_t kLimit = 32;
// Scroll distances beyond this are not summed (the viewer bounds one step the same way).
inline constexpr double kScrollLimit = 2000;
// Joined text stays within what one text command may hold (UTF-16 units).
inline constexpr std::size_t kTextLimit = 16000;

// The merge rule: true when `existing` absorbed `incoming` (the newer hover, the summed scroll,
// or the joined text); false leaves `existing` unchanged.
bool coalesce(base::json::Value& existing, const base::json::Value& incoming);

// Whether a queued JSON value absorbed the next one: the commands of two "application-input"
// envelopes of one route, or the two values themselves.
bool merge_into(base::json::Value& last, const base::json::Value& incoming);

// A cheap copyable handle; every copy shares one queue. One consumer pops; any number push.
// Entries fold by `merge_into(T& last, const T& incoming)`, found beside T.
template <typename T>
class Queue {
 public:
  Queue() : shared_(std::make_shared<Shared>()) {}

  // True when merged into the newest entry or appended; false (value discarded, queue unchanged)
  // when 32 values are queued and it does not merge.
  bool push(T value) {
    {
      std::lock_guard lk(shared_->mutex);
      auto& queue = shared_->queue;
      if (!queue.empty()) {
        if (merge_into(queue.back(), std::as_const(value))) return true;
        if (queue.size() >= kLimit) return false;
      }
      queue.push_back(std::move(value));
    }
    shared_->notify.notify_one();
    return true;
  }
  // Drops everything queued and queues this one value. Never refused.
  void replace(T value) {
    std::deque<T> dropped;  // freed outside the lock
    {
      std::lock_guard lk(shared_->mutex);
      dropped.swap(shared_->queue);
      shared_->queue.push_back(std::move(value));
    }
    shared_->notify.notify_one();
  }
  // The oldest value, waiting while the queue is empty. Cancel-safe: a value leaves the queue
  // only when it is returned.
  base::Awaitable<T> pop() { return pop_from(shared_); }

  std::size_t size() const {
    std::lock_guard lk(shared_->mutex);
    return shared_->queue.size();
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::deque<T> queue;
    base::Notify notify;
  };
  static base::Awaitable<T> pop_from(std::shared_ptr<Shared> shared) {
    for (;;) {
      {
        std::lock_guard lk(shared->mutex);
        if (!shared->queue.empty()) {
          T v = std::move(shared->queue.front());
          shared->queue.pop_front();
          co_return v;
        }
      }
      co_await shared->notify.notified();
    }
  }
  std::shared_ptr<Shared> shared_;
};

// The queue of JSON values: a DOM capture's input.
using Pending = Queue<base::json::Value>;

}  // namespace corvane_bridge::pending_input
