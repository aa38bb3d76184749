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
  const std::shared_ptr<quenby_platform::PlatformController>& inner() const { return inner_; }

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

class SystemPlatform final : public Platform {
 public:
  bool check_accessibility_permission(bool prompt) override {
    return quenby_platform::macos::check_accessibility_permission(controller()->host(), prompt);
  }
  void ensure_platform_permissions(bool prompt, bool to_stderr) override {
    quenby_platform::ensure_platform_permissions(controller()->host(), prompt, to_stderr);
  }
  std::shared_ptr<PlatformController> new_controller() override {
    return std::make_shared<SystemController>(controller());
  }
  std::optional<std::string> desktop_error() override { return controller()->host().desktop_error; }

 private:
  // The platform's controller is made once, on first use: the one-shots that never need it
  // never open the desktop.
  std::shared_ptr<quenby_platform::PlatformController> controller() {
    if (!controller_) controller_ = quenby_platform::PlatformController::create();
    return controller_;
  }
  std::shared_ptr<quenby_platform::PlatformController> controller_;
};

}  // namespace

std::shared_ptr<Platform> system_platform() { return std::make_shared<SystemPlatform>(); }

std::shared_ptr<quenby_platform::PlatformController> system_controller_of(
    const std::shared_ptr<PlatformController>& port) {
  const auto* system = dynamic_cast<const SystemController*>(port.get());
  return system ? system->inner() : nullptr;
}

}  // namespace quenby_host::ports
