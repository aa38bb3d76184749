// Starting and scripting the Socket.IO / HTTP stub server, and running CorvaneHost, for the
// host's peer tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quenby_host::testing {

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
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// Polls `pred` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after `limit`), with extra environment variables (an empty
// value unsets the variable).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// A long-running child with pipes on stdin and stdout.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  // What it has written so far on stdout.
  std::string output();
  void write_stdin(const std::string& data);
  void close_stdin();
  // Waits for the end; the exit status or -1 on time-out.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string out_;
  bool reaped_ = false;
};

// A whole file as text (empty when it cannot be read), and a path's permission bits (0 when
// it cannot be examined).
std::string read_file(const std::string& path);
unsigned file_mode(const std::string& path);

// A fresh folder under the temporary directory, removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

}  // namespace quenby_host::testing
