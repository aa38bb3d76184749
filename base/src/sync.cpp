#include "base/sync.hpp"

namespace base {

// ---- Notify ----

struct Notify::Core {
  std::mutex mutex;
  bool permit = false;
  detail::WaitList waiters;
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

void Notify::notify_one() {
  std::lock_guard lk(core_->mutex);
  if (!core_->waiters.wake_one()) core_->permit = true;
}

Awaitable<void> Notify::notified() { return notified_on(core_); }

Awaitable<void> Notify::notified_on(std::shared_ptr<Core> core) {
  std::unique_lock lk(core->mutex);
  if (std::exchange(core->permit, false)) co_return;
  co_await core->waiters.wait(core, lk);
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    // Woken and cancelled at once: the wake-up is not ours to drop.
    lk.lock();
    if (!core->waiters.wake_one()) core->permit = true;
    detail::throw_aborted();
  }
}

// ---- AsyncMutex ----

struct AsyncMutex::Core {
  std::mutex mutex;
  bool locked = false;
  detail::WaitList waiters;

  // Called with `mutex` held: hands the lock to the longest waiter, or frees it.
  void release() {
    if (!waiters.wake_one()) locked = false;
  }
};

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return lock_on(core_); }

Awaitable<AsyncMutex::Guard> AsyncMutex::lock_on(std::shared_ptr<Core> core) {
  std::unique_lock lk(core->mutex);
  if (!core->locked) {
    core->locked = true;
    co_return Guard(core);
  }
  // Woken means the lock was handed to us (it stays marked locked).
  co_await core->waiters.wait(core, lk);
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    lk.lock();
    core->release();
    detail::throw_aborted();
  }
  co_return Guard(core);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

void AsyncMutex::Guard::unlock() {
  if (!core_) return;
  auto core = std::move(core_);
  std::lock_guard lk(core->mutex);
  core->release();
}

}  // namespace base
