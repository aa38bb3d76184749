// Starting and scripting the Socket.IO / HTTP stub server, and running CorvaneHost, for the
// host's peer tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"

namespace quenby_host::testing {

using corvane_test::file_mode;
using corvane_test::Process;
using corvane_test::read_file;
using corvane_test::run_process;
using corvane_test::TempDir;
using corvane_test::wait_until;

// A blocking HTTP/1.1 exchange with a loopback server; gives status and body.
std::pair<int, std::string> http_exchange(int port, const std::string& method,
                                          const std::string& path, const std::string& body = "");

class StubServer {
 public:
  explicit StubServer(std::vector<std::string> extra_args = {},
                      const std::string& script = "server.py");
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void control(const std::string& path, const nlohmann::json& body);
  nlohmann::json log();
  void emit(const std::string& event, const nlohmann::json& data) {
    control("/control/emit", {{"event", event}, {"data", data}});
  }
  // Host events of one name, in order.
  std::vector<nlohmann::json> events(const std::string& name);

 private:
  Process process_;
  int port_ = 0;
};

}  // namespace quenby_host::testing
