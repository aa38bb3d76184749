// A DOM viewer for tests: python3-aiortc on loopback (tests/peers/rtc/aiortc_peer.py), which
// offers the control channel, takes the answer it is handed and speaks the channel's framing.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "corvane_test/process.hpp"

namespace corvane_test {

class Viewer {
 public:
  Viewer()
      : process_(
            {"/usr/bin/python3", std::string(CORVANE_PEERS_DIR) + "/rtc/aiortc_peer.py", "viewer"},
            {.pipe_stdin = true, .pipe_stdout = true}) {
    using nlohmann::json;
    process_.write_line(json{{"channels", json::array({{{"label", "cv-control-v1"}}})}}.dump());
  }
  // The next event line.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto line = process_.read_line(limit);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, false);
  }
  // The next event for which `match` holds; the ones before it are dropped.
  std::optional<nlohmann::json> event(const std::function<bool(const nlohmann::json&)>& match,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!j) return std::nullopt;
      if (match(*j)) return j;
    }
    return std::nullopt;
  }
  // The next reassembled message for which `match` holds.
  std::optional<nlohmann::json> message(const std::function<bool(const nlohmann::json&)>& match) {
    return event([&](const nlohmann::json& j) {
      return j.value("event", "") == "message" && j.contains("json") && match(j);
    });
  }
  void send(const nlohmann::json& command) { process_.write_line(command.dump()); }
  void framed(const nlohmann::json& value, int id) { send({{"framed", value}, {"id", id}}); }

 private:
  Process process_;
};

}  // namespace corvane_test
