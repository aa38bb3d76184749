// The Accessibility permission as the host agent reports it, and the panel's three commands
// about it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "runtime.hpp"
#include "webview/shell.hpp"

namespace corvane_bridge_desktop::permissions {

struct AccessibilityStatus {
  bool accessibility = false;
};

// Strict: exactly the key "accessibility" with a boolean, or [boolean].
base::Result<AccessibilityStatus> read_status(std::string_view text);

// The host agent beside this program: <folder>/CorvaneHost inside a bundle's MacOS folder,
// else <folder>/quenby/CorvaneHost.
std::filesystem::path bundled_binary();

// Runs the host agent once with "--accessibility-status" (or "--request-accessibility" when
// prompting) and reads its answer within `limit`; the agent is killed if it runs longer.
base::Awaitable<base::Result<AccessibilityStatus>> query(std::filesystem::path program, bool prompt,
                                                         std::chrono::milliseconds limit);

base::Awaitable<base::Result<nlohmann::ordered_json>> accessibility_status(
    runtime::Desktop& desktop);
base::Awaitable<base::Result<void>> request_accessibility(webview::Shell& shell,
                                                          runtime::Desktop& desktop);
base::Result<void> reveal_accessibility_app(webview::Shell& shell);

}  // namespace corvane_bridge_desktop::permissions
