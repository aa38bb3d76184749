// The Screen Recording privacy permission (CGPreflightScreenCaptureAccess and
// CGRequestScreenCaptureAccess). The Accessibility trust checks are part of accessibility.hpp.
#pragma once

namespace macos {

class ScreenCaptureAccess {
 public:
  virtual ~ScreenCaptureAccess() = default;
  virtual bool preflight() = 0;
  // Asks the system to prompt; the answer is whether access is granted.
  virtual bool request() = 0;
};

}  // namespace macos
