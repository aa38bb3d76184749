// The desktop this process runs on, and the two privacy permissions.
#include <cstdio>

#include "base/log.hpp"
#include "macos/unavailable_desktop.hpp"
#include "macos/x11_desktop.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {

namespace macos {

std::shared_ptr<Host> default_host() {
  static std::mutex mutex;
  static std::shared_ptr<Host> host;
  std::lock_guard lock(mutex);
  if (!host) {
    auto services = mac::open_x11_desktop();
    if (services) {
      host = std::make_shared<Host>(std::move(*services));
    } else {
      // Without a display the host still runs; it just sees no desktop.
      base::log::warn("quenby_platform::macos", "No desktop to control",
                      {{"error", services.error().text()}});
      host = std::make_shared<Host>(mac::unavailable_desktop());
      host->desktop_error = services.error().text();
    }
  }
  return host;
}

bool check_accessibility_permission(Host& host, bool prompt) {
  mac::Accessibility& ax = *host.sys.accessibility;
  bool trusted = ax.is_process_trusted();
  if (trusted || !prompt) return trusted;
  // The system prompt shows at most once per process.
  if (!host.prompted_accessibility.exchange(true))
    return ax.is_process_trusted_with_options(
        {{std::string(mac::kTrustedCheckOptionPrompt), mac::CfValue::boolean(true)}});
  return false;
}

void log_macos_permission_guidance(PermissionStatus status, bool to_stderr) {
  auto say = [&](std::string_view text) {
    if (to_stderr) {
      std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(text.size()), text.data());
      std::fflush(stderr);
    } else {
      base::log::warn("quenby_platform::macos", text);
    }
  };
  if (!status.screen_recording) say(kScreenRecordingGuidance);
  if (!status.accessibility) say(kAccessibilityGuidance);
}

}  // namespace macos

void ensure_platform_permissions(macos::Host& host, bool prompt, bool to_stderr) {
  macos::PermissionStatus status;
  status.screen_recording = host.sys.screen_capture->preflight();
  if (!status.screen_recording && prompt && !host.prompted_screen_recording.exchange(true))
    status.screen_recording = host.sys.screen_capture->request();
  status.accessibility = macos::check_accessibility_permission(host, prompt);
  macos::log_macos_permission_guidance(status, to_stderr);
}

}  // namespace quenby_platform
