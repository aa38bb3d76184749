// The freedesktop pieces of the shell that need no display: the per-user folders, the login item
// as an XDG autostart entry, and the single-instance socket.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace webview::desktop_files {

// $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::filesystem::path> config_home();
// config_home()/<app id>.
base::Result<std::filesystem::path> config_dir(std::string_view app_id);

// ---- login item: config_home()/autostart/<app id>.desktop
std::filesystem::path autostart_file(const std::filesystem::path& config_home,
                                     std::string_view app_id);
// One argument of an Exec= line, quoted by the Desktop Entry rules (and escaped as a string value).
std::string exec_argument(std::string_view argument);
// A text as a string value of a desktop entry (backslash, line ends and tabs escaped).
std::string string_value(std::string_view text);

// What the login item's entry says about the program.
struct Entry {
  std::string name = {};
  std::filesystem::path program = {};
  std::vector<std::string> arguments = {};
  std::optional<std::filesystem::path> icon = {};  // a picture file
  std::string comment = {};                        // the package's description; may be empty
  std::string wm_class = {};                       // the class of the program's windows
  std::string package = {};
  std::string version = {};
};
// The entry: Type=Application, Name, Comment and Icon when there are ones, Exec= the program then
// the arguments, StartupWMClass, and the package's name and version under X-Corvane- keys.
std::string autostart_entry(const Entry& entry);
base::Result<void> enable_autostart(const std::filesystem::path& file, std::string_view entry);
base::Result<void> disable_autostart(const std::filesystem::path& file);
// Our file exists and is not marked Hidden=true.
base::Result<bool> autostart_enabled(const std::filesystem::path& file);

// ---- per-instance folders: <parent>/<app id>-<pid>
// Removes the folders of that form in `parent`, other than `keep`, whose process is gone: a
// killed instance cannot remove its own, and the next one cleans up after it.
void remove_stale_instance_folders(const std::filesystem::path& parent, std::string_view app_id,
                                   const std::filesystem::path& keep);

// ---- single instance
// $XDG_RUNTIME_DIR/<app id>.instance, else a 0700 folder of ours in the temp folder.
base::Result<std::filesystem::path> instance_socket_path(std::string_view app_id);

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// The first instance's listening socket (a Unix stream socket, non-blocking). A stale socket file
// left by a killed instance is replaced.
class InstanceSocket {
 public:
  // Null when another instance listens there: `launch` was handed to it.
  static base::Result<std::optional<InstanceSocket>> claim(const std::filesystem::path& path,
                                                           const SecondLaunch& launch);
  InstanceSocket(InstanceSocket&& other) noexcept;
  InstanceSocket& operator=(InstanceSocket&& other) noexcept;
  ~InstanceSocket();

  int fd() const { return fd_; }
  // One waiting second launch, if a readable one is there (never blocks for long).
  std::optional<SecondLaunch> accept();

 private:
  InstanceSocket(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace webview::desktop_files
