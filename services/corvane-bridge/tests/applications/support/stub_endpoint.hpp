// A stub DevTools HTTP endpoint in the test process: fixed bodies by path, one connection at a
// time, on a loopback port of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace corvane_test {

// Answers GET requests with fixed bodies by path, one connection at a time; a path with queued
// bodies answers those first, one per request. A path without a body answers an empty one, which
// is also how a WebSocket upgrade is declined.
class StubEndpoint {
 public:
  StubEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StubEndpoint() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(m_);
    bodies_[path] = std::move(body);
  }
  void queue(const std::string& path, std::string body) {
    std::lock_guard lock(m_);
    queued_[path].push_back(std::move(body));
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      std::string body;
      {
        std::lock_guard lock(m_);
        if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
          body = std::move(q->second.front());
          q->second.pop_front();
        } else {
          body = bodies_[path];
        }
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::write(c, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::deque<std::string>> queued_;
  std::thread thread_;
};

}  // namespace corvane_test
