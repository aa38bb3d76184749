// Loopback ports for peers that tests start.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane_test {

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port(bool udp = true);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_tcp(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace corvane_test
