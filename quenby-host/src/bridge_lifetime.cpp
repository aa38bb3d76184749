#include "quenby_host/bridge_lifetime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace quenby_host::bridge_lifetime {
namespace {

void watch_stdin() {
#if defined(__APPLE__)
  pthread_setname_np(kThreadName);
#else
  // Linux thread names hold 15 bytes.
  std::string name(kThreadName);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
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
  try {
    std::thread(watch_stdin).detach();
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
  return {};
}

}  // namespace quenby_host::bridge_lifetime
