// The platform layer (quenby_platform) behind the host's platform interface.
#pragma once

#include <memory>

#include "quenby_host/ports.hpp"

namespace quenby_host::ports {

// One desktop host for the process; controllers share it.
std::shared_ptr<Platform> system_platform();

}  // namespace quenby_host::ports
