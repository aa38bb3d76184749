// Tasks on a strand that is not their own: for code that shares state with the strand's other
// handlers (a stack's callback strand, a connection's strand). They are base tasks like
// base::spawn's: registered with the Runtime behind the strand, which aborts them at shutdown.
//
// Usage:
//   base::detach_on(link->strand, pump(link));   // ends by itself, or at the Runtime's shutdown
#pragma once

#include <memory>
#include <utility>

#include "base/runtime.hpp"

namespace base {

// As spawn, but the task runs on `strand` itself, serialised with everything else posted there.
// `strand` must be a strand, or an executor of a context run by one thread.
template <typename T>
Task<T> spawn_on(const Executor& strand, Awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>(strand);
  detail::register_task(Runtime::of(strand), st);
  asio::co_spawn(strand, detail::task_main<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(st->cancellation_slot(), [st](std::exception_ptr e) {
                   // Only reached with an exception when the task never got to run.
                   if (e && !st->is_finished()) {
                     st->set_exception(e);
                     st->finish();
                   }
                 }));
  return Task<T>(std::move(st));
}

// spawn_on for a task nobody joins or aborts: fire and forget.
template <typename T>
void detach_on(const Executor& strand, Awaitable<T> body) {
  Task<T> detached = spawn_on(strand, std::move(body));
}

}  // namespace base
