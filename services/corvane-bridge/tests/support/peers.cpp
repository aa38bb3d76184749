#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace corvane_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

base::Result<Process> Process::spawn(const std::vector<std::string>& argv, bool pipe_stdout) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return base::fail("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return base::fail("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    if (pipe_stdout) ::dup2(out[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Process p;
  p.pid_ = pid;
  p.in_ = in[1];
  p.out_ = out[0];
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      buffered_(std::move(o.buffered_)) {}

Process::~Process() { stop(); }

void Process::stop() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool Process::write_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint16_t free_port(bool udp) {
  const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_tcp(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---- fake service ---------------------------------------------------------------------------

base::Result<FakeService> FakeService::launch(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/python3",
                             std::string(CORVANE_PEERS_DIR) + "/fake_service/fake_service.py"});
  auto process = BASE_TRY(Process::spawn(argv));
  auto line = process.read_line(30s);
  if (!line) return base::fail("fake service did not start");
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (!j.is_object() || !j.contains("port")) return base::fail("fake service said: " + *line);
  return FakeService(std::move(process), j["port"].get<std::uint16_t>(),
                     j.value("cert", std::string()));
}

base::Result<FakeService> FakeService::start() { return launch({}); }

base::Result<FakeService> FakeService::start_tls(const std::filesystem::path& dir,
                                                 const std::string& name) {
  return launch({"--tls", dir.string(), "--tls-name", name});
}

base::Result<nlohmann::json> FakeService::command(const nlohmann::json& command) {
  if (!process_.write_line(command.dump())) return base::fail("fake service is gone");
  auto line = process_.read_line(30s);
  if (!line) return base::fail("fake service did not answer");
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (!j.is_object() || !j.value("ok", false)) return base::fail("fake service refused: " + *line);
  return j;
}

base::Result<> FakeService::route(const std::string& method, const std::string& path,
                                  const nlohmann::json& answers) {
  BASE_TRY(command({{"op", "route"}, {"method", method}, {"path", path}, {"answers", answers}}));
  return {};
}

base::Result<nlohmann::json> FakeService::requests() {
  auto j = BASE_TRY(command({{"op", "requests"}}));
  return j["requests"];
}

base::Result<> FakeService::clear() {
  BASE_TRY(command({{"op", "clear"}}));
  return {};
}

// ---- coturn ---------------------------------------------------------------------------------

base::Result<Coturn> Coturn::start(const std::string& user, const std::string& password,
                                   const std::string& realm) {
  auto dir = std::make_unique<TempDir>();
  const std::uint16_t port = free_port(false);
  const std::uint16_t relay_low = static_cast<std::uint16_t>(40000 + (port % 20000));
  const fs::path config = dir->path() / "turnserver.conf";
  {
    std::ofstream out(config);
    out << "listening-ip=127.0.0.1\n"
        << "listening-port=" << port << "\n"
        << "relay-ip=127.0.0.1\n"
        << "min-port=" << relay_low << "\nmax-port=" << relay_low + 100 << "\n"
        << "no-udp\nno-tls\nno-dtls\nno-cli\nno-stun-backward-compatibility\n"
        << "lt-cred-mech\n"
        << "user=" << user << ":" << password << "\n"
        << "realm=" << realm << "\n"
        << "allow-loopback-peers\n"
        << "no-software-attribute\n"
        << "pidfile=" << (dir->path() / "turnserver.pid").string() << "\n"
        << "userdb=" << (dir->path() / "turndb").string() << "\n"
        << "log-file=" << (dir->path() / "turn.log").string() << "\n"
        << "simple-log\n";
  }
  auto process = BASE_TRY(Process::spawn({"/usr/bin/turnserver", "-c", config.string()}, false));
  if (!wait_for_tcp(port, 30s)) return base::fail("coturn did not start listening");
  return Coturn(std::move(dir), std::move(process), port);
}

}  // namespace corvane_test
