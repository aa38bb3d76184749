// Sync primitives for coroutines on the multi-threaded runtime: one-shot, watch, bounded and
// unbounded multi-producer queues, notify and an async mutex.
//
// All are thread-safe and may be used from any thread (blocking_* forms are for threads outside
// the io threads, e.g. a capture thread on the blocking pool). An async operation keeps the shared
// state alive by itself, so awaiting `Sender<T>(tx).send(v)` on a temporary handle is fine (watch
// receivers excepted: changed() updates the receiver's own seen version, so the receiver must
// outlive the await). Every async wait is cancellable:
// aborting the waiting task wakes it at once (operation_aborted) and leaves the primitive as if the
// waiter had never come; a wake-up it had already been given is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace base {

inline constexpr std::string_view kSenderDropped = "sender dropped";
inline constexpr std::string_view kReceiverDropped = "receiver dropped";
inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kWatchClosed = "watch closed";

// ---------------------------------------------------------------- one-shot

namespace detail {
template <typename T>
struct OneshotCore {
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; an error if the receiver is gone or a value was already sent.
  Result<void> send(T value) {
    std::lock_guard lk(core_->mutex);
    if (core_->sent) return fail("already sent");
    if (core_->receiver_gone) return fail(std::string(kReceiverDropped));
    core_->value.emplace(std::move(value));
    core_->sent = true;
    core_->waiters.wake_all();
    return {};
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mutex);
    return core_->receiver_gone;
  }

