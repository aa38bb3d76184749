// Loopback ports for peers that tests start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane_test {

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port(bool udp = true);

// Waits until something accepts TCP connections on address:port (IPv4; a test in a network
// namespace of its own may name one of its addresses).
bool wait_for_tcp(std::uint16_t port, std::chrono::milliseconds limit,
                  const std::string& address = "127.0.0.1");

}  // namespace corvane_test
