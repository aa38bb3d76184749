// Private files get mode 0600 and private folders 0700.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace corvane_bridge::private_access {

// Sets 0700 on a folder or 0600 on a file. A symbolic link is refused rather than followed, so
// a link planted in a private folder cannot widen (or narrow) the rights of another file.
// Failure: "无法限制身份文件权限" with the system's error as its cause.
base::Result<> restrict(const std::filesystem::path& path, bool folder);

}  // namespace corvane_bridge::private_access
