// Collects the host's log lines in memory for a test.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "quenby_host/logging.hpp"

namespace quenby_host::testing {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(copy_mutex_);
    return lines_;
  }
  bool contains(const std::string& needle) {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(copy_mutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex copy_mutex_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<CaptureSink> capture_log() {
  auto sink = std::make_shared<CaptureSink>();
  base::log::set_filter(quenby_host::default_log_filter());
  base::log::set_sink(sink);
  return sink;
}

}  // namespace quenby_host::testing
