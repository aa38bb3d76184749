// Running applications (NSRunningApplication) and the workspace (NSWorkspace): activation
// policy, name, unhide, activate and reopen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace macos {

// NSApplicationActivationPolicy: 0 regular, 1 accessory, 2 prohibited.
inline constexpr std::int64_t kActivationPolicyRegular = 0;
// NSApplicationActivationOptions.
inline constexpr std::uint64_t kActivateAllWindows = 1;
inline constexpr std::uint64_t kActivateIgnoringOtherApps = 2;

struct RunningApplication {
  std::int32_t pid = 0;
  std::int64_t activation_policy = kActivationPolicyRegular;
  std::optional<std::string> localized_name;
  std::optional<std::string> bundle_url;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // objc_getClass("NSRunningApplication") found.
  virtual bool has_running_application_class() = 0;
  // runningApplicationWithProcessIdentifier:.
  virtual std::optional<RunningApplication> running_application(std::int32_t pid) = 0;
  virtual bool unhide(std::int32_t pid) = 0;
  virtual bool activate(std::int32_t pid, std::uint64_t options) = 0;
  virtual bool is_active(std::int32_t pid) = 0;
  // NSWorkspace, NSWorkspaceOpenConfiguration, sharedWorkspace and configuration all present.
  virtual bool can_open_applications() = 0;
  // openApplicationAtURL:configuration:completionHandler: without a completion handler.
  virtual void open_application(std::string_view bundle_url) = 0;
};

}  // namespace macos
