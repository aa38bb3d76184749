// Shared pieces of the X11 services: one locked connection with cached atoms and property
// readers. Private to this folder.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "macos/services.hpp"
#include "macos/x11_desktop.hpp"

namespace macos::x11 {

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::vector<unsigned char> bytes;  // format 32 items are stored as longs, as Xlib gives them
};

// One display connection, used under its lock.
class Connection {
 public:
  static base::Result<std::shared_ptr<Connection>> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return root_; }
  std::recursive_mutex& mutex() { return mutex_; }
  Atom atom(const char* name);

  std::optional<Property> property(Window w, Atom name, Atom type = AnyPropertyType);
  std::vector<unsigned long> cardinals(Window w, const char* name, Atom type = AnyPropertyType);
  std::optional<unsigned long> cardinal(Window w, const char* name);
  std::optional<std::string> text(Window w, const char* name);  // UTF8_STRING, STRING or COMPOUND
  bool has_atom(Window w, const char* list_property, const char* value);
  // The process of the client that created `w`, as the X server knows it (X-Resource), for
  // windows that do not name one in _NET_WM_PID.
  std::optional<long> client_pid(Window w);

 private:
  explicit Connection(Display* d);
  Display* display_;
  Window root_;
  std::recursive_mutex mutex_;
  std::map<std::string, Atom> atoms_;
  std::optional<bool> has_xres_;
};

// What the window manager tells about one client window.
struct ClientInfo {
  Window window = 0;
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool viewable = false;
  bool hidden = false;  // minimised
  bool fullscreen = false;
  std::optional<std::int64_t> pid;
  std::optional<std::string> title;
  std::optional<std::string> app_name;  // WM_CLASS class, else the process name
  std::optional<double> opacity;
  std::string type = "normal";  // _NET_WM_WINDOW_TYPE without its prefix, lower case
};

// The X11 desktop's own state shared by its services.
class Desktop {
 public:
  Desktop(std::shared_ptr<Connection> c, X11Options options)
      : conn(std::move(c)), options(std::move(options)) {}
  std::shared_ptr<Connection> conn;
  X11Options options;

  // Managed clients, front to back (window manager stacking order when it gives one).
  std::vector<Window> clients_front_to_back();
  std::optional<ClientInfo> client_info(Window w);
  // One round trip, for callers that need nothing else about the window.
  bool window_exists(Window w);
  // _NET_WM_PID, else the creating client's process as the X server knows it.
  std::optional<std::int64_t> window_pid(Window w);
  std::optional<Window> active_window();
  // Asks the window manager to activate (unminimise, raise, focus) a window and waits a little
  // for it to happen.
  bool activate_window(Window w);
  void move_resize(Window w, std::optional<std::pair<int, int>> position,
                   std::optional<std::pair<int, int>> size);
  void set_minimized(Window w, bool minimized);
  bool xtest_available();

 private:
  std::once_flag xtest_checked_;
  bool xtest_ = false;
};

std::shared_ptr<WindowServer> make_window_server(std::shared_ptr<Desktop> d);
std::shared_ptr<Accessibility> make_accessibility(std::shared_ptr<Desktop> d);
std::shared_ptr<Workspace> make_workspace(std::shared_ptr<Desktop> d);
std::shared_ptr<EventPoster> make_event_poster(std::shared_ptr<Desktop> d);
base::Result<std::shared_ptr<Pasteboard>> make_pasteboard(const std::string& display_name);
std::shared_ptr<ScreenCaptureAccess> make_screen_capture(std::shared_ptr<Desktop> d);

std::optional<std::string> process_name(std::int64_t pid);

}  // namespace macos::x11
