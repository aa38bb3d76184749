#include "base/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstring>
#include <mutex>

extern char** environ;

namespace base {

namespace {

using boost::system::error_code;
constexpr auto kUse = asio::use_awaitable_t<Executor>{};

std::string errno_text(int err) { return std::strerror(err); }

// Closes a descriptor unless handed on.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// A writer to a pipe whose reader has gone must get EPIPE, not a signal that ends the program.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

ExitStatus decode(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  return st;
}

std::optional<ExitStatus> reap_now(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return decode(status);
  if (r < 0) return ExitStatus{};  // already collected elsewhere: nothing more to learn
  return std::nullopt;
}

std::vector<std::string> build_env(const Command& cmd) {
  std::map<std::string, std::string> vars;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : cmd.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal);
  return "unknown exit";
}

// ---- Pipe ----

Pipe::Pipe(const Executor& ex, int fd) : fd_(ex, fd) {}

Awaitable<Result<std::size_t>> Pipe::read_some(char* buf, std::size_t size) {
  if (!fd_.is_open()) co_return fail("pipe closed");
  error_code ec;
  std::size_t n =
      co_await fd_.async_read_some(asio::buffer(buf, size), asio::redirect_error(kUse, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(ec.message());
  co_return n;
}

Awaitable<Result<std::string>> Pipe::read_to_end(std::size_t limit) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = co_await read_some(buf.data(), buf.size());
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit)
      co_return fail("output exceeds " + std::to_string(limit) + " bytes");
    out.append(buf.data(), *n);
  }
}

Awaitable<Result<void>> Pipe::write_all(std::string_view data) {
  if (!fd_.is_open()) co_return fail("pipe closed");
  error_code ec;
  co_await asio::async_write(fd_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(kUse, ec));
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

void Pipe::close() {
  error_code ignored;
  fd_.close(ignored);
}

// ---- Child ----

struct Child::State {
  pid_t pid = -1;
  std::shared_ptr<asio::posix::stream_descriptor> pidfd;
  std::shared_ptr<Pipe> in, out, err;
  std::optional<ExitStatus> status;
  bool kill_on_drop = true;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child gone(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_ || state_->status) return;
  if (state_->kill_on_drop) ::kill(state_->pid, SIGKILL);
  if (reap_now(state_->pid)) return;
  // Collect the exit in the background so no zombie is left behind.
  auto pidfd = state_->pidfd;
  pid_t pid = state_->pid;
  pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                    [pidfd, pid](error_code) { reap_now(pid); });
}

pid_t Child::pid() const { return state_->pid; }
std::shared_ptr<Pipe> Child::stdin_pipe() const { return state_->in; }
std::shared_ptr<Pipe> Child::stdout_pipe() const { return state_->out; }
std::shared_ptr<Pipe> Child::stderr_pipe() const { return state_->err; }

std::optional<ExitStatus> Child::try_wait() {
  if (!state_->status) state_->status = reap_now(state_->pid);
  return state_->status;
}

Awaitable<Result<ExitStatus>> Child::wait() {
  for (;;) {
    if (auto st = try_wait()) co_return *st;
    // The pidfd turns readable when the child ends; the exit is then collected at once.
    error_code ec;
    co_await state_->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(kUse, ec));
    if (ec == asio::error::operation_aborted) detail::throw_aborted();
    if (ec) co_return fail(ec.message());
  }
}

bool Child::kill(int signal) {
  if (state_->status) return true;
  return ::kill(state_->pid, signal) == 0;
}

Result<Child> Child::spawn(const Executor& ex, Command cmd) {
  auto cannot = [&](std::string why) { return fail("cannot start " + cmd.program + ": " + why); };

  // Our ends of the pipes, and the child's.
  Fd parent_end[3], child_end[3];
  // An output file takes the place of both output streams (opened in the child, below).
  const bool to_file = cmd.output_file.has_value();
  if (to_file && (cmd.stdout_ == Stdio::pipe || cmd.stderr_ == Stdio::pipe))
    return cannot("an output file leaves no output to pipe");
  const Stdio modes[3] = {cmd.stdin_, to_file ? Stdio::inherit : cmd.stdout_,
                          to_file ? Stdio::inherit : cmd.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::pipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return cannot(errno_text(errno));
    Fd r(p[0]), w(p[1]);
    parent_end[i] = i == 0 ? std::move(w) : std::move(r);
    child_end[i] = i == 0 ? std::move(r) : std::move(w);
  }
  if (modes[0] == Stdio::pipe) ignore_sigpipe_once();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe)
      posix_spawn_file_actions_adddup2(&actions, child_end[i].fd, i);
    else if (modes[i] == Stdio::null)
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (cmd.output_file) {
    posix_spawn_file_actions_addopen(&actions, 1, cmd.output_file->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
  // Nothing of ours leaks into the child, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env = build_env(cmd);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A bare name is looked up in the PATH of the new environment, as a shell would.
  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    std::string search = "/usr/local/bin:/usr/bin:/bin";
    for (auto& e : env)
      if (e.starts_with("PATH=")) search = e.substr(5);
    std::string found;
    std::size_t start = 0;
    while (start <= search.size()) {
      auto end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      std::string dir = search.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + cmd.program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      start = end + 1;
    }
    if (found.empty()) return cannot("not found in PATH");
    path = found;
  }

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (err != 0) return cannot(errno_text(err));

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->kill_on_drop = cmd.kill_on_drop;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return cannot("pidfd_open: " + errno_text(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  state->pidfd = std::make_shared<asio::posix::stream_descriptor>(ex, pidfd);
  for (int i = 0; i < 3; ++i) child_end[i].reset();
  if (parent_end[0].fd >= 0) state->in = std::make_shared<Pipe>(ex, parent_end[0].release());
  if (parent_end[1].fd >= 0) state->out = std::make_shared<Pipe>(ex, parent_end[1].release());
  if (parent_end[2].fd >= 0) state->err = std::make_shared<Pipe>(ex, parent_end[2].release());
  return Child(std::move(state));
}

Awaitable<Result<Output>> run_to_end(Command cmd, std::size_t limit) {
  cmd.stdout_ = Stdio::pipe;
  cmd.stderr_ = Stdio::pipe;
  auto ex = co_await asio::this_coro::executor;
  auto child = Child::spawn(ex, std::move(cmd));
  if (!child) co_return fail(child.error());
  if (auto in = child->stdin_pipe()) in->close();
  // stderr is read by a task of its own, so a child filling one pipe never stalls the other.
  auto err_task =
      spawn(ex, [](std::shared_ptr<Pipe> p, std::size_t lim) -> Awaitable<Result<std::string>> {
        co_return co_await p->read_to_end(lim);
      }(child->stderr_pipe(), limit));
  auto out = co_await child->stdout_pipe()->read_to_end(limit);
  if (!out) co_return fail(out.error());
  auto err = co_await err_task.join();
  if (!err) co_return fail(err.error());
  if (!*err) co_return fail(err->error());
  auto status = co_await child->wait();
  if (!status) co_return fail(status.error());
  co_return Output{*status, std::move(*out), std::move(**err)};
}

}  // namespace base
