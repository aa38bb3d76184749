// The desktop services over an X11 display: windows from the window manager's EWMH lists,
// displays from XRandR, input through XTest, the pasteboard as the CLIPBOARD selection, and
// Accessibility answered from what X11 knows (windows, titles, geometry, focus); what it does not
// know (text fields inside a window) is answered as unsupported.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "macos/services.hpp"

namespace macos {

struct X11Options {
  // Display name; empty means $DISPLAY.
  std::string display_name;
  // Post the Command key as Control, so the shortcuts the host sends as Command+letter copy and
  // paste in Linux applications.
  bool command_as_control = true;
};

base::Result<Services> open_x11_desktop(const X11Options& options = {});

}  // namespace macos
