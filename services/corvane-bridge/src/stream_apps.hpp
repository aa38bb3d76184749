// The applications a viewer can open in stream mode, as one session caches them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"

namespace corvane_bridge::stream_apps {

enum class Kind { Exe, Shortcut, Store, Bundle };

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
};

// The cached list (none until the first listing) and whether icons were tried for it.
struct Catalog {
  std::optional<std::vector<Application>> applications;
  bool icons_loaded = false;
};

// One per session, shared by its discovery tasks and workers.
struct SharedCatalog {
  base::AsyncMutex mutex;
  Catalog catalog;
};

}  // namespace corvane_bridge::stream_apps
