// The program's entry pieces: the application context, the setup step with its handlers, the
// panel's placement and showing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/runtime.hpp"
#include "runtime.hpp"
#include "webview/shell.hpp"

namespace corvane_bridge_desktop {

// Sizes and moves the panel next to the anchor (physical pixels), inside the work area of the
// monitor holding the anchor; nothing when no monitor holds it.
void position_panel(webview::Shell& shell, webview::Window& window, double x, double y);
// Shows and focuses the panel, if it exists.
void show(webview::Shell& shell);

// The navigation rule: our own scheme on "localhost"; http(s) on the application host (when the
// shell serves one) without an explicit port; nothing else.
bool navigation_allowed(std::string_view url, std::string_view app_scheme,
                        std::optional<std::string_view> app_http_host);

// What tests and the program may set before the launch start.
struct Seams {
  runtime::AgentLoop agent;
  std::filesystem::path host_agent;
  runtime::Limits limits;
};

// The program as the setup step leaves it.
struct App {
  webview::Shell& shell;
  base::Runtime& rt;
  std::unique_ptr<runtime::Desktop> desktop;
  std::shared_ptr<std::atomic<std::uint64_t>> hide_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<webview::Window> panel;
  std::shared_ptr<webview::Tray> tray;
};

// The setup step: loads the desktop state, creates the panel and the tray, registers every
// handler, places and shows the panel unless started with --autostart, and runs the launch start
// to its end when the bridge is to start at once.
base::Result<std::unique_ptr<App>> setup(webview::Shell& shell, base::Runtime& rt,
                                         const runtime::Options& options, Seams seams);

// The tray image: a 44 × 44 RGBA PNG.
std::string_view tray_png();

}  // namespace corvane_bridge_desktop

namespace corvane_bridge_desktop::main {

// The package the program is built from.
inline constexpr std::string_view kPackageName = "corvane-bridge-desktop";
// The default window icon: the application icon, square, stored decoded.
inline constexpr std::uint32_t kIconSide = 256;

// The application context: identifier, names and package information, the policy, the embedded
// panel assets, the default window icon and the bundle's icons.
webview::Context inner();
// The policy sent with every served page.
std::string content_security_policy();

}  // namespace corvane_bridge_desktop::main
