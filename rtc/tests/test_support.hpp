// Helpers for tests that run real peer connections: a runtime with a few threads, a blocking inbox
// that callbacks fill, and the offer/answer exchange with trickled candidates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/api.hpp"

namespace rtc::test {

using namespace std::chrono_literals;

class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs a coroutine to its end; nullopt when it takes longer than the limit.
  template <typename T>
  std::optional<T> run(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = 60s) {
    auto f = boost::asio::co_spawn(ctx_, std::move(aw), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A queue that callbacks push into and the test thread waits on.
template <typename T>
class Inbox {
 public:
  void push(T v) {
    {
      std::lock_guard lock(m_);
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Waits for a value satisfying pred, dropping the others.
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto v = pop(left);
      if (!v) return false;
      if (pred(*v)) return true;
    }
  }
  size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

Api loopback_api();

struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Inbox<PeerConnectionState>> states =
      std::make_shared<Inbox<PeerConnectionState>>();
  std::shared_ptr<Inbox<std::shared_ptr<DataChannel>>> channels =
      std::make_shared<Inbox<std::shared_ptr<DataChannel>>>();
  std::shared_ptr<Inbox<std::optional<IceCandidate>>> candidates =
      std::make_shared<Inbox<std::optional<IceCandidate>>>();
};

// Makes a connection whose state changes, incoming channels and candidates land in inboxes.
Peer make_peer(Runtime& rt, const Api& api, Configuration config = {});

// Offer from a, answer from b, candidates trickled both ways (and forwarded until the peers close).
// Returns an error text, empty on success.
boost::asio::awaitable<std::string> negotiate(std::shared_ptr<PeerConnection> a,
                                              std::shared_ptr<PeerConnection> b);
void forward_candidates(Runtime& rt, Peer& from, std::shared_ptr<PeerConnection> to);

// Collects a channel's messages and close.
struct ChannelProbe {
  std::shared_ptr<Inbox<DataChannelMessage>> messages =
      std::make_shared<Inbox<DataChannelMessage>>();
  std::shared_ptr<Inbox<bool>> closed = std::make_shared<Inbox<bool>>();
  std::shared_ptr<Inbox<bool>> opened = std::make_shared<Inbox<bool>>();
  void attach(DataChannel& ch);
};

// A free UDP or TCP port on loopback.
uint16_t free_port(bool udp = true);

// Runs a command line in the background; kills its process group on destruction.
class Process {
 public:
  Process(std::vector<std::string> argv, std::string log_path = {});
  ~Process();
  int pid() const { return pid_; }
  bool running();
  // Waits for exit; -1 on time-out.
  int wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

std::string read_file(const std::string& path);

// A child process spoken to in lines over its stdin and stdout (stderr goes to a log file).
class LineProcess {
 public:
  LineProcess(std::vector<std::string> argv, std::string stderr_path);
  ~LineProcess();
  bool write_line(const std::string& line);
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 30s);
  void close_stdin();
  // Kills the process group at once, as a crash or a lost network would.
  void kill_now();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Where the peer harnesses live, from the source tree.
std::string peers_dir();

}  // namespace rtc::test
