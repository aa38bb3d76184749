// Helpers for tests that run real peer connections: a runtime with a few threads and the
// offer/answer exchange with trickled candidates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/files.hpp"
#include "corvane_test/inbox.hpp"
#include "corvane_test/net.hpp"
#include "corvane_test/process.hpp"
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

using corvane_test::free_port;
using corvane_test::Inbox;
using corvane_test::LineProcess;
using corvane_test::Process;
using corvane_test::read_file;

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

// Where the peer harnesses live, from the source tree.
std::string peers_dir();

}  // namespace rtc::test
