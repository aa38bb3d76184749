// One desktop's services together, plus the clock the host's pauses and throttles run on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "macos/accessibility.hpp"
#include "macos/events.hpp"
#include "macos/pasteboard.hpp"
#include "macos/permissions.hpp"
#include "macos/window_server.hpp"
#include "macos/workspace.hpp"

namespace macos {

// Monotonic time and sleeping, so tests can run the 350 ms / 450 ms rules without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real monotonic clock.
std::shared_ptr<Clock> system_clock();

struct Services {
  std::shared_ptr<WindowServer> windows;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<EventPoster> events;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<ScreenCaptureAccess> screen_capture;
  std::shared_ptr<Clock> clock;
};

}  // namespace macos
