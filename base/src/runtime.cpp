#include "base/runtime.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace base {

namespace detail {

struct WaitList::Waiter {
  Waiter() = default;
  // (any_completion_handler's move assignment recurses forever in Boost 1.81: construct only.)
  Waiter(Executor ex, asio::cancellation_slot slot,
         asio::any_completion_handler<void(boost::system::error_code)> h)
      : ex(std::move(ex)), slot(slot), handler(std::move(h)) {}

  // A coroutine waiter: where to resume it and how.
  Executor ex;
  asio::cancellation_slot slot;
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  // A thread waiter.
  bool is_thread = false;
  bool woken = false;
  std::condition_variable cv;

  bool queued = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
};

namespace {

// Resumes a coroutine waiter on its own executor, never inline: the waker may hold locks or be
// inside a cancellation handler.
void resume(const std::shared_ptr<WaitList::Waiter>& w, boost::system::error_code ec) {
  Executor ex = std::move(w->ex);
  post_to(ex, [w, ec]() {
    // On the waiter's strand: the slot may be touched here only.
    w->slot.clear();
    auto h = std::move(w->handler);
    std::move(h)(ec);
  });
}

}  // namespace

WaitList::~WaitList() {
  // A primitive only goes away once nothing can wait on it any more (waiters keep it alive), so
  // anything left here are thread waiters of a misused primitive; wake them rather than hang.
  wake_all();
}

bool WaitList::wake_one() {
  if (waiters_.empty()) return false;
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  w->queued = false;
  w->woken = true;
  if (w->is_thread) {
    w->cv.notify_one();
  } else {
    resume(w, {});
  }
  return true;
}

void WaitList::wake_all() {
  while (wake_one()) {
  }
}

void WaitList::park(std::shared_ptr<void> owner, std::unique_lock<std::mutex>& lock, Executor ex,
                    asio::cancellation_slot slot,
                    asio::any_completion_handler<void(boost::system::error_code)> handler) {
  auto w = std::make_shared<Waiter>(std::move(ex), slot, std::move(handler));
  w->queued = true;
  waiters_.push_back(w);
  w->pos = std::prev(waiters_.end());
  if (slot.is_connected()) {
    // Runs on the waiter's strand when its coroutine is cancelled.
    slot.assign([w, owner = std::move(owner), mutex = lock.mutex(),
                 list = this](asio::cancellation_type_t) {
      std::unique_lock lk(*mutex);
      if (!w->queued) return;  // already woken: the wake-up wins
      list->waiters_.erase(w->pos);
      w->queued = false;
      resume(w, asio::error::operation_aborted);
    });
  }
  lock.unlock();
}

void WaitList::wait_blocking(std::unique_lock<std::mutex>& lock) {
  auto w = std::make_shared<Waiter>();
  w->is_thread = true;
  w->queued = true;
  waiters_.push_back(w);
  w->pos = std::prev(waiters_.end());
  w->cv.wait(lock, [&] { return w->woken; });
}

void report_unjoined_failure(std::exception_ptr e) {
  std::fprintf(stderr, "base: a task failed and nobody joined it: %s\n",
               TaskState<void>::describe(e).c_str());
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

void post_to(const Executor& ex, std::function<void()> fn) { asio::post(ex, std::move(fn)); }

// ---- tasks ----

void TaskCore::abort() {
  {
    std::lock_guard lk(mutex_);
    if (finished_ || abort_requested_ || runtime_gone_) return;
    abort_requested_ = true;
  }
  // Cancellation signals are not thread-safe: emit on the task's own strand. A task that has not
  // started yet sees abort_requested_ in begin() instead.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->started_ && !self->finished_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const {
  std::lock_guard lk(mutex_);
  return finished_;
}

bool TaskCore::begin() {
  std::lock_guard lk(mutex_);
  started_ = true;
  return !abort_requested_;
}

void TaskCore::finish() {
  Runtime* runtime = nullptr;
  {
    std::lock_guard lk(mutex_);
    if (finished_) return;
    finished_ = true;
    joiners_.wake_all();
    if (!runtime_gone_) runtime = std::exchange(runtime_, nullptr);
  }
  if (runtime) runtime->unregister_task(registry_pos_);
}

void TaskCore::wait_finished_blocking() {
  std::unique_lock lk(mutex_);
  while (!finished_) joiners_.wait_blocking(lk);
}

Awaitable<void> TaskCore::wait_finished() {
  auto self = shared_from_this();
  for (;;) {
    std::unique_lock lk(mutex_);
    if (finished_) co_return;
    co_await joiners_.wait(self, lk);
  }
}

void TaskCore::attach(Runtime* runtime, std::list<std::weak_ptr<TaskCore>>::iterator pos) {
  std::lock_guard lk(mutex_);
  runtime_ = runtime;
  registry_pos_ = pos;
}

void TaskCore::runtime_gone() {
  std::lock_guard lk(mutex_);
  runtime_gone_ = true;
  runtime_ = nullptr;
}

namespace {

// Ties an io_context to the Runtime that runs it, so a coroutine can find its Runtime from its
// executor alone.
class RuntimeLink : public asio::execution_context::service {
 public:
  using key_type = RuntimeLink;
  static asio::execution_context::id id;

  explicit RuntimeLink(asio::execution_context& ctx, Runtime* rt = nullptr)
      : service(ctx), runtime(rt) {}
  void shutdown() override {}

  Runtime* runtime;
};

asio::execution_context::id RuntimeLink::id;

}  // namespace

Executor make_task_strand(const Executor& ex, Runtime** runtime) {
  *runtime = Runtime::of(ex);
  if (*runtime) return asio::make_strand((*runtime)->io_context());
  return asio::make_strand(ex);
}

Executor make_strand_for(const Executor& ex) {
  Runtime* runtime = nullptr;
  return make_task_strand(ex, &runtime);
}

void register_task(Runtime* runtime, const std::shared_ptr<TaskCore>& core) {
  if (runtime) runtime->register_task(core);
}

std::vector<std::size_t> race_order(std::size_t n, bool shuffle) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (shuffle) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::shuffle(order.begin(), order.end(), rng);
  }
  return order;
}

}  // namespace detail

