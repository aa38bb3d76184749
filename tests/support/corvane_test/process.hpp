// Child processes of tests: peers, programs under test, X servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane_test {

struct ProcessOptions {
  // Environment edits: a variable set to a value, or removed when the value is empty.
  std::map<std::string, std::string> env;
  // Where standard error goes (and standard output when it is not piped); empty: the test's own.
  std::string log_path;
  bool pipe_stdin = false;  // otherwise it reads /dev/null
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Descriptors the child keeps besides 0, 1 and 2 (every other one is closed there).
  std::vector<int> keep_fds;
};

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed or out of time
  std::string out;
  std::string err;
};

// A child in a process group of its own. It dies with the test (SIGKILL when the test process
// ends); dropping it closes its input, gives it a moment to end, then stops the group (SIGTERM,
// then SIGKILL).
class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions options = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  // False when it could not be started (pipes or fork failed; a missing program exits 127).
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end: the exit status (128 + signal when killed), or -1 on time-out.
  int wait(std::chrono::milliseconds limit);
  // SIGTERM to the group, SIGKILL after `grace`; waits for the end.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Kills the group at once, as a crash or a lost network would.
  void kill_now();

  bool write(const std::string& data);
  bool write_line(const std::string& line) { return write(line + "\n"); }
  void close_stdin();
  // The next line of standard output without its line break; none when the time runs out or the
  // output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next JSON line that `pred` accepts (lines before it are dropped); none when none comes
  // within `limit`.
  std::optional<nlohmann::json> wait_json(
      const std::function<bool(const nlohmann::json&)>& pred,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next JSON line whose `key` holds `value`; null when none comes within `limit`.
  nlohmann::json wait_for(const std::string& key, const std::string& value,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Everything written on standard output so far that was not read as lines (waits for nothing).
  std::string output();

 private:
  friend ProcessResult run_process(const std::vector<std::string>&,
                                   const std::map<std::string, std::string>&,
                                   std::chrono::milliseconds);
  void reap(int status);
  // Reads standard output into the buffer; false once it has ended.
  bool fill(int timeout_ms);
  // Reads what standard output and error have within `limit`; false once both have ended.
  bool drain(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
  std::string err_buffer_;
};

// A peer spoken to in lines over its standard input and output; its standard error goes to a log.
class LineProcess : public Process {
 public:
  LineProcess(std::vector<std::string> argv, std::string log_path)
      : Process(std::move(argv),
                {.log_path = std::move(log_path), .pipe_stdin = true, .pipe_stdout = true}) {}
};

// Runs a program to its end with no input (killed after `limit`), collecting both outputs.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls `pred` every `every` until it holds or `limit` passes; the last answer.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(50));

}  // namespace corvane_test
