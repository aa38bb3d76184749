// Included by a peer test binary: after its last test, once every session, peer connection and
// capture it made is closed, no thread that they run may remain for longer than a second.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane_test {

// The threads our sessions and connections run, as /proc shows them (Linux keeps 15 bytes of a
// name): the capture thread (and the encoder workers it starts, which inherit its name), the
// frame pump, and the WebRTC stack's GLib and SCTP timer threads.
inline constexpr std::array<std::string_view, 4> kOwnedThreadNames = {
    "vo_quenby-captu", "video-send", "rtc-glib", "rtc-sctp-timers"};

inline std::vector<std::string> owned_threads_running() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (auto owned : kOwnedThreadNames)
      if (name == owned) found.push_back(name);
  }
  return found;
}

class NoThreadsLeft : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto left = owned_threads_running();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = owned_threads_running();
    }
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    EXPECT_TRUE(left.empty()) << "threads left a second after the last test: " << names;
  }
};

inline ::testing::Environment* const kNoThreadsLeft =
    ::testing::AddGlobalTestEnvironment(new NoThreadsLeft);

}  // namespace corvane_test
