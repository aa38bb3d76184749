#include "library.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <srtp2/srtp.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

namespace rtc {
namespace {

std::mutex registry_mutex;
std::weak_ptr<Library> current;  // under registry_mutex

// Both libraries are set up once per process and never torn down: libsrtp here is built on NSS,
// and usrsctp may still hold an association that has not finished closing.
base::Result<void> init_libraries_once() {
  static const srtp_err_status_t srtp_status = srtp_init();
  if (srtp_status != srtp_err_status_ok)
    return base::fail(fmt::format("srtp: library init failed ({})", int(srtp_status)));
  static const bool sctp_ready = [] {
    usrsctp_init_nothreads(0, &sctp_conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    // H-TCP instead of the RFC 4960 window: a browser's receive path stalls under load, and the
    // standard window then overruns its socket buffer again and again (measured rtc to Chromium:
    // about twice the throughput, and no receive-buffer drops).
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_HTCP);
    return true;
  }();
  (void)sctp_ready;
  return {};
}

// A thread the stack cannot run without: failing to start one fails as std::thread does.
base::OwnedThread started(base::Result<base::OwnedThread> thread) {
  if (!thread)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            thread.error().text());
  return std::move(*thread);
}

struct GlibJob {
  const std::function<void()>* fn;
  std::promise<void> done;
};

gboolean run_and_signal(gpointer data) {
  auto* job = static_cast<GlibJob*>(data);
  (*job->fn)();
  job->done.set_value();
  return G_SOURCE_REMOVE;
}

std::recursive_timed_mutex& sctp_mutex() {
  static auto* m = new std::recursive_timed_mutex;  // never destroyed, as usrsctp is not
  return *m;
}

}  // namespace

SctpLock lock_sctp() { return SctpLock(sctp_mutex()); }

base::Result<std::shared_ptr<Library>> Library::acquire() {
  std::lock_guard lock(registry_mutex);
  if (auto token = current.lock()) return token;
  BASE_TRY(init_libraries_once());
  std::shared_ptr<Library> token(new Library);
  token->start();
  current = token;
  return token;
}

struct Library::GlibLoop {
  GMainContext* context = g_main_context_new();
  std::atomic<bool> stop{false};
  ~GlibLoop() { g_main_context_unref(context); }

  void run() {
    g_main_context_push_thread_default(context);
    // Not g_main_loop_run: a quit sent before the loop starts would be lost. The wake-up is sticky.
    while (!stop) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
  }
};

// usrsctp runs without threads of its own: its timers are driven from here.
struct Library::Timers {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;

  void run() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    for (;;) {
      if (wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop; })) return;
      lock.unlock();
      // Waits in slices for the socket calls to finish: a thread inside one may be dropping the
      // last token, and then waits for this one to see the stop.
      SctpLock sctp(sctp_mutex(), std::defer_lock);
      while (!sctp.try_lock_for(std::chrono::milliseconds(10))) {
        if (std::lock_guard relock(mutex); stop) return;
      }
      auto now = std::chrono::steady_clock::now();
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      last = now;
      usrsctp_handle_timers(static_cast<uint32_t>(elapsed));
      sctp.unlock();
      lock.lock();
    }
  }
};

void Library::start() {
  glib_ = std::make_shared<GlibLoop>();
  glib_context_ = glib_->context;
  glib_thread_ =
      started(base::OwnedThread::start(kGlibThreadName, [loop = glib_] { loop->run(); }));
  timers_ = std::make_shared<Timers>();
  timer_thread_ =
      started(base::OwnedThread::start(kTimerThreadName, [timers = timers_] { timers->run(); }));
}

void Library::run_on_glib_thread(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == glib_thread_.id()) return fn();
  GlibJob job{&fn, {}};
  auto done = job.done.get_future();
  g_main_context_invoke(glib_context_, run_and_signal, &job);
  done.wait();
}

Library::~Library() {
  {
    std::lock_guard lock(timers_->mutex);
    timers_->stop = true;
  }
  timers_->wake.notify_all();
  glib_->stop = true;
  g_main_context_wakeup(glib_context_);
  // The last token can go on one of its own threads (a transport whose last handle a callback
  // held there): that thread cannot wait for itself, so it ends on its own right after, keeping
  // what it uses alive.
  timer_thread_.join();
  glib_thread_.join();
}

}  // namespace rtc
