// The platform layer (quenby_platform) behind the host's platform interface.
#pragma once

#include <memory>

#include "quenby_host/ports.hpp"

namespace quenby_platform {
class PlatformController;
}

namespace quenby_host::ports {

// One desktop host for the process; controllers share it.
std::shared_ptr<Platform> system_platform();

// The platform layer's controller behind a controller of system_platform() (null for any other),
// so that peer sessions inject input through the process's one controller.
std::shared_ptr<quenby_platform::PlatformController> system_controller_of(
    const std::shared_ptr<PlatformController>& port);

}  // namespace quenby_host::ports
