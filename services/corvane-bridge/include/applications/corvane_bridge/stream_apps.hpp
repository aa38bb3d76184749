// The applications a viewer can open in stream mode: the records, the scan of the application
// folders, the checks every list passes, the catalogue one session caches, and launching.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace corvane_bridge::applications {
struct Spec;
}

namespace corvane_bridge::stream_apps {

enum class Kind { Exe, Shortcut, Store, Bundle };
std::string_view name(Kind kind);

inline constexpr std::string_view kNoHome = "缺少用户主目录。";
inline constexpr std::string_view kGone = "应用已不存在，请刷新应用列表。";
inline constexpr std::size_t kMaxScanned = 10'000;
inline constexpr std::size_t kMaxListed = 2'000;

struct Application {
  std::string id;
  std::string title;
  std::string path;
  std::vector<std::string> windowIds;
  std::string match;
  std::optional<std::string> icon;
  std::optional<std::string> executable;
  std::optional<std::string> bundle_id;
  Kind kind = Kind::Bundle;

  // The full record: "id", "title", "icon" (when present), "path", "kind", "windowIds",
  // "executable", "bundle_id", "match".
  base::json::Value to_json() const;
  // What viewers see: {"dom": false, "id", "pinned", "title"}, in that order.
  base::json::Value to_public() const;
  bool pinned() const;
  bool matches_store_window(std::string_view app_user_model_id) const;
};

// Lower-cased (full Unicode), every trailing ".exe" removed.
std::string normalized_name(std::string_view name);

// The bundle at `bundle` from its Info.plist as JSON; none for a background-only bundle, one
// without an executable, or an Info that cannot be read.
std::optional<Application> mac_application(const std::filesystem::path& bundle,
                                           std::string_view info_json);
// The bundles under /System/Applications, /Applications and ~/Applications, up to two folder
// levels below each, the user's own folder first; not yet normalised.
base::Awaitable<base::Result<std::vector<Application>>> mac_apps();
// Checks every entry, gives ids, drops repeated names, cuts titles, sorts by title.
base::Result<std::vector<Application>> normalize(std::vector<Application> list);

// The cached list (none until the first listing) and whether icons were tried for it.
struct Catalog {
  std::optional<std::vector<Application>> applications;
  bool icons_loaded = false;

  // Takes `list` when it has the cached list's ids in the same order (and sets icons_loaded);
  // otherwise leaves everything as it is.
  void cache_icons(std::vector<Application> list);
};

// One per session, shared by its discovery tasks and workers.
struct SharedCatalog {
  base::AsyncMutex mutex;
  Catalog catalog;

  // A copy of the entry with this id, listing the applications first when nothing is cached.
  base::Awaitable<base::Result<Application>> find(std::string id);
};

// Both paths resolve to the same canonical path.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The supported row this entry also is: by bundle id, Store family or executable path (the
// installation itself is verified when the application opens).
base::Awaitable<std::optional<applications::Spec>> dom_spec(Application application,
                                                            std::vector<applications::Spec> rows);

// The script powershell.exe runs to start a shortcut or a Store application.
inline constexpr std::string_view kWindowsLaunchScript =
    "$ErrorActionPreference='Stop';$app=[Console]::In.ReadToEnd()|ConvertFrom-Json;"
    "if($app.kind -eq 'store'){Start-Process -FilePath explorer.exe -ArgumentList "
    "('shell:AppsFolder\\'+$app.path)}else{Start-Process -FilePath $app.path}";
inline constexpr std::string_view kPowershell = "powershell.exe";
std::vector<std::string> powershell_args();

// Starts the application: a bundle through "open -a", an executable directly, a shortcut or Store
// application through powershell.exe.
base::Awaitable<base::Result<>> launch(Application application);

}  // namespace corvane_bridge::stream_apps
