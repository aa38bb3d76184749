// The async runtime: a multi-threaded io_context for coroutines, a pool for blocking work, and
// task handles that can be aborted and joined.
//
// Every task runs on its own strand, so one task's code never runs on two threads at once and an
// abort (a terminal cancellation) can be delivered from any thread. A coroutine finds the Runtime
// it runs on through its executor (Runtime::of), which is how base::run_blocking and base::spawn
// work without a Runtime reference.
//
// Cancellation is Asio's: an aborted task's pending co_await throws
// boost::system::system_error(operation_aborted), and so does every later co_await of that task.
// Blocking work (run_blocking) cannot be interrupted: an abort or a timeout around it takes effect
// when it returns.
//
// Usage:
//   base::Runtime rt;                                   // in main(); destroyed last
//   base::Task<void> owner = rt.spawn(serve(std::move(rx)));   // aborted when `owner` goes
//   rt.spawn(report(std::move(reply))).detach();         // fire and forget
//   Result<int> r = co_await base::timeout(5s, fetch());
//   auto r = co_await base::race(rx.recv(), stop.notified());   // r.index() tells which
//
// Pitfall: a coroutine lambda's captures live in the closure object, which is gone once the
// spawn expression ends. Pass what the coroutine uses as parameters:
//   rt.spawn([](Foo& foo) -> Awaitable<void> { ... }(foo));
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace base {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
template <typename T = void>
using Awaitable = asio::awaitable<T, Executor>;

// Error texts of the runtime and the sync primitives, for callers that tell them apart.
inline constexpr std::string_view kTaskAborted = "task aborted";
inline constexpr std::string_view kTimedOut = "timed out";

namespace detail {

// A queue of parked waiters: coroutines (woken by posting to their executor) or plain threads
// (woken through a condition variable). It has no lock of its own: the primitive that owns it
// guards it with its mutex, and every call below is made with that mutex held.
class WaitList {
 public:
  struct Waiter;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  bool empty() const { return waiters_.empty(); }
  // Wakes the longest waiting waiter; false when nobody waits.
  bool wake_one();
  void wake_all();

  // Parks the calling coroutine and releases `lock` once parked. Completes when woken, or throws
  // operation_aborted when the coroutine is cancelled first. `owner` keeps the primitive holding
  // this list alive for as long as a cancellation may still reach the waiter.
  Awaitable<void> wait(std::shared_ptr<void> owner, std::unique_lock<std::mutex>& lock) {
    return asio::async_initiate<const asio::use_awaitable_t<Executor>&,
                                void(boost::system::error_code)>(
        [this, owner = std::move(owner), &lock](auto handler) mutable {
          Executor ex = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
          // The erased handler puts its own cancellation proxy into the caller's slot: our
          // cancellation handler goes into that proxy, or it would be replaced.
          asio::any_completion_handler<void(boost::system::error_code)> erased(std::move(handler));
          auto slot = erased.get_cancellation_slot();
          park(std::move(owner), lock, std::move(ex), slot, std::move(erased));
        },
        asio::use_awaitable_t<Executor>{});
  }

  // Blocks the calling (non-io) thread until woken; `lock` is held again on return.
  void wait_blocking(std::unique_lock<std::mutex>& lock);

 private:
  void park(std::shared_ptr<void> owner, std::unique_lock<std::mutex>& lock, Executor ex,
            asio::cancellation_slot slot,
            asio::any_completion_handler<void(boost::system::error_code)> handler);

  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Whether the coroutine owning `cs` (co_await asio::this_coro::cancellation_state) has been asked
// to stop. Checked by primitives after a wake-up, so a waiter that was woken and cancelled at the
// same moment hands the wake-up on instead of using it.
inline bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted();

// Posts `fn` to `ex` (never runs it inline).
void post_to(const Executor& ex, std::function<void()> fn);

}  // namespace detail

class Runtime;

namespace detail {

// What a task's owner and its joiners share.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(Executor strand) : strand_(std::move(strand)) {}
  virtual ~TaskCore() = default;

  void abort();
  bool is_finished() const;
  // Blocks the calling thread until the task has finished.
  void wait_finished_blocking();
  Awaitable<void> wait_finished();

  // Called on the task's strand.
  bool begin();  // false when aborted before it started
  void finish();

  asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  const Executor& strand() const { return strand_; }

  // Set by the runtime: where to unregister on finish, and whether it has gone.
  void attach(Runtime* runtime, std::list<std::weak_ptr<TaskCore>>::iterator pos);
  void runtime_gone();

 protected:
  mutable std::mutex mutex_;
  bool abort_requested_ = false;
  bool finished_ = false;

 private:
  Executor strand_;
  asio::cancellation_signal signal_;  // used on the strand only
  bool started_ = false;              // strand only
  bool runtime_gone_ = false;
  WaitList joiners_;
  Runtime* runtime_ = nullptr;
  std::list<std::weak_ptr<TaskCore>>::iterator registry_pos_;
};

// Says on stderr that a task died of an exception nobody asked about, so it is not lost silently.
void report_unjoined_failure(std::exception_ptr e);

template <typename T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  ~TaskState() override {
    if (exception_ && !taken_ && !abort_requested_) report_unjoined_failure(exception_);
  }

  void set_value(Result<T> r) {
    std::lock_guard lk(mutex_);
    result_ = std::move(r);
  }
  void set_exception(std::exception_ptr e) {
    std::lock_guard lk(mutex_);
    exception_ = e;
  }
  // The outcome once finished: the value, or "task aborted" / "task failed: ...".
  Result<T> take_result() {
    std::lock_guard lk(mutex_);
    if (result_) {
      Result<T> r = std::move(*result_);
      result_.reset();
      taken_ = true;
      return r;
    }
    if (taken_) return fail("task result already taken");
    taken_ = true;
    if (abort_requested_ || !exception_) return fail(std::string(kTaskAborted));
    return fail("task failed: " + describe(exception_));
  }
  // For block_on: the original exception, or null.
  std::exception_ptr exception() {
    std::lock_guard lk(mutex_);
    if (abort_requested_) return nullptr;
    if (exception_) taken_ = true;
    return exception_;
  }

  static std::string describe(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  }

 private:
  std::optional<Result<T>> result_;
  std::exception_ptr exception_;
  bool taken_ = false;
};

template <typename T>
Awaitable<void> task_main(std::shared_ptr<TaskState<T>> st, Awaitable<T> body) {
  if (!st->begin()) {
    st->finish();
    co_return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->set_value({});
    } else {
      st->set_value(co_await std::move(body));
    }
  } catch (...) {
    st->set_exception(std::current_exception());
  }
  st->finish();
}

