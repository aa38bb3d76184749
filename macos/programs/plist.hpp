// XML property lists as the macOS stand-ins read them: dict, array, string, integer, real, true
// and false. <data> and <date> have no JSON form and fail, as `plutil -convert json` does.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.hpp"

namespace macos::plist {

base::Result<nlohmann::ordered_json> parse_xml(std::string_view xml);
base::Result<nlohmann::ordered_json> read_file(const std::filesystem::path& path);

}  // namespace macos::plist
