#include "base/thread.hpp"

#include <pthread.h>

#include <string>

namespace base {

void OwnedThread::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void OwnedThread::set_name(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  pthread_setname_np(thread_.native_handle(), kept.c_str());
}

}  // namespace base