// Makes a fresh strand on the context behind `ex` and registers with its Runtime, if any.
Executor make_task_strand(const Executor& ex, Runtime** runtime);
void register_task(Runtime* runtime, const std::shared_ptr<TaskCore>& core);

}  // namespace detail

// Handle and owner of a spawned task: destroying or reassigning the handle aborts the task. A task
// that must outlive its handle (fire and forget) is let go with detach(); the Runtime still aborts
// it at shutdown.
template <typename T>
class [[nodiscard]] Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { abort(); }

  // Cancels the task: its pending co_await throws operation_aborted. Safe from any thread.
  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  // Waits for the end: the task's value, "task aborted", or "task failed: <what>" when it threw.
  // The value is handed out once.
  Awaitable<Result<T>> join() { return join_state(st_); }
  // Blocks the calling (non-io) thread until the task ends.
  Result<T> blocking_join() {
    if (!st_) return fail("no task");
    st_->wait_finished_blocking();
    return st_->take_result();
  }
  // Gives up ownership: the task runs on by itself.
  void detach() && { st_.reset(); }

  const std::shared_ptr<detail::TaskState<T>>& state() const { return st_; }

 private:
  static Awaitable<Result<T>> join_state(std::shared_ptr<detail::TaskState<T>> st) {
    if (!st) co_return fail("no task");
    co_await st->wait_finished();
    co_return st->take_result();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {

// Starts `body` as a task on `strand`, registered with `runtime` (if any) for its shutdown.
template <typename T>
Task<T> start_task(Executor strand, Runtime* runtime, Awaitable<T> body) {
  auto st = std::make_shared<TaskState<T>>(strand);
  register_task(runtime, st);
  asio::co_spawn(std::move(strand), task_main<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(st->cancellation_slot(), [st](std::exception_ptr e) {
                   // Only reached with an exception when the task never got to run.
                   if (e && !st->is_finished()) {
                     st->set_exception(e);
                     st->finish();
                   }
                 }));
  return Task<T>(std::move(st));
}

}  // namespace detail

// Spawns `body` as a task on its own strand of the context behind `ex` (an io_context executor,
// a strand or a coroutine's executor).
template <typename T>
Task<T> spawn(const Executor& ex, Awaitable<T> body) {
  Runtime* runtime = nullptr;
  Executor strand = detail::make_task_strand(ex, &runtime);
  return detail::start_task(std::move(strand), runtime, std::move(body));
}

struct RuntimeOptions {
  std::size_t io_threads = 0;        // 0: hardware concurrency, at least 2
  std::size_t blocking_threads = 0;  // 0: hardware concurrency, at least 4
  // How long the destructor lets aborted tasks wind down before it stops the io threads.
  std::chrono::milliseconds shutdown_grace{5000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Aborts every task still running, waits for them (up to shutdown_grace), then stops. Call it
  // from outside the runtime (not from an io or pool thread); it waits for blocking work in
  // progress to return.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  std::size_t io_threads() const { return threads_.size(); }

  // The Runtime behind an executor (an io thread's, a strand's or a coroutine's), or null.
  static Runtime* of(const Executor& ex);

  template <typename T>
  Task<T> spawn(Awaitable<T> body) {
    return base::spawn(executor(), std::move(body));
  }

  // Runs `fn` on the blocking pool; the awaiting coroutine resumes on its own executor with fn's
  // result (or exception). Blocking work cannot be interrupted: an abort takes effect once fn
  // returns.
  template <typename F>
  Awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // Runs `body` as a task and blocks the calling thread for its result; an exception from the
  // body is rethrown here. Only for threads outside the runtime (main(), tests).
  template <typename T>
  T block_on(Awaitable<T> body);

  asio::thread_pool& blocking_pool() { return blocking_; }

  // Internal: the task registry used for orderly shutdown.
  void register_task(const std::shared_ptr<detail::TaskCore>& core);
  void unregister_task(std::list<std::weak_ptr<detail::TaskCore>>::iterator pos);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::chrono::milliseconds shutdown_grace_;

  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::list<std::weak_ptr<detail::TaskCore>> tasks_;
  bool shutting_down_ = false;

  std::size_t running_threads_ = 0;  // guarded by tasks_mutex_

  void run_io();
};

// As spawn, but the task runs on `strand` itself, serialised with everything else posted there:
// for code that shares state with the strand's other handlers (a stack's callback strand, a
// connection's strand). `strand` must be a strand, or an executor of a context run by one thread.
template <typename T>
Task<T> spawn_on(const Executor& strand, Awaitable<T> body) {
  return detail::start_task(strand, Runtime::of(strand), std::move(body));
}

template <typename F>
Awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  std::exception_ptr error;
  // The awaiting frame stays alive until the handler runs (blocking work is not cancellable), so
  // the pool may write straight into it.
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      [this, &fn, &out, &error](auto handler) {
        Executor back = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        asio::post(blocking_, [&fn, &out, &error, back = std::move(back),
                               handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out = true;
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(back, std::move(handler));
        });
      },
      asio::use_awaitable_t<Executor>{});
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

template <typename T>
T Runtime::block_on(Awaitable<T> body) {
  if (io_.get_executor().running_in_this_thread())
    throw std::logic_error("block_on called on an io thread: it would wait for itself");
  Task<T> task = spawn(std::move(body));
  const auto& st = task.state();
  st->wait_finished_blocking();
  if (auto e = st->exception()) std::rethrow_exception(e);
  Result<T> r = st->take_result();
  if (!r) throw std::runtime_error(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The Runtime of the calling coroutine; throws std::logic_error outside one.
Awaitable<Runtime*> current_runtime();

// run_blocking on the calling coroutine's Runtime.
template <typename F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  Runtime* rt = co_await current_runtime();
  co_return co_await rt->run_blocking(std::move(fn));
}

// Waits `d` on the calling coroutine's executor (cancellable like any timer).
Awaitable<void> sleep(std::chrono::steady_clock::duration d);
Awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

namespace detail {
Awaitable<void> wait_forever();
}

// Never completes: the stand-in for a source that is absent, in a race or a select loop. Like any
// wait it ends with operation_aborted when its task is aborted (or its race is decided).
template <typename T = void>
Awaitable<T> never() {
  co_await detail::wait_forever();
  detail::throw_aborted();  // not reached: the wait ends only by throwing
}

// ---- race and timeout ----

template <typename T>
using RaceSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// One race: the first branch to finish (with a value or an exception) wins; the others are
// cancelled and awaited before the race returns, so nothing outlives the awaiting frame.
// All branches run on one strand, so the win and the cancellation of the others happen in one step:
// a losing branch that was woken at the same moment sees the cancellation before it takes anything.
template <typename... Ts>
class RaceState : public std::enable_shared_from_this<RaceState<Ts...>> {
 public:
  static constexpr std::size_t kCount = sizeof...(Ts);
  using Value = std::variant<RaceSlot<Ts>...>;

  explicit RaceState(Executor strand) : strand_(std::move(strand)) {}

  template <std::size_t I, typename T>
  void offer(T&& v) {
    if (!claim(I)) return;
    value_.emplace(Value(std::in_place_index<I>, std::forward<T>(v)));
    cancel_others(I);
  }
  void offer_error(std::size_t i, std::exception_ptr e) {
    if (!claim(i)) return;
    error_ = e;
    cancel_others(i);
  }
  // A branch ended (on the strand).
  void branch_done() {
    if (--running_ == 0) {
      detail::post_to(done_ex_, [self = this->shared_from_this()]() mutable {
        self->done_slot_.clear();
        auto h = std::move(*self->done_);
        self->done_.reset();
        std::move(h)();
      });
    }
  }
  // Cancels every running branch; those not started yet will not start.
  void cancel_all() {
    cancel_requested_ = true;
    cancel_others(kCount);
  }
  // A branch about to run its body; false when the race is already decided or cancelled.
  // (Signals go only to started branches: Asio 1.81's co_spawn lets the cancellation of a coroutine
  // that never suspended escape from the io thread instead of reaching its completion handler.)
  bool begin(std::size_t i) {
    if (winner_ != kCount || cancel_requested_) return false;
    started_[i] = true;
    return true;
  }
  void end(std::size_t i) { ended_[i] = true; }

  Executor strand_;
  std::array<asio::cancellation_signal, kCount> signals_;
  std::size_t running_ = kCount;
  std::optional<Value> value_;
  std::exception_ptr error_;
  // Optional because any_completion_handler's move assignment is broken in Boost 1.81.
  std::optional<asio::any_completion_handler<void()>> done_;
  Executor done_ex_;
  asio::cancellation_slot done_slot_;

 private:
  bool claim(std::size_t i) {
    if (winner_ != kCount) return false;
    winner_ = i;
    return true;
  }
  void cancel_others(std::size_t i) {
    for (std::size_t k = 0; k < kCount; ++k)
      if (k != i && started_[k] && !ended_[k]) signals_[k].emit(asio::cancellation_type::terminal);
  }
  std::size_t winner_ = kCount;
  bool cancel_requested_ = false;
  std::array<bool, kCount> started_{};
  std::array<bool, kCount> ended_{};
};

template <std::size_t I, typename T, typename State>
Awaitable<void> race_branch(std::shared_ptr<State> st, Awaitable<T> body) {
  if (!st->begin(I)) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->end(I);
      st->template offer<I>(std::monostate{});
    } else {
      auto v = co_await std::move(body);
      st->end(I);
      st->template offer<I>(std::move(v));
    }
  } catch (...) {
    st->end(I);
    st->offer_error(I, std::current_exception());
  }
}

