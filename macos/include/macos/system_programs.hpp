// The macOS system programs the bridge runs, and where each one lives on this machine. The bridge
// always names a program by its macOS path; `resolve` gives the file that really runs. The table
// is set once at start-up (a program ships its stand-ins beside itself); until then it points at
// the stand-ins of the build tree, which is what the tests use.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace macos::system_programs {

inline constexpr std::string_view kOpen = "/usr/bin/open";
inline constexpr std::string_view kPlutil = "/usr/bin/plutil";
inline constexpr std::string_view kCodesign = "/usr/bin/codesign";
inline constexpr std::string_view kPs = "/bin/ps";
inline constexpr std::string_view kLsof = "/usr/sbin/lsof";
inline constexpr std::string_view kKill = "/bin/kill";
inline constexpr std::string_view kId = "/usr/bin/id";
inline constexpr std::string_view kOsascript = "/usr/bin/osascript";

// macOS path -> program that runs here.
using Table = std::map<std::string, std::string, std::less<>>;

// The eight programs with the stand-ins ("open", "plutil", "codesign", "ps", "lsof", "osascript")
// taken from `stand_in_folder`; kill and id are the system's own. Never Linux's /usr/bin/open
// (xdg-open), which would hand a bundle to the desktop instead of starting it.
Table table_for(std::string_view stand_in_folder);

// The folder of the build tree's stand-ins.
std::string_view build_tree_folder();

// Replaces the table (at start-up, before any program runs).
void set(Table table);
// The program to run for a macOS path; a path the table does not know is refused with an empty
// result, so nothing outside the table ever runs by accident.
std::string resolve(std::string_view macos_path);

}  // namespace macos::system_programs
