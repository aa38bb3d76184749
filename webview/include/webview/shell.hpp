// The webview and window shell a desktop program runs in: windows with a webview, monitors, one
// tray icon with its menu, IPC commands with replies, the navigation filter, the opener, the login
// item, one instance per user and exit requests. One interface, with a GTK 3 + WebKitGTK
// implementation (webview/gtk.hpp) and an in-memory fake for logic tests (webview/fake.hpp).
//
// Threads: create_window, create_tray and the handlers run on the shell's main thread. Window
// requests (show, hide, focus, size, position) and their questions, post, request_exit, open and
// the login item may be called from any thread; a request made off the main thread is delivered
// to it without waiting, and a question is answered from state the main thread keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace webview {

// A monitor's work area in physical pixels and its scale factor.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

enum class WindowEvent { FocusGained, FocusLost, CloseRequested, Other };

// One IPC call from a page: the command, its argument object, and who sent it.
struct Call {
  std::string command = {};
  nlohmann::json args = nlohmann::json::object();
  std::string window = {};  // label of the calling window
  std::string url = {};     // the address the calling view showed when it called
  bool top_frame = true;
};

// Answers a call once: a JSON value, or an error text the page's call is rejected with.
using Reply = std::function<void(base::Result<nlohmann::ordered_json>)>;

struct WindowOptions {
  std::string label = {};
  std::string page = {};  // an asset path of the application origin, e.g. "index.html"
  std::string title = {};
  std::uint32_t width = 800;  // inner size in logical units
  std::uint32_t height = 600;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool center = false;
  bool shadow = true;
  // A menu-bar program's window: no taskbar or pager entry.
  bool skip_taskbar = false;
  // Every navigation of the webview; false refuses it.
  std::function<bool(std::string_view url)> navigation = {};
  std::function<void(WindowEvent)> on_event = {};
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual base::Result<void> show() = 0;
  virtual base::Result<void> hide() = 0;
  virtual base::Result<void> set_focus() = 0;
  virtual base::Result<void> set_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual base::Result<void> set_position(std::int32_t x, std::int32_t y) = 0;

  virtual base::Result<bool> is_visible() const = 0;
  virtual base::Result<bool> is_focused() const = 0;
  virtual base::Result<bool> is_always_on_top() const = 0;
  // The monitor holding the window, if one is known.
  virtual base::Result<std::optional<Monitor>> current_monitor() const = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  double x = 0;  // physical pixels
  double y = 0;
};

struct MenuItem {
  std::string id = {};
  std::string text = {};
  bool enabled = true;

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct TrayOptions {
  std::string id = {};
  std::string tooltip = {};
  std::string icon_png = {};  // PNG bytes
  bool icon_as_template = false;
  std::vector<MenuItem> menu = {};
  bool menu_on_left_click = true;
  std::function<void(std::string_view item)> on_menu = {};
  std::function<void(const TrayEvent&)> on_event = {};
};

// A tray icon's menu as the shell holds it, and the way to choose an item (what a click on it
// does), for logic tests; a desktop's panel reaches the same handlers through the shell.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::vector<MenuItem> menu() const = 0;
  virtual void activate(std::string_view item) = 0;
};

// The embedded assets the shell serves on its own scheme under the host "localhost".
struct Asset {
  std::string path = {};         // "/index.html"
  std::string mime = {};         // "text/html"
  std::string_view brotli = {};  // the whole file as one brotli stream
};

// A picture already decoded: rows of 8-bit RGBA pixels, top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view rgba = {};
};

struct Context {
  std::string app_id = {};        // reverse-DNS; names the configuration folder and the login item
  std::string product_name = {};  // also the class of the program's windows
  std::string version = {};
  std::string package_name = {};  // also the instance name of the program's windows
  std::string description = {};
  std::string csp = {};  // sent with every served page
  std::vector<Asset> assets = {};
  Image window_icon = {};  // every window's icon
  // The bundle's icons, relative to the program's folder; the login item shows the first PNG.
  std::vector<std::string> bundle_icons = {};
};

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- main thread
  virtual base::Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
  virtual base::Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) = 0;
  // The monitor whose bounds contain the point (physical pixels), if any.
  virtual base::Result<std::optional<Monitor>> monitor_from_point(double x, double y) const = 0;
  // Every IPC call; false for a command the program does not know (the shell rejects the call).
  virtual void on_command(std::function<bool(const Call&, Reply)> handler) = 0;
  // A second start of the program: its arguments and working folder.
  virtual void on_second_launch(
      std::function<void(std::vector<std::string>, std::string)> handler) = 0;
  // Every exit request (request_exit, SIGTERM, SIGINT); return true to prevent it.
  virtual void on_exit_requested(std::function<bool(int code)> handler) = 0;
  // Runs the event loop until the program exits; returns the exit status.
  virtual int run() = 0;

  // ---- any thread
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // Runs `fn` on the main thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual void request_exit(int code) = 0;
  // Opens an address or a file path in the system's default handler; does not wait for it.
  virtual base::Result<void> open(std::string_view target) = 0;
  virtual base::Result<void> enable_login_item() = 0;
  virtual base::Result<void> disable_login_item() = 0;
  virtual base::Result<bool> login_item_enabled() const = 0;
  // The per-user configuration folder named after the application identifier.
  virtual base::Result<std::filesystem::path> config_dir() const = 0;
  // The scheme the assets are served on ("corvane"); its host is "localhost".
  virtual std::string_view app_scheme() const = 0;
};

}  // namespace webview
