// Stand-in for macOS ps: runs the real ps in the C locale with the same options and exit status.
// Where the output format ends with "comm=", the comm column becomes what
// macOS prints there: the executable's path (/proc/PID/exe; the short name when that cannot be
// read), with " Helper" added for Chromium's helper processes (see proc.hpp), which are separate
// helper executables on macOS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proc.hpp"

extern char** environ;

namespace {

constexpr const char* kRealPs = "/usr/bin/ps";

// Executables by pid, each read once per run: a parent is asked for by each of its children.
class Executables {
 public:
  const std::filesystem::path& of(long pid) {
    auto [it, added] = known_.try_emplace(pid);
    if (added) it->second = macos::proc::executable_of(std::to_string(pid));
    return it->second;
  }

 private:
  std::unordered_map<long, std::filesystem::path> known_;
};

std::string command_of(const std::string& pid, Executables& executables) {
  long number = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), number);
  const std::filesystem::path& exe = executables.of(number);
  std::string command = exe.string();
  if (command.empty()) {
    command = macos::proc::read_file("/proc/" + pid + "/comm");
    while (!command.empty() && command.back() == '\n') command.pop_back();
    if (command.empty()) command = "?";
  }
  if (macos::proc::is_helper(pid, exe, [&](long parent) { return executables.of(parent); }))
    command += " Helper";
  return command;
}

// A query of one pid ("-p PID -o FORMAT", with "-w" or "-ww" at most besides) goes to the real ps
// as "-q PID": the same selection and output, but only that process is read (for "-p" the real
// ps reads every process). Anything else is passed on as it is.
void quick_selection(std::vector<std::string>& args) {
  std::size_t selection = 0;
  bool format = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-w" || args[i] == "-ww") continue;
    if (i + 1 == args.size()) return;
    if (args[i] == "-o" && !format) {
      format = true;
    } else if (args[i] == "-p" && selection == 0) {
      const std::string& list = args[i + 1];
      long pid = 0;
      auto [end, ec] = std::from_chars(list.data(), list.data() + list.size(), pid);
      if (ec != std::errc() || end != list.data() + list.size() || pid <= 0) return;
      selection = i;
    } else {
      return;
    }
    ++i;
  }
  if (selection != 0 && format) args[selection] = "-q";
}

// Index of the argument holding the -o format, or 0.
int format_index(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.back() == 'o') return i + 1;
  }
  return 0;
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("LC_ALL", "C", 1);
  std::vector<std::string> args(argv, argv + argc);
  args[0] = kRealPs;
  quick_selection(args);
  const int fi = format_index(argc, argv);
  const bool rewrite = fi > 0 && args[fi].ends_with(",comm=");
  // The pid is needed to find the executable; when the caller did not ask for it, it is asked
  // for here and left out of what is printed.
  const bool added_pid = rewrite && !args[fi].starts_with("pid=,");
  if (added_pid) args[fi] = "pid=," + args[fi];
  if (!rewrite) {
    std::vector<char*> exec_args;
    for (std::string& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    ::execv(kRealPs, exec_args.data());
    std::perror(kRealPs);
    return 127;
  }
  args[fi].resize(args[fi].size() - std::string_view(",comm=").size());

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> spawn_args;
  for (std::string& a : args) spawn_args.push_back(a.data());
  spawn_args.push_back(nullptr);
  pid_t child = 0;
  const int err = ::posix_spawn(&child, kRealPs, &actions, nullptr, spawn_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    std::fprintf(stderr, "%s: %s\n", kRealPs, std::strerror(err));
    return 1;
  }
  std::string listing;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      listing.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  std::string result;
  Executables executables;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::size_t pid_end = line.find(' ', first);
    const std::string pid = line.substr(first, pid_end - first);
    std::string shown = line;
    if (added_pid) {
      const std::size_t rest = line.find_first_not_of(' ', pid_end);
      shown = rest == std::string::npos ? std::string() : line.substr(rest);
    }
    result += shown + ' ' + command_of(pid, executables) + '\n';
  }
  std::fwrite(result.data(), 1, result.size(), stdout);
  std::fflush(stdout);
  return exit_status(status);
}
