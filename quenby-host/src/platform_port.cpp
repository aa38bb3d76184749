#include "quenby_host/platform_port.hpp"

#include "quenby_platform/lib.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_host::ports {
namespace {

class SystemController final : public PlatformController {
 public:
  explicit SystemController(std::shared_ptr<quenby_platform::PlatformController> inner)
      : inner_(std::move(inner)) {}

  void release_all_inputs() override { inner_->release_all_inputs(); }

  std::vector<CaptureTarget> enumerate_ordered_targets() override {
    std::vector<CaptureTarget> out;
    for (auto& t : inner_->enumerate_ordered_targets())
      out.push_back(CaptureTarget{std::move(t.source), std::move(t.executable_name), t.pid,
                                  t.native_id, t.is_screen});
    return out;
  }

 private:
  std::shared_ptr<quenby_platform::PlatformController> inner_;
};

}  // namespace

bool SystemPlatform::check_accessibility_permission(bool prompt) {
  return quenby_platform::macos::check_accessibility_permission(controller()->host(), prompt);
}

void SystemPlatform::ensure_platform_permissions(bool prompt, bool to_stderr) {
  quenby_platform::ensure_platform_permissions(controller()->host(), prompt, to_stderr);
}

std::shared_ptr<PlatformController> SystemPlatform::new_controller() {
  return std::make_shared<SystemController>(controller());
}

std::optional<std::string> SystemPlatform::desktop_error() {
  return controller()->host().desktop_error;
}

std::shared_ptr<quenby_platform::PlatformController> SystemPlatform::controller() {
  std::lock_guard lock(mutex_);
  if (!controller_) controller_ = quenby_platform::PlatformController::create();
  return controller_;
}

std::shared_ptr<SystemPlatform> system_platform() { return std::make_shared<SystemPlatform>(); }

}  // namespace quenby_host::ports
