// The remote folder picker: the viewer browses this computer's folders and selects some for
// the application's folder pick. Plain synchronous calls on the capture's task; every
// operation returns the viewer messages its caller sends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::directories {

struct Defaults {
  // How long one request may stay open (the page's own pick waits as long).
  std::chrono::milliseconds request_lifetime{std::chrono::seconds(600)};
};

// Texts in UTF-16 code units.
inline constexpr std::size_t kMaxPath = 4096;
inline constexpr std::size_t kMaxName = 1024;
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::size_t kMaxSelection = 32;

inline constexpr std::string_view kTruncated =
    "仅显示前 500 个文件夹，可输入完整路径进入其他目录。";
inline constexpr std::string_view kRootsFailed = "无法读取此电脑的目录。";
inline constexpr std::string_view kBrowseFailed = "无法读取此目录，请检查路径和权限。";
inline constexpr std::string_view kSelectFailed = "无法选择此目录，请检查路径、权限和选择数量。";
inline constexpr std::string_view kNotTaken = "源应用未接收所选目录，请重试。";

// The options of one request: "multiple" required, "defaultPath" a string, null or absent.
struct Options {
  bool multiple = false;
  std::optional<std::string> defaultPath;
  static base::json::ReadResult<Options> read(const base::json::Value& v);
  friend bool operator==(const Options&, const Options&) = default;
};

struct Pending {
  Options options;
  std::chrono::steady_clock::time_point deadline;
  base::json::Value view;
  base::Uuid stream;
  base::Uuid id;
  bool delivering = false;
};

struct Roots {};
struct Browse {
  std::string path;
};
struct Select {
  std::vector<std::string> paths;
};
struct Cancel {};
using Action = std::variant<Roots, Browse, Select, Cancel>;

// The viewer's "directory-picker" command.
struct Command {
  std::string type;
  base::Uuid stream;
  base::Uuid id;
  Action action;
  static base::json::ReadResult<Command> read(const base::json::Value& v);
};

struct Outcome {
  std::vector<base::json::Value> messages;
  // Canonical folders to hand to the waiting pick; empty: the pick ends without a folder.
  std::optional<std::vector<std::string>> selection;
};

// The canonical folder a path text names, when it is an absolute, readable folder.
base::Result<std::filesystem::path> directory_path(std::string_view text);
// A folder's sub-folders (path given) or the computer's roots (none).
base::Result<base::json::Value> view(std::optional<std::string_view> path, bool multiple);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);
// The home folder from HOME.
base::Result<std::string> home();
// The "directory-picker" message of a request with a view, or null when it is over.
base::json::Value message(const Pending& pending, base::json::Value view);

class DirectorySession {
 public:
  explicit DirectorySession(Defaults defaults = {}) : defaults_(defaults) {}

  base::Result<std::vector<base::json::Value>> request(const base::Uuid& stream,
                                                       const Options& options);
  base::Result<Outcome> control(const base::json::Value& command);
  std::vector<base::json::Value> finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                                 bool delivered);
  std::vector<base::json::Value> cancel();

  const std::optional<Pending>& pending() const { return pending_; }

 private:
  Outcome select(Pending& p, const std::vector<std::string>& paths);

  Defaults defaults_;
  std::optional<Pending> pending_;
};

}  // namespace corvane_bridge::directories
