// The services of a machine without a desktop to reach (no X display): no windows, no display
// list, no trust, no pasteboard; posted events go nowhere. The host still starts and answers.
#pragma once

#include "macos/services.hpp"

namespace macos {

Services unavailable_desktop();

}  // namespace macos
