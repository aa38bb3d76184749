#include "test_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

namespace rtc::test {

Runtime::Runtime(int threads) : work_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  // Let pending closes finish, then stop.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

Api loopback_api() {
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({"127.0.0.1"});
  return Api(settings);
}

Peer make_peer(Runtime& rt, const Api& api, Configuration config) {
  Peer p;
  auto pc = api.new_peer_connection(rt.executor(), std::move(config));
  if (!pc) throw std::runtime_error(pc.error().text());
  p.pc = *pc;
  p.pc->on_connection_state_change([s = p.states](PeerConnectionState st) { s->push(st); });
  p.pc->on_data_channel([c = p.channels](std::shared_ptr<DataChannel> ch) { c->push(ch); });
  p.pc->on_ice_candidate([c = p.candidates](std::optional<IceCandidate> cand) { c->push(cand); });
  return p;
}

void forward_candidates(Runtime& rt, Peer& from, std::shared_ptr<PeerConnection> to) {
  std::weak_ptr<PeerConnection> weak = to;
  from.pc->on_ice_candidate(
      [weak, ex = rt.executor(), c = from.candidates](std::optional<IceCandidate> cand) {
        c->push(cand);
        auto target = weak.lock();
        if (!target) return;
        IceCandidateInit init;
        if (cand) init = *cand->to_init();
        boost::asio::co_spawn(
            ex,
            [target, init]() -> boost::asio::awaitable<void> {
              (void)co_await target->add_ice_candidate(init);
            },
            boost::asio::detached);
      });
}

boost::asio::awaitable<std::string> negotiate(std::shared_ptr<PeerConnection> a,
                                              std::shared_ptr<PeerConnection> b) {
  auto offer = co_await a->create_offer();
  if (!offer) co_return "create_offer: " + offer.error().text();
  if (auto r = co_await a->set_local_description(*offer); !r)
    co_return "set_local(offer): " + r.error().text();
  if (auto r = co_await b->set_remote_description(*offer); !r)
    co_return "set_remote(offer): " + r.error().text();
  auto answer = co_await b->create_answer();
  if (!answer) co_return "create_answer: " + answer.error().text();
  if (auto r = co_await b->set_local_description(*answer); !r)
    co_return "set_local(answer): " + r.error().text();
  if (auto r = co_await a->set_remote_description(*answer); !r)
    co_return "set_remote(answer): " + r.error().text();
  co_return "";
}

void ChannelProbe::attach(DataChannel& ch) {
  ch.on_message([m = messages](DataChannelMessage msg) { m->push(std::move(msg)); });
  ch.on_close([c = closed] { c->push(true); });
  ch.on_open([o = opened] { o->push(true); });
}

uint16_t free_port(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Process::Process(std::vector<std::string> argv, std::string log_path) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // A test that dies must not leave its peers running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!log_path.empty()) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
}

bool Process::running() {
  if (status_) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return *status_;
}

Process::~Process() {
  if (pid_ > 0 && running()) {
    kill(-pid_, SIGTERM);
    if (wait(3s) < 0) {
      kill(-pid_, SIGKILL);
      wait(3s);
    }
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LineProcess::LineProcess(std::vector<std::string> argv, std::string stderr_path) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    ::close(to_child[1]);
    ::close(from_child[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  signal(SIGPIPE, SIG_IGN);
}

LineProcess::~LineProcess() {
  close_stdin();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    int st = 0;
    for (int i = 0; i < 150; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
}

void LineProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

void LineProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool LineProcess::write_line(const std::string& line) {
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string peers_dir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtc"; }

}  // namespace rtc::test
