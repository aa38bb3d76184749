// The platform layer (quenby_platform) behind the host's platform interface.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quenby_host/ports.hpp"

namespace quenby_platform {
class PlatformController;
}

namespace quenby_host::ports {

// One desktop host for the process; controllers share it.
class SystemPlatform final : public Platform {
 public:
  bool check_accessibility_permission(bool prompt) override;
  void ensure_platform_permissions(bool prompt, bool to_stderr) override;
  std::shared_ptr<PlatformController> new_controller() override;
  std::optional<std::string> desktop_error() override;

  // The platform layer's one controller, made on first use (the one-shots that never need it
  // never open the desktop); peer sessions inject input through it.
  std::shared_ptr<quenby_platform::PlatformController> controller();

 private:
  std::mutex mutex_;
  std::shared_ptr<quenby_platform::PlatformController> controller_;
};

std::shared_ptr<SystemPlatform> system_platform();

}  // namespace quenby_host::ports
