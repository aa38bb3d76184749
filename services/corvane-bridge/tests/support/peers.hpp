// Helpers of the bridge's peer tests: child processes, temporary folders, free loopback ports,
// and the two outside peers: the fake service (tests/peers/fake_service) and coturn.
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

namespace corvane_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with pipes on its standard input and output; stopped when destroyed
// (SIGTERM, then SIGKILL after 5 s).
class Process {
 public:
  static base::Result<Process> spawn(const std::vector<std::string>& argv, bool pipe_stdout = true);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  // One line of standard output (without its line break), or none when the time runs out or the
  // output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool write_line(const std::string& line);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port(bool udp);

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

// coturn on 127.0.0.1 with only a TCP listener, long-term credentials of the test's choosing,
// and relayed addresses on 127.0.0.1.
class Coturn {
 public:
  static base::Result<Coturn> start(const std::string& user, const std::string& password,
                                    const std::string& realm);
  std::uint16_t port() const { return port_; }
  void stop() { process_.stop(); }

 private:
  Coturn(std::unique_ptr<TempDir> dir, Process process, std::uint16_t port)
      : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}
  std::unique_ptr<TempDir> dir_;
  Process process_;
  std::uint16_t port_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_tcp(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace corvane_test