 private:
  void drop() {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    core_->sender_gone = true;
    core_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or "sender dropped" when the sender went without sending.
  Awaitable<Result<T>> recv() { return recv_from(core_); }
  Result<T> blocking_recv() {
    std::unique_lock lk(core_->mutex);
    for (;;) {
      if (auto r = take(*core_)) return std::move(*r);
      core_->waiters.wait_blocking(lk);
    }
  }

 private:
  // Async operations hold the shared state, not the handle: the awaitable outlives a temporary.
  static Awaitable<Result<T>> recv_from(std::shared_ptr<detail::OneshotCore<T>> core) {
    for (;;) {
      std::unique_lock lk(core->mutex);
      if (auto r = take(*core)) co_return std::move(*r);
      co_await core->waiters.wait(core, lk);
      // Anyone else waiting was woken too: nothing to hand on.
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
    }
  }
  static std::optional<Result<T>> take(detail::OneshotCore<T>& c) {
    if (c.value) {
      std::optional<Result<T>> r(std::move(*c.value));
      c.value.reset();
      return r;
    }
    if (c.sent) return Result<T>(fail("value already taken"));
    if (c.sender_gone) return Result<T>(fail(std::string(kSenderDropped)));
    return std::nullopt;
  }
  void drop() {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    core_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

// ---------------------------------------------------------------- watch

namespace detail {
template <typename T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// Publishes the latest value. Copies are further senders; the watch closes when all are gone.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  WatchSender(const WatchSender& o) : core_(o.core_) { add(); }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~WatchSender() { drop(); }

  // Stores `value` as a new version and wakes every waiter, also when the value is unchanged.
  void send(T value) {
    std::lock_guard lk(core_->mutex);
    core_->value = std::move(value);
    ++core_->version;
    core_->waiters.wake_all();
  }
  T borrow() const {
    std::lock_guard lk(core_->mutex);
    return core_->value;
  }
  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const;

 private:
  void add() {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    ++core_->senders;
  }
  void drop() {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    if (--core_->senders == 0) core_->waiters.wake_all();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// Reads the latest value. Copies are independent receivers, each with its own seen version.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}

  // The current value (a copy: the value may change at any moment).
  T borrow() const {
    std::lock_guard lk(core_->mutex);
    return core_->value;
  }
  // The current value, now counted as seen.
  T borrow_and_update() {
    std::lock_guard lk(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lk(core_->mutex);
    return core_->version;
  }
  bool has_changed() const {
    std::lock_guard lk(core_->mutex);
    return core_->version != seen_;
  }
  // True once every sender is gone (no version will follow).
  bool is_closed() const {
    std::lock_guard lk(core_->mutex);
    return core_->senders == 0;
  }
  // Waits for a version newer than the last one this receiver saw and marks it seen; "watch
  // closed" once all senders are gone and nothing new is left to see.
  Awaitable<Result<void>> changed() {
    auto core = core_;
    for (;;) {
      std::unique_lock lk(core->mutex);
      if (core->version != seen_) {
        seen_ = core->version;
        co_return Result<void>{};
      }
      if (core->senders == 0) co_return fail(std::string(kWatchClosed));
      co_await core->waiters.wait(core, lk);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
    }
  }
  Result<void> blocking_changed() {
    std::unique_lock lk(core_->mutex);
    for (;;) {
      if (core_->version != seen_) {
        seen_ = core_->version;
        return {};
      }
      if (core_->senders == 0) return fail(std::string(kWatchClosed));
      core_->waiters.wait_blocking(lk);
    }
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(core_->mutex);
  return WatchReceiver<T>(core_, core_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

// ---------------------------------------------------------------- queues

enum class TrySendError { full, closed };

namespace detail {
template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // the receiver closed or went
  WaitList receivers;
  WaitList senders_waiting;

  bool has_room() const { return items.size() < capacity; }
  // Called with the mutex held.
  void push(T v) {
    items.push_back(std::move(v));
    receivers.wake_one();
  }
  void add_sender() {
    std::lock_guard lk(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lk(mutex);
    if (--senders == 0) receivers.wake_all();
  }
};

// Shared by both sender kinds: a counted, copyable handle.
template <typename T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  SenderBase(const SenderBase& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~SenderBase() {
    if (core_) core_->drop_sender();
  }

  // Never waits: full (bounded only) and closed are told apart.
  std::expected<void, TrySendError> try_send(T value) {
    std::lock_guard lk(core_->mutex);
    if (core_->closed) return std::unexpected(TrySendError::closed);
    if (!core_->has_room()) return std::unexpected(TrySendError::full);
    core_->push(std::move(value));
    return {};
  }
  // True once the receiver has closed or gone.
  bool is_closed() const {
    std::lock_guard lk(core_->mutex);
    return core_->closed;
  }

 protected:
  std::shared_ptr<ChannelCore<T>> core_;
};
}  // namespace detail

// Sender of a bounded queue: send waits for room (back-pressure).
template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room; "channel closed" if the receiver closes or goes, also while waiting.
  Awaitable<Result<void>> send(T value) { return send_to(this->core_, std::move(value)); }
  // The same for a thread outside the runtime (a capture thread): blocks it until room.
  Result<void> blocking_send(T value) {
    auto& core = this->core_;
    std::unique_lock lk(core->mutex);
    for (;;) {
      if (core->closed) return fail(std::string(kChannelClosed));
      if (core->has_room()) {
        core->push(std::move(value));
        return {};
      }
      core->senders_waiting.wait_blocking(lk);
    }
  }

 private:
  static Awaitable<Result<void>> send_to(std::shared_ptr<detail::ChannelCore<T>> core, T value) {
    for (;;) {
      std::unique_lock lk(core->mutex);
      if (core->closed) co_return fail(std::string(kChannelClosed));
      if (core->has_room()) {
        core->push(std::move(value));
        co_return Result<void>{};
      }
      co_await core->senders_waiting.wait(core, lk);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
        lk.lock();
        if (core->has_room()) core->senders_waiting.wake_one();
        detail::throw_aborted();
      }
    }
  }
};

// Sender of an unbounded queue: send never waits.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // "channel closed" if the receiver closed or went.
  Result<void> send(T value) {
    if (this->try_send(std::move(value))) return {};
    return fail(std::string(kChannelClosed));
  }
};

// The single receiving end of a queue. Dropping it closes the queue.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; "channel closed" once all senders are gone (or close() was called) and the
  // queue is drained.
  Awaitable<Result<T>> recv() { return recv_from(core_); }
  Result<T> blocking_recv() {
    std::unique_lock lk(core_->mutex);
    for (;;) {
      if (!core_->items.empty()) return take(*core_);
      if (core_->senders == 0 || core_->closed) return fail(std::string(kChannelClosed));
      core_->receivers.wait_blocking(lk);
    }
  }
  // A value if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lk(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    return take(*core_);
  }
  // Refuses further sends and wakes waiting senders with an error; queued values stay readable.
  // A receive already waiting (on another thread) ends with "channel closed".
  void close() {
    std::lock_guard lk(core_->mutex);
    core_->closed = true;
    core_->senders_waiting.wake_all();
    core_->receivers.wake_all();
  }
  std::size_t size() const {
    std::lock_guard lk(core_->mutex);
    return core_->items.size();
  }

 private:
  static Awaitable<Result<T>> recv_from(std::shared_ptr<detail::ChannelCore<T>> core) {
    for (;;) {
      std::unique_lock lk(core->mutex);
      if (!core->items.empty()) co_return take(*core);
      if (core->senders == 0 || core->closed) co_return fail(std::string(kChannelClosed));
      co_await core->receivers.wait(core, lk);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
        lk.lock();
        if (!core->items.empty()) core->receivers.wake_one();
        detail::throw_aborted();
      }
    }
  }
  static T take(detail::ChannelCore<T>& c) {
    T v = std::move(c.items.front());
    c.items.pop_front();
    c.senders_waiting.wake_one();
    return v;
  }
  void drop() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lk(core_->mutex);
    core_->closed = true;
    core_->senders_waiting.wake_all();
    dropped.swap(core_->items);
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

// ---------------------------------------------------------------- notify

// Wakes one waiter; with nobody waiting it keeps a single wake-up (a permit) for the next one.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  Awaitable<void> notified();

  struct Core;

 private:
  static Awaitable<void> notified_on(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// ---------------------------------------------------------------- async mutex

// A mutex for coroutines: lock() waits without blocking a thread. Waiters get it in arrival order.
class AsyncMutex {
 public:
  struct Core;

  // Holds the lock until destroyed or unlock().
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return core_ != nullptr; }

   private:
    std::shared_ptr<Core> core_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  static Awaitable<Guard> lock_on(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace base
