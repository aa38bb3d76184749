#include "peer_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quenby_host::testing {

namespace {

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

// Reads what is available within `ms`; false on end of file.
bool read_some(int fd, std::string& out, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::pair<int, std::string> http_exchange(int port, const std::string& method,
                                          const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the stub server");
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  write_all(fd, req);
  std::string resp;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && read_some(fd, resp, 200)) {
  }
  ::close(fd);
  auto head_end = resp.find("\r\n\r\n");
  int status = std::atoi(resp.substr(9, 3).c_str());
  return {status, head_end == std::string::npos ? "" : resp.substr(head_end + 4)};
}

namespace {

std::vector<std::string> stub_command(const std::string& script, std::vector<std::string> extra) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(QUENBY_PEERS_DIR) + "/" + script};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

// The server ends when its input does.
StubServer::StubServer(std::vector<std::string> extra_args, const std::string& script)
    : process_(stub_command(script, std::move(extra_args)),
               {.pipe_stdin = true, .pipe_stdout = true}) {
  auto line = process_.read_line(std::chrono::seconds(30));
  if (!line || !line->starts_with("PORT "))
    throw std::runtime_error("stub server did not start: " + line.value_or(""));
  port_ = std::atoi(line->c_str() + 5);
}

StubServer::~StubServer() = default;

void StubServer::control(const std::string& path, const nlohmann::json& body) {
  auto [status, text] = http_exchange(port_, "POST", path, body.dump());
  if (status != 200) throw std::runtime_error("control request failed: " + path + " " + text);
}

nlohmann::json StubServer::log() {
  return nlohmann::json::parse(http_exchange(port_, "GET", "/control/log").second);
}

std::vector<nlohmann::json> StubServer::events(const std::string& name) {
  std::vector<nlohmann::json> out;
  nlohmann::json all = log();
  for (auto& e : all["events"])
    if (e["event"] == name) out.push_back(e);
  return out;
}

}  // namespace quenby_host::testing
