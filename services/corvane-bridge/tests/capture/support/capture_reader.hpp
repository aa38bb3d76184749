#pragma once
// Reading a capture in tests: a worker that takes every message at once, as a session does, so
// the test reads at its own pace from unbounded copies of both channels.

#include <string>
#include <utility>

#include "base/runtime.hpp"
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
  auto [tx, rx] = base::unbounded<nlohmann::json>();
  rt.spawn(relay(std::move(c.events), std::move(tx))).detach();
  c.events = std::move(rx);
  auto [ptx, prx] = base::unbounded<corvane_bridge::media::Bytes>();
  rt.spawn(relay(std::move(c.packets), std::move(ptx))).detach();
  c.packets = std::move(prx);
}

}  // namespace corvane_test
