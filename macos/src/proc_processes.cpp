#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "macos/processes.hpp"

namespace macos {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::int64_t> boot_time() {
  auto stat = read_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

class ProcProcessInfo final : public ProcessInfo {
 public:
  std::optional<BsdInfo> bsd_info(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    auto stat = read_file(base + "/stat");
    auto status = read_file(base + "/status");
    auto booted = boot_time();
    if (!stat || !status || !booted) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    // Field 22 (starttime) is the 20th after the command name.
    if (words.size() < 20) return std::nullopt;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    std::uint64_t ticks = 0;
    try {
      ticks = std::stoull(words[19]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    std::optional<std::uint32_t> uid;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      std::uint32_t real = 0, effective = 0;
      if (ids >> real >> effective) uid = effective;
    }
    if (!uid) return std::nullopt;
    BsdInfo info;
    info.pid = pid;
    info.uid = *uid;
    info.start_seconds =
        *booted + static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(hz));
    info.start_microseconds = static_cast<std::int32_t>((ticks % static_cast<std::uint64_t>(hz)) *
                                                        1'000'000 / static_cast<std::uint64_t>(hz));
    return info;
  }

  std::optional<std::string> executable_path(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    std::string buffer(4096, '\0');
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  std::uint32_t effective_uid() override { return ::geteuid(); }
};

}  // namespace

std::shared_ptr<ProcessInfo> proc_process_info() { return std::make_shared<ProcProcessInfo>(); }

}  // namespace macos
