// The bridge's outside peers in tests: the fake service (tests/peers/fake_service) and coturn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "corvane_test/coturn.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/net.hpp"
#include "corvane_test/process.hpp"

namespace corvane_test {

// The fake service: scripted answers, recorded requests (see fake_service.py).
class FakeService {
 public:
  static base::Result<FakeService> start();
  // HTTPS with a fresh self-signed certificate for `name` (an address or a host name), written
  // into `dir`; cert() is then its path.
  static base::Result<FakeService> start_tls(const std::filesystem::path& dir,
                                             const std::string& name);
  std::string origin() const {
    return std::string(cert_.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
  }
  const std::string& cert() const { return cert_; }
  std::uint16_t port() const { return port_; }

  base::Result<nlohmann::json> command(const nlohmann::json& command);
  // Queues answers for one method and path.
  base::Result<> route(const std::string& method, const std::string& path,
                       const nlohmann::json& answers);
  base::Result<nlohmann::json> requests();
  base::Result<> clear();

 private:
  FakeService(Process process, std::uint16_t port, std::string cert)
      : process_(std::move(process)), port_(port), cert_(std::move(cert)) {}
  static base::Result<FakeService> launch(std::vector<std::string> argv);
  Process process_;
  std::uint16_t port_;
  std::string cert_;
};

// The stand-in stream service (tests/peers/socketio_server: Socket.IO signalling and the host's
// HTTP API) over TLS, with a fresh self-signed certificate for 127.0.0.1 written into `dir`;
// a host agent trusts it through SSL_CERT_FILE = cert(). Ends with the object.
class StreamService {
 public:
  static base::Result<StreamService> start(const std::filesystem::path& dir);
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }

 private:
  StreamService(Process process, std::uint16_t port, std::string cert)
      : process_(std::move(process)), port_(port), cert_(std::move(cert)) {}
  Process process_;
  std::uint16_t port_;
  std::string cert_;
};

}  // namespace corvane_test
