// coturn as a TURN server for tests of the stack and of both programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"

namespace corvane_test {

// coturn with only a TCP listener, long-term credentials of the test's choosing, listening and
// relaying on one IPv4 address: 127.0.0.1 (loopback peers allowed), or the one given by a test in
// a network namespace of its own (coturn then refuses loopback peers, as it does by default).
class Coturn {
 public:
  static base::Result<Coturn> start(const std::string& user, const std::string& password,
                                    const std::string& realm,
                                    const std::string& address = "127.0.0.1");
  std::uint16_t port() const { return port_; }
  void stop() { process_.stop(); }

 private:
  Coturn(std::unique_ptr<TempDir> dir, Process process, std::uint16_t port)
      : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}
  std::unique_ptr<TempDir> dir_;
  Process process_;
  std::uint16_t port_;
};

}  // namespace corvane_test
