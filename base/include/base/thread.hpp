// A thread owned by its handle: the one way code outside base/ runs a thread of its own, for work
// that must block one (a capture loop, input injection, a blocking receive). Dropping the handle
// requests a stop and joins; everything else runs as a task on the Runtime.
//
// Usage:
//   auto worker = base::OwnedThread::start("session-input", [state](std::stop_token stop) {
//     while (!stop.stop_requested()) ...;
//   });
//   if (!worker) ...;  // the system gave no thread
//   worker->stop_and_join();  // or let the handle go
#pragma once

#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace base {

class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~OwnedThread() { stop_and_join(); }

  // Runs `body` on a new thread named `name` (Linux keeps its first 15 bytes). The body takes a
  // std::stop_token, or nothing. Fails when the system gives no thread.
  template <typename F>
  static Result<OwnedThread> start(std::string_view name, F body) {
    OwnedThread owned;
    try {
      owned.thread_ = std::jthread(std::move(body));
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    owned.set_name(name);
    return owned;
  }

  // Started and not joined yet.
  bool running() const { return thread_.joinable(); }
  std::thread::id id() const { return thread_.get_id(); }
  // The body sees it through its stop token; a body without one is ended by other means.
  void request_stop() { thread_.request_stop(); }
  // Waits until the body has returned. Called on the thread itself (a body that let go of its own
  // last handle) it lets the thread go instead, which then ends by itself. Not from two threads at
  // once.
  void join();
  void stop_and_join() {
    request_stop();
    join();
  }
  // Lets the thread go without an owner: only for a body that blocks beyond any stop request (a
  // read of the process's stdin) and ends with the process.
  void detach() && {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  void set_name(std::string_view name);
  std::jthread thread_;
};

}  // namespace base
