// What the ps, open and lsof stand-ins read of a Linux process in /proc.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace macos::proc {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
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
inline bool is_helper(const std::string& pid) {
  const std::string cmdline = read_file("/proc/" + pid + "/cmdline");
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find_first_of(std::string_view("\0 ", 2), start);
    if (end == std::string::npos) end = cmdline.size();
    if (std::string_view(cmdline).substr(start, end - start).starts_with("--type=")) return true;
    start = end + 1;
  }
  const long parent = stat_of(pid).ppid;
  if (parent <= 0) return false;
  const auto exe = executable_of(pid);
  return !exe.empty() && exe == executable_of(std::to_string(parent));
}

}  // namespace macos::proc
