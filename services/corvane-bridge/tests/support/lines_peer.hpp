// The Python peers of tests/peers/ that are driven over their standard input and output, one JSON
// object a line: LinesPeer speaks to any of them, Viewer is the framed DOM viewer of
// tests/peers/rtc/aiortc_peer.py (python3-aiortc on loopback), which offers the channels it is
// given, takes the answer it is handed and speaks the channels' framing.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_test/process.hpp"

namespace corvane_test {

class LinesPeer {
 public:
  explicit LinesPeer(std::vector<std::string> argv)
      : process_(std::move(argv), {.pipe_stdin = true, .pipe_stdout = true}) {}

  // The next line, parsed (a discarded value when it is not JSON); nullopt once the peer has said
  // nothing for `limit` or has ended.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto line = process_.read_line(limit);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, false);
  }
  // The next line for which `match` holds; the ones before it are dropped.
  std::optional<nlohmann::json> next_where(
      const std::function<bool(const nlohmann::json&)>& match,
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
  // The next line whose string `key` is `value`.
  std::optional<nlohmann::json> next_with(const std::string& key, const std::string& value,
                                          std::chrono::milliseconds limit) {
    return next_where(
        [&](const nlohmann::json& j) { return j.is_object() && j.value(key, "") == value; }, limit);
  }
  bool send(const nlohmann::json& line) { return process_.write_line(line.dump()); }

 private:
  Process process_;
};

class Viewer : public LinesPeer {
 public:
  // The viewer of the control channel "cv-control-v1" alone.
  Viewer() : Viewer(nlohmann::json::array({{{"label", "cv-control-v1"}}})) {}
  explicit Viewer(const nlohmann::json& channels)
      : LinesPeer({"/usr/bin/python3", std::string(CORVANE_PEERS_DIR) + "/rtc/aiortc_peer.py",
                   "viewer"}) {
    send({{"channels", channels}});
  }
  // The next event for which `match` holds; the ones before it are dropped.
  std::optional<nlohmann::json> event(const std::function<bool(const nlohmann::json&)>& match,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return next_where(match, limit);
  }
  // The next line of this "event" (and channel label, unless empty), within 30 s.
  std::optional<nlohmann::json> wait(const std::string& event, const std::string& label = {}) {
    return next_where(
        [&](const nlohmann::json& j) {
          return j.value("event", "") == event && (label.empty() || j.value("label", "") == label);
        },
        std::chrono::seconds(30));
  }
  // The next reassembled message for which `match` holds.
  std::optional<nlohmann::json> message(const std::function<bool(const nlohmann::json&)>& match) {
    return event([&](const nlohmann::json& j) {
      return j.value("event", "") == "message" && j.contains("json") && match(j);
    });
  }
  void framed(const nlohmann::json& value, int id) { send({{"framed", value}, {"id", id}}); }
};

}  // namespace corvane_test
