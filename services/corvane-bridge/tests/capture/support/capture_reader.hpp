#pragma once
// Reading a capture in tests: a worker that takes every message at once, as a session does, so
// the test reads at its own pace from unbounded copies of both channels; the "open" operation,
// and the messages read until one matches.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/application_capture.hpp"

namespace corvane_test {

template <typename T>
base::Awaitable<void> relay(base::Receiver<T> in, base::UnboundedSender<T> out) {
  for (;;) {
    auto taken = co_await in.recv();
    if (!taken) co_return;
    (void)out.send(std::move(*taken));
  }
}

// Replaces the capture's events and packets with unbounded copies fed by relays on `rt`.
inline void read_through(base::Runtime& rt, corvane_bridge::application_capture::Capture& c) {
  auto [tx, rx] = base::unbounded<base::json::Value>();
  rt.spawn(relay(std::move(c.events), std::move(tx))).detach();
  c.events = std::move(rx);
  auto [ptx, prx] = base::unbounded<corvane_bridge::media::Bytes>();
  rt.spawn(relay(std::move(c.packets), std::move(ptx))).detach();
  c.packets = std::move(prx);
}

// A command as the capture's queue takes it: read once, as the session reads what it queues.
inline corvane_bridge::application_capture::Queued queued(const nlohmann::json& command) {
  return corvane_bridge::application_capture::Queued::read(base::json::Value::from_json(command));
}

// Pushes {"type":"operation","id","command":{"type":"open"}} into the capture's queue; its id.
inline std::string push_open(corvane_bridge::application_capture::Capture& c) {
  const std::string id = base::Uuid::new_v4().to_string();
  EXPECT_TRUE(
      c.pending.push(queued({{"type", "operation"}, {"id", id}, {"command", {{"type", "open"}}}})));
  return id;
}

// The next message, or null after `limit` or at the end of the channel.
inline nlohmann::json next_message(base::Runtime& rt,
                                   corvane_bridge::application_capture::Capture& c,
                                   std::chrono::milliseconds limit) {
  auto r = rt.block_on(base::timeout(limit, c.events.recv()));
  if (!r || !*r) return nullptr;
  return (**r).to_json();
}

// Messages until one matches, or null when `limit` passes or the channel ends; those passed over
// go to `skipped` and, when none matched, to the failure's report.
inline nlohmann::json read_until(base::Runtime& rt, corvane_bridge::application_capture::Capture& c,
                                 const std::function<bool(const nlohmann::json&)>& match,
                                 std::chrono::milliseconds limit,
                                 std::vector<nlohmann::json>* skipped = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> passed;
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::json m = next_message(rt, c,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()));
    if (m.is_null()) break;
    if (match(m)) return m;
    passed.push_back(m.dump().substr(0, 300));
    if (skipped) skipped->push_back(std::move(m));
  }
  for (const auto& m : passed) std::cerr << "  passed over: " << m << "\n";
  return nullptr;
}

inline std::function<bool(const nlohmann::json&)> of_type(std::string type) {
  return [type = std::move(type)](const nlohmann::json& m) { return m.value("type", "") == type; };
}

}  // namespace corvane_test
