// Stand-in for macOS ps. The listings the bridge asks for, headerless columns out of pid, ppid,
// uid, sess, lstart, comm and args for every process (-ax) or for the pids of -p, are read from
// /proc here and printed as the real ps prints them in the C locale: the real ps scans all of
// /proc and loads a dozen libraries for each run, the largest part of an inspection's time.
// Where comm follows another column it becomes what macOS prints there: the executable's path
// (/proc/PID/exe; the short name when that cannot be read), with " Helper" added for Chromium's
// helper processes (see proc.hpp), which are separate helper executables on macOS.
// Any other request runs the real ps in the C locale with the same options and exit status.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc.hpp"

namespace {

constexpr const char* kRealPs = "/usr/bin/ps";

enum class Column { pid, ppid, uid, sess, lstart, comm, args };

struct Request {
  bool all = false;
  std::optional<std::vector<long>> pids;
  std::vector<Column> columns;
};

std::optional<std::vector<Column>> read_format(std::string_view format) {
  std::vector<Column> out;
  while (!format.empty()) {
    const std::size_t comma = format.find(',');
    const std::string_view field = format.substr(0, comma);
    format = comma == std::string_view::npos ? std::string_view() : format.substr(comma + 1);
    if (comma != std::string_view::npos && format.empty()) return std::nullopt;
    if (field == "pid=") {
      out.push_back(Column::pid);
    } else if (field == "ppid=") {
      out.push_back(Column::ppid);
    } else if (field == "uid=") {
      out.push_back(Column::uid);
    } else if (field == "sess=") {
      out.push_back(Column::sess);
    } else if (field == "lstart=") {
      out.push_back(Column::lstart);
    } else if (field == "comm=" && !out.empty() && format.empty()) {
      out.push_back(Column::comm);  // the macOS form: only where it ends a longer format
    } else if (field == "args=" && format.empty()) {
      out.push_back(Column::args);
    } else {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A -p list: decimal pids separated by commas or blanks.
std::optional<std::vector<long>> read_pids(std::string_view list) {
  std::vector<long> out;
  std::size_t i = 0;
  while (i < list.size()) {
    if (list[i] == ',' || list[i] == ' ' || list[i] == '\t') {
      ++i;
      continue;
    }
    long pid = 0;
    auto [p, ec] = std::from_chars(list.data() + i, list.data() + list.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    i = static_cast<std::size_t>(p - list.data());
    if (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') return std::nullopt;
    out.push_back(pid);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The requests answered here; nullopt sends the rest to the real ps.
std::optional<Request> read_request(int argc, char** argv) {
  Request r;
  bool a = false, x = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'w') continue;  // nothing is cut here
      if (c == 'a') {
        a = true;
      } else if (c == 'x') {
        x = true;
      } else if ((c == 'o' || c == 'p') && k + 1 == arg.size() && i + 1 < argc) {
        const std::string_view value = argv[++i];
        if (c == 'o') {
          if (!r.columns.empty()) return std::nullopt;
          auto columns = read_format(value);
          if (!columns) return std::nullopt;
          r.columns = std::move(*columns);
        } else {
          if (r.pids) return std::nullopt;
          r.pids = read_pids(value);
          if (!r.pids) return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
  }
  r.all = a && x;
  // "-a" or "-x" alone select by terminal, and -p with -ax is a union: the real ps does those.
  if (a != x || (r.all == r.pids.has_value()) || r.columns.empty()) return std::nullopt;
  return r;
}

std::optional<long long> boot_time() {
  const std::string stat = macos::proc::read_file("/proc/stat");
  const auto at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long value = 0;
  if (std::sscanf(stat.c_str() + at + 7, "%lld", &value) != 1) return std::nullopt;
  return value;
}

// The effective uid, from the Uid line of /proc/PID/status.
std::optional<long> effective_uid(const std::string& pid) {
  const std::string status = macos::proc::read_file("/proc/" + pid + "/status");
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  long real = 0, effective = 0;
  if (std::sscanf(status.c_str() + at + 5, "%ld %ld", &real, &effective) != 2) return std::nullopt;
  return effective;
}

// As the real ps shows text in the C locale: control characters as '.', other bytes outside
// ASCII as '?'.
std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      c = '.';
    } else if (u >= 0x80) {
      c = '?';
    }
  }
  return out;
}

// The args column: the command line with its words joined by spaces (a line feed also becomes a
// space), or the bracketed name when the process has none (kernel threads, zombies).
std::string args_of(const std::string& pid, const macos::proc::Stat& stat) {
  std::string line = macos::proc::read_file("/proc/" + pid + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  if (line.empty()) return "[" + shown(stat.name) + "]" + (stat.state == 'Z' ? " <defunct>" : "");
  for (char& c : line)
    if (c == '\0' || c == '\n') c = ' ';
  return shown(line);
}

std::string command_of(const std::string& pid, const macos::proc::Stat& stat) {
  const auto exe = macos::proc::executable_of(pid);
  std::string command = exe.string();
  if (command.empty()) command = stat.name.empty() ? "?" : stat.name;
  if (macos::proc::is_helper(macos::proc::read_file("/proc/" + pid + "/cmdline"), stat.ppid, exe))
    command += " Helper";
  return command;
}

std::string number(long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%5lld", value);
  return buffer;
}

// One row, or nullopt for a process that is gone (or was never there).
std::optional<std::string> row(long pid_number, const std::vector<Column>& columns, long long boot,
                               long hz) {
  const std::string pid = std::to_string(pid_number);
  const macos::proc::Stat stat = macos::proc::stat_of(pid);
  if (stat.ppid < 0) return std::nullopt;
  std::string line;
  for (Column column : columns) {
    if (!line.empty()) line += ' ';
    switch (column) {
      case Column::pid:
        line += number(pid_number);
        break;
      case Column::ppid:
        line += number(stat.ppid);
        break;
      case Column::uid: {
        const auto uid = effective_uid(pid);
        if (!uid) return std::nullopt;
        line += number(*uid);
        break;
      }
      case Column::sess:
        line += number(stat.session);
        break;
      case Column::lstart: {
        const auto started =
            static_cast<std::time_t>(boot + static_cast<long long>(stat.start_ticks / hz));
        std::tm local{};
        char text[64];
        if (::localtime_r(&started, &local) == nullptr ||
            std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0)
          return std::nullopt;
        line += text;
        break;
      }
      case Column::comm:
        line += command_of(pid, stat);
        break;
      case Column::args:
        line += args_of(pid, stat);
        break;
    }
  }
  return line;
}

int list(const Request& r) {
  const auto boot = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) {
    std::fputs("ps: cannot read the boot time\n", stderr);
    return 1;
  }
  std::vector<long> pids = r.all ? macos::proc::numbered_entries("/proc") : *r.pids;
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::string out;
  bool any = false;
  for (long pid : pids) {
    auto line = row(pid, r.columns, *boot, hz);
    if (!line) continue;
    out += *line;
    out += '\n';
    any = true;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0) return 1;
  // Like the real ps: 1 when none of the pids asked for exists.
  return any || r.all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("LC_ALL", "C", 1);
  ::tzset();
  if (auto request = read_request(argc, argv)) return list(*request);
  std::vector<char*> args(argv, argv + argc);
  args[0] = const_cast<char*>(kRealPs);
  args.push_back(nullptr);
  ::execv(kRealPs, args.data());
  std::perror(kRealPs);
  return 127;
}
