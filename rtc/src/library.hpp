// The stack's process-wide state behind one counted token: libsrtp and usrsctp set up once, the
// usrsctp timer thread, and the one GLib main-loop thread that serves every ICE agent. Every
// transport holds a token; the first token starts the threads and the last one stops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "base/thread.hpp"

struct _GMainContext;

namespace rtc {

// usrsctp's output callback (sctp_transport.cpp): a packet to send for the address token `addr`.
int sctp_conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t tos,
                     std::uint8_t set_df);

// Held around every call into usrsctp. Its callout queue is not safe against a timer being
// restarted on one thread while the timer thread has taken that timer off the queue and not yet
// run it (the send timer then counts twice, and a later expiry that resends nothing leaves no
// timer at all while data is outstanding): so timers and socket calls never overlap.
using SctpLock = std::unique_lock<std::recursive_timed_mutex>;
SctpLock lock_sctp();

class Library {
 public:
  // The current token, or a new one that sets the state up; an error when libsrtp cannot start.
  static base::Result<std::shared_ptr<Library>> acquire();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The GLib context the ICE agents are made on; its thread runs as long as this token lives.
  _GMainContext* glib_context() const { return glib_context_; }
  // Runs `fn` on the GLib thread (at once when called there) and waits for it to return.
  void run_on_glib_thread(const std::function<void()>& fn);

  // Names of the threads a token runs (Linux keeps 15 bytes of a name).
  static constexpr const char* kGlibThreadName = "rtc-glib";
  static constexpr const char* kTimerThreadName = "rtc-sctp-timers";

 private:
  struct GlibLoop;
  struct Timers;
  Library() = default;
  void start();

  // Shared with the threads, which may outlive the token by a moment (see the destructor).
  std::shared_ptr<GlibLoop> glib_;
  std::shared_ptr<Timers> timers_;
  _GMainContext* glib_context_ = nullptr;
  base::OwnedThread glib_thread_;
  base::OwnedThread timer_thread_;
};

}  // namespace rtc
