// Child processes: an argument vector (no shell), environment edits, a working folder, optional
// pipes to the child's standard streams, and an exit that is awaited without blocking a thread.
//
// The child starts with every descriptor above 2 closed, the default signal dispositions and an
// empty signal mask. Dropping a Child whose exit has not been collected kills it (SIGKILL) and
// reaps it in the background, unless kill_on_drop is off.
//
// Usage:
//   base::Command cmd{.program = "ps", .args = {"-o", "pid=", "-p", "1"}};
//   cmd.stdout_ = base::Stdio::pipe;
//   auto out = co_await base::run_to_end(std::move(cmd), 1 << 20);   // status, stdout, stderr
//
//   BASE_CO_TRY(auto child, base::Child::spawn(ex, std::move(cmd)));
//   co_await child.stdin_pipe()->write_all("input");
//   child.stdin_pipe()->close();
//   BASE_CO_TRY(base::ExitStatus st, co_await child.wait());
#pragma once

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace base {

enum class Stdio { inherit, null, pipe };

struct Command {
  std::string program = {};            // a path, or a name looked up in PATH
  std::vector<std::string> args = {};  // after the program name
  // Set (a value) or removed (nullopt) on top of the inherited environment (an empty one when
  // clear_env is on).
  std::map<std::string, std::optional<std::string>> env = {};
  bool clear_env = false;
  std::optional<std::string> cwd = std::nullopt;
  Stdio stdin_ = Stdio::null;
  Stdio stdout_ = Stdio::inherit;
  Stdio stderr_ = Stdio::inherit;
  bool new_session = false;  // setsid(): the child leads a session and process group of its own
  bool kill_on_drop = true;
  // When set, standard output and standard error both append to this file (made 0600 when
  // missing) instead of what stdout_ and stderr_ say, neither of which may then be a pipe; a file
  // that cannot be opened fails the start.
  std::optional<std::string> output_file = std::nullopt;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  // "exit status 3" or "killed by signal 9".
  std::string describe() const;
};

// One end of a pipe to the child.
class Pipe {
 public:
  Pipe(const Executor& ex, int fd);

  // Some bytes into `buf`; 0 at end of stream.
  Awaitable<Result<std::size_t>> read_some(char* buf, std::size_t size);
  // Everything until end of stream; fails with "output exceeds N bytes" past `limit`.
  Awaitable<Result<std::string>> read_to_end(std::size_t limit);
  Awaitable<Result<void>> write_all(std::string_view data);
  // Closes this end (the child then sees end of stream on its stdin).
  void close();
  bool is_open() const { return fd_.is_open(); }

 private:
  asio::posix::stream_descriptor fd_;
};

class Child {
 public:
  // Starts the program; fails with "cannot start <program>: <reason>" when it cannot run.
  static Result<Child> spawn(const Executor& ex, Command cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Null unless the matching Stdio was `pipe`. Shared, so a task reading one stream can keep it.
  std::shared_ptr<Pipe> stdin_pipe() const;
  std::shared_ptr<Pipe> stdout_pipe() const;
  std::shared_ptr<Pipe> stderr_pipe() const;

  // The exit, once the child has ended; the status is collected once and kept.
  Awaitable<Result<ExitStatus>> wait();
  // The exit if the child has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // Sends a signal (nothing once the exit has been collected). False when it could not be sent:
  // waiting for the exit may then never end.
  bool kill(int signal);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Output {
  ExitStatus status;
  std::string stdout_;
  std::string stderr_;
};

// Runs `cmd` to its end with stdout and stderr piped (each read up to `limit` bytes) and stdin
// from /dev/null unless it asks for a pipe, which is then closed at once.
Awaitable<Result<Output>> run_to_end(Command cmd, std::size_t limit);

}  // namespace base
