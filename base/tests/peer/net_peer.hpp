// The kit's loopback HTTP/WebSocket server (tests/peers/net/net_server.py), run for one test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "base/runtime.hpp"

namespace base::testing {

inline std::string scratch_dir(const std::string& name) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  if (!tmp) tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") /
                              ("kit-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

class NetServer {
 public:
  // Starts the server (TLS with a fresh self-signed certificate when `tls`) and waits for its port.
  NetServer(Runtime& rt, bool tls) : rt_(rt) {
    Command cmd{.program = "/usr/bin/python3",
                .args = {std::string(CORVANE_SOURCE_DIR) + "/tests/peers/net/net_server.py"}};
    if (tls) {
      dir_ = scratch_dir("tls");
      cmd.args.insert(cmd.args.end(), {"--tls", dir_});
    }
    cmd.stdin_ = Stdio::pipe;
    cmd.stdout_ = Stdio::pipe;
    auto child = Child::spawn(rt.executor(), std::move(cmd));
    if (!child) throw std::runtime_error(child.error().text());
    child_.emplace(std::move(*child));
    std::string line = rt.block_on(read_line(child_->stdout_pipe()));
    if (!line.starts_with("READY ")) throw std::runtime_error("server said: " + line);
    port_ = std::stoi(line.substr(6));
  }
  ~NetServer() {
    child_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }
  std::string cert_file() const { return dir_ + "/cert.pem"; }
  std::string url(const std::string& scheme, const std::string& host,
                  const std::string& path) const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  static Awaitable<std::string> read_line(std::shared_ptr<Pipe> out) {
    std::string line;
    char c;
    for (;;) {
      auto n = co_await out->read_some(&c, 1);
      if (!n || *n == 0 || c == '\n') co_return line;
      line += c;
    }
  }

  Runtime& rt_;
  std::optional<Child> child_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace base::testing
