// The marker a cloud computer leaves once the service has enrolled it.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::cloud {

// Writes {"id":…,"pid":…} to "cloud-ready.json" in `folder`, replacing an earlier file, and
// restricts it to mode 0600.
base::Result<> registered(const std::filesystem::path& folder, const base::Uuid& id);

}  // namespace corvane_bridge::cloud
