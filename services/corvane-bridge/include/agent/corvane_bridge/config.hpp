// Which server origins the bridge accepts, how it writes them, and where its data folder is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane_bridge::config {

// The origin normalised to "scheme://host[:port]": https anywhere, http only for a local host
// (localhost, 127.0.0.1, [::1]); no user, password, path, query or fragment.
base::Result<std::string> server_origin(std::string_view text);

// $HOME/Library/Application Support/Corvane/bridge.
base::Result<std::filesystem::path> default_directory();

// The service origin built into the program (a build setting, CORVANE_DEFAULT_SERVER_ORIGIN).
std::string_view default_server_origin();

}  // namespace corvane_bridge::config