// Start order for the branches: shuffled so that no argument is favoured when several are ready.
std::vector<std::size_t> race_order(std::size_t n, bool shuffle);
Executor make_strand_for(const Executor& ex);

template <typename State, typename... Ts, std::size_t... Is>
void launch_branches(const std::shared_ptr<State>& st, bool shuffle, std::index_sequence<Is...>,
                     std::tuple<Awaitable<Ts>...>& bodies) {
  std::array<std::function<void()>, sizeof...(Ts)> starters{[&st, &bodies] {
    asio::co_spawn(st->strand_, race_branch<Is>(st, std::move(std::get<Is>(bodies))),
                   asio::bind_cancellation_slot(st->signals_[Is].slot(),
                                                [st](std::exception_ptr) { st->branch_done(); }));
  }...};
  for (std::size_t i : race_order(sizeof...(Ts), shuffle)) starters[i]();
}

template <typename... Ts>
Awaitable<std::variant<RaceSlot<Ts>...>> race_impl(bool shuffle, Awaitable<Ts>... bodies) {
  auto st = std::make_shared<RaceState<Ts...>>(make_strand_for(co_await asio::this_coro::executor));
  std::tuple<Awaitable<Ts>...> tuple(std::move(bodies)...);
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      [&st, &tuple, shuffle](auto handler) {
        st->done_ex_ = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
        st->done_.emplace(std::move(handler));
        // The erased handler's own slot (see WaitList::wait). Cancelling the race cancels every
        // branch, on the branches' strand.
        auto slot = st->done_->get_cancellation_slot();
        st->done_slot_ = slot;
        if (slot.is_connected()) {
          slot.assign([st = st](asio::cancellation_type_t) {
            asio::post(st->strand_, [st] { st->cancel_all(); });
          });
        }
        launch_branches<RaceState<Ts...>, Ts...>(st, shuffle, std::index_sequence_for<Ts...>{},
                                                 tuple);
      },
      asio::use_awaitable_t<Executor>{});
  if (st->error_) std::rethrow_exception(st->error_);
  if (!st->value_) throw_aborted();  // cancelled before any branch ran
  co_return std::move(*st->value_);
}

}  // namespace detail

// Awaits all arguments at once and gives the result of the first to finish (by position in the
// variant; a void await gives std::monostate); the others are cancelled. No argument has priority:
// when several are ready together, each wins a fair share. An exception from the first to finish
// is rethrown. Returns once every branch has ended.
template <typename... Ts>
requires(sizeof...(Ts) >=
         2) Awaitable<std::variant<RaceSlot<Ts>...>> race(Awaitable<Ts>... bodies) {
  return detail::race_impl<Ts...>(true, std::move(bodies)...);
}

// Awaits `body` for at most `d`: its value, or the error "timed out" after cancelling it (and
// waiting for it to end). A value ready at the same moment as the deadline wins.
template <typename T>
Awaitable<Result<T>> timeout(std::chrono::steady_clock::duration d, Awaitable<T> body) {
  auto r = co_await detail::race_impl<T, void>(false, std::move(body), sleep(d));
  if (r.index() == 1) co_return fail(std::string(kTimedOut));
  if constexpr (std::is_void_v<T>) {
    co_return Result<T>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace base
