// What the ps, lsof and open stand-ins read of a Linux process in /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The entries of a folder whose names are decimal numbers (pids, descriptors), in order.
inline std::vector<long> numbered_entries(const std::string& folder) {
  std::vector<long> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    long n = 0;
    const std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec == std::errc() && p == name.data() + name.size()) out.push_back(n);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// Fields of /proc/PID/stat: the command name (between the parentheses), the state letter, the
// parent pid and session id (-1 each when unreadable) and the start time in clock ticks after boot.
struct Stat {
  char state = 0;
  long ppid = -1;
  long session = -1;
  unsigned long long start_ticks = 0;
  std::string name;
};

inline Stat stat_of(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  // The name may hold spaces and parentheses: the fields start after the last ')'.
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  long ppid = 0, pgrp = 0, sess = 0;
  char state = 0;
  unsigned long long start = 0;
  // Fields 3-6, then 16 fields up to starttime (field 22).
  if (std::sscanf(
          stat.c_str() + close + 1,
          " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &state, &ppid, &pgrp, &sess, &start) != 5)
    return {};
  return {state, ppid, sess, start, stat.substr(open + 1, close - open - 1)};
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
// `cmdline`, `parent` and `exe`: what /proc says of the process.
inline bool is_helper(std::string_view cmdline, long parent, const std::filesystem::path& exe) {
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find_first_of(std::string_view("\0 ", 2), start);
    if (end == std::string_view::npos) end = cmdline.size();
    if (cmdline.substr(start, end - start).starts_with("--type=")) return true;
    start = end + 1;
  }
  if (parent <= 0) return false;
  return !exe.empty() && exe == executable_of(std::to_string(parent));
}

inline bool is_helper(const std::string& pid) {
  return is_helper(read_file("/proc/" + pid + "/cmdline"), stat_of(pid).ppid, executable_of(pid));
}

}  // namespace macos::proc
