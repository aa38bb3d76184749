// What the ps, open and lsof stand-ins read of a Linux process in /proc.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace macos::proc {

// The whole file, or what could be read of it (empty when it cannot be opened). Plain reads: a
// listing reads a few files of every process.
inline std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

// The parent pid and session id fields of /proc/PID/stat (after the parenthesised command
// name), or -1 each, and the kernel's flags of the process.
struct Stat {
  long ppid = -1;
  long session = -1;
  unsigned long flags = 0;
};

// The flag of a process forked but not yet started on a program of its own (PF_FORKNOEXEC).
inline constexpr unsigned long kForkedNoExec = 0x40;

inline Stat stat_of(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  long ppid = 0, pgrp = 0, sess = 0;
  unsigned long flags = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %*d %*d %lu", &state, &ppid, &pgrp,
                  &sess, &flags) != 5)
    return {};
  return {ppid, sess, flags};
}

// The executable's path, or empty when it cannot be read.
inline std::filesystem::path executable_of(const std::string& pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// On macOS Chromium's zygote, renderer, GPU and utility processes are separate helper
// executables, so they are not the application. Here they run the browser's executable with a
// "--type=" word (a renderer's rewritten command line is one space-separated string). A child
// the browser has forked but that has not started its program yet has neither: it is known by
// its parent running the same executable.
// `exe`: the process's executable as executable_of gives it; `parent_exe` gives its parent's.
template <typename ParentExe>
bool is_helper(const std::string& pid, const std::filesystem::path& exe, ParentExe&& parent_exe) {
  const std::string cmdline = read_file("/proc/" + pid + "/cmdline");
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find_first_of(std::string_view("\0 ", 2), start);
    if (end == std::string::npos) end = cmdline.size();
    if (std::string_view(cmdline).substr(start, end - start).starts_with("--type=")) return true;
    start = end + 1;
  }
  if (exe.empty()) return false;
  const long parent = stat_of(pid).ppid;
  if (parent <= 0) return false;
  return exe == parent_exe(parent);
}

inline bool is_helper(const std::string& pid) {
  return is_helper(pid, executable_of(pid),
                   [](long parent) { return executable_of(std::to_string(parent)); });
}

}  // namespace macos::proc
