// The shell on GTK 3 and WebKitGTK 4.1. GTK's headers stay inside its source file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "webview/shell.hpp"

namespace webview::gtk {

struct Launch {
  // Null when another instance of the program runs for this user: the arguments and working
  // folder went to it, and this start should end with status 0.
  std::unique_ptr<Shell> shell;
};

// Claims the single instance first (forwarding `args` to a running one), then opens the display.
// Fails when the display cannot be opened or the instance socket cannot be made.
base::Result<Launch> start(Context context, std::vector<std::string> args);

}  // namespace webview::gtk
