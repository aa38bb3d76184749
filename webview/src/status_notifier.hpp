// The tray icon on Linux desktops: a StatusNotifierItem on the session bus, with its menu served
// over com.canonical.dbusmenu. Unlike an application indicator, whose click always opens its
// menu, the item takes the panel's left click (Activate) itself. GLib's headers stay in the
// source file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webview/shell.hpp"

namespace webview::gtk {

// One picture of the icon in the item's format: ARGB32 pixels in network byte order.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

// PNG bytes as the item's pixmap.
base::Result<IconPixmap> icon_pixmap(std::string_view png);

struct StatusNotifierOptions {
  std::string id;
  std::string title;
  std::string icon_name;        // a PNG file name, without ".png", in icon_theme_path
  std::string icon_theme_path;  // for hosts that look the icon up by name
  IconPixmap pixmap;            // for hosts that draw the pixels they are given
  std::vector<MenuItem> menu;
  bool item_is_menu = false;  // the panel opens the menu on a left click instead of Activate
  std::function<void(std::string_view item)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

// Runs on the thread whose main context is the default one (the shell's main thread); the
// handlers are called there. Registers with the desktop's StatusNotifierWatcher whenever one
// appears (again after a restart of the panel).
class StatusNotifier {
 public:
  // Fails without a session bus.
  static base::Result<std::unique_ptr<StatusNotifier>> start(StatusNotifierOptions options);
  virtual ~StatusNotifier() = default;
  // The bus name the item is registered under.
  virtual std::string bus_name() const = 0;
};

}  // namespace webview::gtk
