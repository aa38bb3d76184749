// What the kernel tells about one process (proc_pidinfo with PROC_PIDTBSDINFO, proc_pidpath,
// geteuid). The Linux implementation reads /proc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace macos {

// The parts of the BSD process record that are read.
struct BsdInfo {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;  // effective user id
  std::int64_t start_seconds = 0;
  std::int32_t start_microseconds = 0;
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // None when the full record cannot be had (no such process, no access).
  virtual std::optional<BsdInfo> bsd_info(std::int32_t pid) = 0;
  // The executable's path as the kernel keeps it; none when it cannot be read.
  virtual std::optional<std::string> executable_path(std::int32_t pid) = 0;
  virtual std::uint32_t effective_uid() = 0;
};

// /proc: the start time from the boot time and the process's start tick, the effective uid from
// its status, the executable from its exe link.
std::shared_ptr<ProcessInfo> proc_process_info();

}  // namespace macos
