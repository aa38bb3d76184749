// Icons of stream applications: which titles have a preset icon, the script that draws a bundle's
// icon at 32 x 32, and the strict checks every icon it returns passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/stream_apps.hpp"

namespace corvane_bridge::application_icons {

inline constexpr std::size_t kScriptOutputLimit = 25'165'824;
inline constexpr std::size_t kPngLimit = 8'192;
inline constexpr std::string_view kDataPrefix = "data:image/png;base64,";

// The JavaScript for Automation program osascript runs: records on standard input, a JSON array
// of {"id", "icon"} on standard output.
extern const std::string_view kScript;

bool has_preset(std::string_view title);
// Attaches the icons of the script's output that pass the checks.
void apply(std::vector<stream_apps::Application>& list, std::string_view output);
// Runs the script for the entries without a preset icon and applies its output. Never fails.
base::Awaitable<void> load(std::vector<stream_apps::Application>& list);

}  // namespace corvane_bridge::application_icons
