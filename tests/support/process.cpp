#include "corvane_test/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace corvane_test {

using namespace std::chrono_literals;

namespace {

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// In the child, before exec: only async-signal-safe calls.
[[noreturn]] void exec_child(std::vector<char*>& argv, const ProcessOptions& options, int in,
                             int out, int log, pid_t parent) {
  ::setpgid(0, 0);
  // A test that dies must not leave its peers running.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (in < 0) in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0)
    ::dup2(out, 1);
  else if (log >= 0)
    ::dup2(log, 1);
  if (log >= 0) ::dup2(log, 2);
  for (int fd = 3; fd < 1024; ++fd)
    if (std::find(options.keep_fds.begin(), options.keep_fds.end(), fd) == options.keep_fds.end())
      ::close(fd);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return;
  if (options.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) return;
  int log = -1;
  if (!options.log_path.empty())
    log = ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The environment is prepared here: the child may only make async-signal-safe calls.
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  const bool edit_env = !options.env.empty();
  if (edit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      if (!options.env.contains(name)) env_storage.push_back(std::move(entry));
    }
    for (const auto& [k, v] : options.env)
      if (!v.empty()) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (edit_env) environ = envp.data();
    exec_child(args, options, in[0], out[1], err[1] >= 0 ? err[1] : log, parent);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);
  if (log >= 0) ::close(log);
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) {
    close_stdin();
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    if (err_ >= 0) ::close(std::exchange(err_, -1));
  }
  // A peer that goes away must not kill the test when it writes.
  ::signal(SIGPIPE, SIG_IGN);
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      buffer_(std::move(o.buffer_)),
      err_buffer_(std::move(o.err_buffer_)) {}

Process::~Process() {
  if (pid_ > 0 && in_ >= 0) {
    // Peers that read commands end when their input does.
    close_stdin();
    wait(3s);
  }
  stop();
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (err_ >= 0) ::close(std::exchange(err_, -1));
}

void Process::reap(int st) { status_ = status_of(st); }

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    reap(st);
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return status_.value_or(-1);
}

void Process::stop(std::chrono::milliseconds grace) {
  close_stdin();
  if (!running()) return;
  ::kill(-pid_, SIGTERM);
  if (wait(grace) < 0) kill_now();
}

void Process::kill_now() {
  if (!running()) return;
  ::kill(-pid_, SIGKILL);
  int st = 0;
  if (::waitpid(pid_, &st, 0) == pid_) reap(st);
}

bool Process::write(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::close_stdin() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

bool Process::fill(int timeout_ms) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char chunk[65536];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n < 0) return errno == EINTR;
  if (n == 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool Process::drain(std::chrono::milliseconds limit) {
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(p, 2, static_cast<int>(limit.count())) <= 0) return out_ >= 0 || err_ >= 0;
  const std::pair<int*, std::string*> ends[2] = {{&out_, &buffer_}, {&err_, &err_buffer_}};
  for (int i = 0; i < 2; ++i) {
    if (*ends[i].first < 0 || p[i].revents == 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(*ends[i].first, chunk, sizeof chunk);
    if (n > 0)
      ends[i].second->append(chunk, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      ::close(std::exchange(*ends[i].first, -1));
  }
  return out_ >= 0 || err_ >= 0;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const std::size_t before = buffer_.size();
    if (!fill(static_cast<int>(left.count())) && buffer_.size() == before) return std::nullopt;
  }
}

std::optional<nlohmann::json> Process::wait_json(
    const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (!parsed.is_discarded() && pred(parsed)) return parsed;
  }
}

nlohmann::json Process::wait_for(const std::string& key, const std::string& value,
                                 std::chrono::milliseconds limit) {
  auto found = wait_json(
      [&](const nlohmann::json& j) {
        return j.is_object() && j.contains(key) && j[key].is_string() &&
               j[key].get<std::string>() == value;
      },
      limit);
  return found ? std::move(*found) : nlohmann::json(nullptr);
}

std::string Process::output() {
  for (;;) {
    const std::size_t before = buffer_.size();
    if (!fill(10) || buffer_.size() == before) break;
  }
  return buffer_;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds limit) {
  Process p(argv, {.env = env, .pipe_stdout = true, .pipe_stderr = true});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) open = p.drain(20ms);
  if (open) p.kill_now();
  ProcessResult r;
  const int status = p.wait(limit);
  r.status = status >= 128 ? -1 : status;
  r.out = p.buffer_;
  r.err = p.err_buffer_;
  return r;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace corvane_test