// ---- Runtime ----

namespace {

std::size_t pick(std::size_t wanted, std::size_t minimum) {
  if (wanted != 0) return wanted;
  return std::max<std::size_t>(minimum, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(pick(options.io_threads, 2))),
      work_(asio::make_work_guard(io_)),
      blocking_(pick(options.blocking_threads, 4)),
      shutdown_grace_(options.shutdown_grace) {
  asio::make_service<detail::RuntimeLink>(io_, this);
  const std::size_t n = pick(options.io_threads, 2);
  running_threads_ = n;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run_io(); });
}

void Runtime::run_io() {
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      // Tasks capture their own exceptions; this is a bare handler that threw. Say so and go on.
      std::fprintf(stderr, "base::Runtime: exception escaped a handler: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "base::Runtime: unknown exception escaped a handler\n");
    }
  }
  std::lock_guard lk(tasks_mutex_);
  --running_threads_;
  tasks_cv_.notify_all();
}

Runtime::~Runtime() {
  const auto deadline = std::chrono::steady_clock::now() + shutdown_grace_;
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lk(tasks_mutex_);
    shutting_down_ = true;
    for (auto& w : tasks_)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->abort();
  live.clear();
  {
    std::unique_lock lk(tasks_mutex_);
    tasks_cv_.wait_until(lk, deadline, [&] { return tasks_.empty(); });
  }
  // Let the last completions drain, but do not wait for stray timers or sockets.
  work_.reset();
  {
    std::unique_lock lk(tasks_mutex_);
    tasks_cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return running_threads_ == 0; });
  }
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  std::lock_guard lk(tasks_mutex_);
  for (auto& w : tasks_)
    if (auto c = w.lock()) c->runtime_gone();
  tasks_.clear();
}

Runtime* Runtime::of(const Executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<detail::RuntimeLink>(ctx)) return nullptr;
  return asio::use_service<detail::RuntimeLink>(ctx).runtime;
}

void Runtime::register_task(const std::shared_ptr<detail::TaskCore>& core) {
  bool abort_now = false;
  {
    std::lock_guard lk(tasks_mutex_);
    tasks_.push_back(core);
    core->attach(this, std::prev(tasks_.end()));
    abort_now = shutting_down_;
  }
  if (abort_now) core->abort();
}

void Runtime::unregister_task(std::list<std::weak_ptr<detail::TaskCore>>::iterator pos) {
  std::lock_guard lk(tasks_mutex_);
  tasks_.erase(pos);
  if (tasks_.empty()) tasks_cv_.notify_all();
}

Awaitable<Runtime*> current_runtime() {
  Runtime* rt = Runtime::of(co_await asio::this_coro::executor);
  if (!rt) throw std::logic_error("not running on a base::Runtime");
  co_return rt;
}

Awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
}

Awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
}

namespace detail {

// A timer at the end of time (Asio saturates its arithmetic there): cancelled like any other wait,
// and destroyed with the context if nothing ever cancels it.
Awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
  throw_aborted();  // an expired timer at the end of time: not reached
}

}  // namespace detail

}  // namespace base
