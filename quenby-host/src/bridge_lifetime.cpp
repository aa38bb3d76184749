#include "quenby_host/bridge_lifetime.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/thread.hpp"

namespace quenby_host::bridge_lifetime {
namespace {

void watch_stdin() {
  char byte;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // End of input, or a read that cannot go on: the bridge is gone.
    std::fflush(stdout);
    std::_Exit(0);
  }
}

}  // namespace

base::Result<> start() {
  // The read blocks until the bridge goes, and then the process ends: nothing could join it.
  auto thread = BASE_TRY(base::OwnedThread::start(kThreadName, watch_stdin));
  std::move(thread).detach();
  return {};
}

}  // namespace quenby_host::bridge_lifetime
