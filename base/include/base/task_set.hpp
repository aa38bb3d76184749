// A set of tasks owned together: spawn into it, await whichever finishes next, and every task
// still running is aborted when the set goes (or on abort_all()).
//
// Usage:
//   base::TaskSet<Result<void>> peers(co_await base::asio::this_coro::executor);
//   peers.spawn(serve_peer(a));
//   peers.spawn(serve_peer(b));
//   while (auto done = co_await peers.join_next()) { ... *done is Result<Result<void>> ... }
#pragma once

#include <list>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace base {

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(Executor ex) : ex_(std::move(ex)) {
    auto [tx, rx] = unbounded<Result<T>>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(Awaitable<T> body) {
    prune();
    tasks_.push_back(base::spawn(ex_, run(std::move(body), *tx_)));
    ++pending_;
  }

  // Tasks whose outcome join_next() has not handed out yet.
  std::size_t size() const { return pending_; }
  bool empty() const { return pending_ == 0; }

  // The outcome of the next task to finish, in finishing order: its value, "task aborted", or
  // "task failed: <what>"; none when no task is left.
  Awaitable<std::optional<Result<T>>> join_next() {
    if (pending_ == 0) co_return std::nullopt;
    auto next = co_await rx_->recv();
    if (!next) co_return std::nullopt;  // not reached: the set holds a sender
    --pending_;
    co_return std::move(*next);
  }

  // Aborts every task still running; their outcomes ("task aborted") stay to be joined.
  void abort_all() {
    for (auto& t : tasks_) t.abort();
  }

 private:
  static Awaitable<void> run(Awaitable<T> body, UnboundedSender<Result<T>> tx) {
    Result<T> outcome = fail(std::string(kTaskAborted));
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        outcome = Result<T>{};
      } else {
        outcome = co_await std::move(body);
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted)
        outcome = fail(std::string("task failed: ") + e.what());
    } catch (const std::exception& e) {
      outcome = fail(std::string("task failed: ") + e.what());
    } catch (...) {
      outcome = fail("task failed: unknown exception");
    }
    (void)tx.send(std::move(outcome));
  }

  void prune() {
    for (auto it = tasks_.begin(); it != tasks_.end();)
      it = it->is_finished() ? tasks_.erase(it) : std::next(it);
  }

  Executor ex_;
  std::optional<UnboundedSender<Result<T>>> tx_;
  std::optional<Receiver<Result<T>>> rx_;
  std::list<Task<void>> tasks_;
  std::size_t pending_ = 0;
};

}  // namespace base
