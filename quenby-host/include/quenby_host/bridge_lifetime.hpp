// The standard-input watchdog: when the bridge that started this host closes its end of the
// pipe, the host ends with status 0.
#pragma once

#include "base/error.hpp"

namespace quenby_host::bridge_lifetime {

inline constexpr const char* kThreadName = "bridge-stdin-watchdog";

// Starts the detached watchdog thread; fails only when the thread cannot be started.
base::Result<> start();

}  // namespace quenby_host::bridge_lifetime
