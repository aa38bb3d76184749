#include "macos/system_programs.hpp"

#include <mutex>
#include <utility>

namespace macos::system_programs {

namespace {

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

Table& current() {
  static Table table = table_for(build_tree_folder());
  return table;
}

}  // namespace

Table table_for(std::string_view stand_in_folder) {
  const std::string folder(stand_in_folder);
  return Table{
      {std::string(kPs), folder + "/ps"},
      {std::string(kLsof), folder + "/lsof"},
      {std::string(kKill), "/bin/kill"},
      {std::string(kId), "/usr/bin/id"},
      {std::string(kOpen), folder + "/open"},
      {std::string(kPlutil), folder + "/plutil"},
      {std::string(kCodesign), folder + "/codesign"},
      {std::string(kOsascript), folder + "/osascript"},
  };
}

std::string_view build_tree_folder() { return CORVANE_MACOS_PROGRAMS_DIR; }

void set(Table table) {
  std::lock_guard lock(table_mutex());
  current() = std::move(table);
}

std::string resolve(std::string_view macos_path) {
  std::lock_guard lock(table_mutex());
  const Table& table = current();
  auto it = table.find(macos_path);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace macos::system_programs
