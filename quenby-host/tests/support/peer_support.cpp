#include "peer_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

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

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int in_fd, int out_fd, int err_fd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (const auto& [k, v] : env) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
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

StubServer::StubServer(std::vector<std::string> extra_args, const std::string& script) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{"/usr/bin/python3", std::string(QUENBY_PEERS_DIR) + "/" + script};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(argv, {}, in[0], out[1], 2);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  std::string text;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
    if (!read_some(out[0], text, 200)) break;
  ::close(out[0]);
  if (!text.starts_with("PORT ")) throw std::runtime_error("stub server did not start: " + text);
  port_ = std::atoi(text.c_str() + 5);
}

StubServer::~StubServer() {
  ::close(stdin_fd_);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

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

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds limit) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  int devnull = ::open("/dev/null", O_RDONLY);
  pid_t pid = spawn(argv, env, devnull, out[1], err[1]);
  ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult r;
  bool out_open = true, err_open = true;
  auto until = std::chrono::steady_clock::now() + limit;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < until) {
    if (out_open) out_open = read_some(out[0], r.out, 20);
    if (err_open) err_open = read_some(err[0], r.err, 20);
  }
  ::close(out[0]);
  ::close(err[0]);
  if (out_open || err_open) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, env, in[0], out[1], 2);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

Child::~Child() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stdout_fd_);
}

std::string Child::output() {
  for (;;) {
    std::size_t before = out_.size();
    if (!read_some(stdout_fd_, out_, 10) || out_.size() == before) break;
  }
  return out_;
}

void Child::write_stdin(const std::string& data) { write_all(stdin_fd_, data); }

void Child::close_stdin() {
  ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int Child::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qh_peer_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

TempDir::~TempDir() { std::filesystem::remove_all(path); }

}  // namespace quenby_host::testing
