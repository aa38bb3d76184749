// The X11 desktop: the connection, the window manager's client list, displays from XRandR,
// running applications from window pids, and Accessibility answered from window properties.
#include <X11/Xlib.h>
// XRes.h leans on Xlib's types without including it.
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "x11_internal.hpp"

namespace macos::x11 {

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::once_flag x_init_once;

}  // namespace

// ---- connection ----

base::Result<std::shared_ptr<Connection>> Connection::open(const std::string& name) {
  std::call_once(x_init_once, [] {
    XInitThreads();
    // A window can vanish between two requests; that is an answer, not a reason to exit.
    XSetErrorHandler(ignore_x_errors);
  });
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    const char* env = std::getenv("DISPLAY");
    std::string shown = !name.empty() ? name : env && *env ? env : "";
    return base::fail(shown.empty() ? "cannot open X display: DISPLAY is not set"
                                    : "cannot open X display " + shown);
  }
  return std::shared_ptr<Connection>(new Connection(d));
}

Connection::Connection(Display* d) : display_(d), root_(DefaultRootWindow(d)) {}
Connection::~Connection() { XCloseDisplay(display_); }

Atom Connection::atom(const char* name) {
  std::lock_guard lock(mutex_);
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(display_, name, False);
  atoms_[name] = a;
  return a;
}

std::optional<Property> Connection::property(Window w, Atom name, Atom type) {
  std::lock_guard lock(mutex_);
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, w, name, 0, 1 << 22, False, type, &actual, &format, &items,
                         &after, &data) != Success ||
      actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  p.items = items;
  std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  if (data) {
    p.bytes.assign(data, data + items * unit);
    XFree(data);
  }
  return p;
}

std::vector<unsigned long> Connection::cardinals(Window w, const char* name, Atom type) {
  auto p = property(w, atom(name), type);
  if (!p || p->format != 32) return {};
  std::vector<unsigned long> out(p->items);
  if (!out.empty()) std::memcpy(out.data(), p->bytes.data(), p->items * sizeof(long));
  return out;
}

std::optional<unsigned long> Connection::cardinal(Window w, const char* name) {
  auto v = cardinals(w, name);
  if (v.empty()) return std::nullopt;
  return v[0];
}

std::optional<std::string> Connection::text(Window w, const char* name) {
  auto p = property(w, atom(name));
  if (!p || p->format != 8) return std::nullopt;
  return std::string(p->bytes.begin(), p->bytes.end());
}

bool Connection::has_atom(Window w, const char* list_property, const char* value) {
  Atom a = atom(value);
  for (unsigned long v : cardinals(w, list_property, XA_ATOM))
    if (v == a) return true;
  return false;
}

std::optional<std::string> process_name(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<long> Connection::client_pid(Window w) {
  std::lock_guard lock(mutex_);
  if (!has_xres_) {
    int event = 0, error = 0, major = 0, minor = 0;
    // Client ids (and with them pids) came with version 1.2.
    has_xres_ = XResQueryExtension(display_, &event, &error) &&
                XResQueryVersion(display_, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 2));
  }
  if (!*has_xres_) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::optional<long> pid;
  if (XResQueryClientIds(display_, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && !pid; ++i)
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
        pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = p;
      }
    XResClientIdsDestroy(count, values);
  }
  return pid;
}

// ---- desktop ----

std::vector<Window> Desktop::clients_front_to_back() {
  std::lock_guard lock(conn->mutex());
  auto stacking = conn->cardinals(conn->root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (stacking.empty()) stacking = conn->cardinals(conn->root(), "_NET_CLIENT_LIST", XA_WINDOW);
  std::vector<Window> out;
  if (!stacking.empty()) {
    out.assign(stacking.rbegin(), stacking.rend());
    return out;
  }
  // No window manager: the root's mapped children, top first.
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(conn->display(), conn->root(), &root_return, &parent, &children, &count)) {
    for (unsigned int i = count; i-- > 0;) {
      XWindowAttributes a;
      if (XGetWindowAttributes(conn->display(), children[i], &a) && !a.override_redirect &&
          a.c_class == InputOutput)
        out.push_back(children[i]);
    }
    if (children) XFree(children);
  }
  return out;
}

std::optional<ClientInfo> Desktop::client_info(Window w) {
  std::lock_guard lock(conn->mutex());
  Display* d = conn->display();
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  ClientInfo c;
  c.window = w;
  Window child = 0;
  if (!XTranslateCoordinates(d, w, conn->root(), 0, 0, &c.x, &c.y, &child)) return std::nullopt;
  c.width = a.width;
  c.height = a.height;
  c.hidden = conn->has_atom(w, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
  if (auto wm_state = conn->property(w, conn->atom("WM_STATE"));
      wm_state && wm_state->format == 32 && wm_state->items >= 1) {
    long state = 0;
    std::memcpy(&state, wm_state->bytes.data(), sizeof(long));
    if (state == IconicState) c.hidden = true;
  }
  c.viewable = a.map_state == IsViewable && !c.hidden;
  c.fullscreen = conn->has_atom(w, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN");
  c.pid = window_pid(w);
  c.title = conn->text(w, "_NET_WM_NAME");
  if (!c.title) c.title = conn->text(w, "WM_NAME");
  if (auto cls = conn->property(w, XA_WM_CLASS); cls && cls->format == 8) {
    // "instance\0Class\0"
    std::string raw(cls->bytes.begin(), cls->bytes.end());
    std::size_t zero = raw.find('\0');
    if (zero != std::string::npos) {
      std::string klass = raw.substr(zero + 1);
      if (auto z = klass.find('\0'); z != std::string::npos) klass.resize(z);
      if (!klass.empty()) c.app_name = klass;
    }
  }
  if (!c.app_name && c.pid) c.app_name = process_name(*c.pid);
  if (auto opacity = conn->cardinal(w, "_NET_WM_WINDOW_OPACITY"))
    c.opacity = static_cast<double>(*opacity & 0xFFFFFFFFu) / 4294967295.0;
  if (auto types = conn->cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM); !types.empty()) {
    char* name = XGetAtomName(d, types[0]);
    if (name) {
      std::string t = name;
      XFree(name);
      const std::string prefix = "_NET_WM_WINDOW_TYPE_";
      if (t.starts_with(prefix)) t = t.substr(prefix.size());
      std::transform(t.begin(), t.end(), t.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      c.type = t;
    }
  }
  return c;
}

bool Desktop::window_exists(Window w) {
  std::lock_guard lock(conn->mutex());
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  return XGetGeometry(conn->display(), w, &root, &x, &y, &width, &height, &border, &depth) != 0;
}

std::optional<std::int64_t> Desktop::window_pid(Window w) {
  if (auto pid = conn->cardinal(w, "_NET_WM_PID"); pid && *pid > 0)
    return static_cast<std::int64_t>(*pid);
  if (auto owner = conn->client_pid(w)) return static_cast<std::int64_t>(*owner);
  return std::nullopt;
}

std::optional<Window> Desktop::active_window() {
  auto w = conn->cardinal(conn->root(), "_NET_ACTIVE_WINDOW");
  if (w && *w != 0) return static_cast<Window>(*w);
  std::lock_guard lock(conn->mutex());
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(conn->display(), &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return focus;
}

namespace {
void send_root_message(Connection& c, Window w, const char* type,
                       std::initializer_list<long> data) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = c.atom(type);
  e.xclient.format = 32;
  int i = 0;
  for (long v : data) e.xclient.data.l[i++] = v;
  XSendEvent(c.display(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}
}  // namespace

bool Desktop::activate_window(Window w) {
  {
    std::lock_guard lock(conn->mutex());
    Display* d = conn->display();
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return false;
    if (conn->cardinals(conn->root(), "_NET_SUPPORTED").empty()) {
      // No window manager: do it ourselves.
      XMapRaised(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
      return true;
    }
    // Source 2: a pager acting for the user, which window managers always honour.
    send_root_message(*conn, w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
    XSync(d, False);
  }
  // Done once the window is active and on top of the stacking order (which the window manager
  // may update a moment later).
  for (int i = 0; i < 50; ++i) {
    if (active_window() == w) {
      auto stack = clients_front_to_back();
      if (!stack.empty() && stack.front() == w) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return active_window() == w;
}

void Desktop::move_resize(Window w, std::optional<std::pair<int, int>> position,
                          std::optional<std::pair<int, int>> size) {
  std::lock_guard lock(conn->mutex());
  // Static gravity: the coordinates are those of the client window itself.
  long flags = 10;
  if (position) flags |= (1 << 8) | (1 << 9);
  if (size) flags |= (1 << 10) | (1 << 11);
  send_root_message(*conn, w, "_NET_MOVERESIZE_WINDOW",
                    {flags, position ? position->first : 0, position ? position->second : 0,
                     size ? std::max(size->first, 1) : 0, size ? std::max(size->second, 1) : 0});
  XSync(conn->display(), False);
  // Wait briefly for the window manager to apply it.
  for (int i = 0; i < 30; ++i) {
    auto c = client_info(w);
    if (!c) return;
    bool done = (!position || (c->x == position->first && c->y == position->second)) &&
                (!size || (c->width == size->first && c->height == size->second));
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Desktop::set_minimized(Window w, bool minimized) {
  if (!minimized) {
    activate_window(w);
    return;
  }
  std::lock_guard lock(conn->mutex());
  XIconifyWindow(conn->display(), w, DefaultScreen(conn->display()));
  XSync(conn->display(), False);
}

bool Desktop::xtest_available() {
  // Fixed for the connection's life; asked before every focusing input, which must not wait
  // for the connection's lock behind window listings and text probes.
  std::call_once(xtest_checked_, [this] {
    std::lock_guard lock(conn->mutex());
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(conn->display(), &event, &error, &major, &minor) != 0;
  });
  return xtest_;
}

namespace {

// ---- window server ----

std::int64_t layer_of(const ClientInfo& c) {
  if (c.type == "dock") return 20;
  if (c.type == "desktop") return -2147483623;
  if (c.type == "menu" || c.type == "dropdown_menu" || c.type == "popup_menu" ||
      c.type == "tooltip" || c.type == "notification" || c.type == "splash" || c.type == "combo" ||
      c.type == "dnd")
    return 101;
  return 0;
}

CfValue entry_of(const ClientInfo& c) {
  CfDictionary d{
      {std::string(window_key::kLayer), CfValue::integer(layer_of(c))},
      {std::string(window_key::kNumber), CfValue::integer(static_cast<std::int64_t>(c.window))},
      {std::string(window_key::kBounds),
       rect_dictionary(Rect{{static_cast<double>(c.x), static_cast<double>(c.y)},
                            {static_cast<double>(c.width), static_cast<double>(c.height)}})},
      {std::string(window_key::kIsOnscreen), CfValue::boolean(c.viewable)}};
  if (c.opacity) d[std::string(window_key::kAlpha)] = CfValue::real(*c.opacity);
  if (c.pid) d[std::string(window_key::kOwnerPid)] = CfValue::integer(*c.pid);
  if (c.app_name) d[std::string(window_key::kOwnerName)] = CfValue::string(*c.app_name);
  if (c.title) d[std::string(window_key::kName)] = CfValue::string(*c.title);
  return CfValue::dictionary(std::move(d));
}

struct Output {
  DisplayId id = 0;
  Rect bounds;
};

class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}

  std::optional<CfArray> copy_window_info(std::uint32_t options,
                                          WindowNumber relative_to) override {
    CfArray out;
    std::vector<Window> windows;
    if (options & kWindowListOptionIncludingWindow)
      windows = {static_cast<Window>(relative_to)};
    else
      windows = d_->clients_front_to_back();
    for (Window w : windows) {
      auto c = d_->client_info(w);
      if (!c) continue;
      if ((options & kWindowListOptionOnScreenOnly) && !c->viewable) continue;
      if ((options & kWindowListExcludeDesktopElements) && c->type == "desktop") continue;
      // Every window has an owner on macOS; one whose owner nobody can name is not offered.
      if (!c->pid) continue;
      out.push_back(entry_of(*c));
    }
    return out;
  }

  DisplayId main_display_id() override {
    auto outputs = active_outputs();
    if (outputs.empty()) return kWholeScreen;
    std::lock_guard lock(d_->conn->mutex());
    RROutput primary = XRRGetOutputPrimary(d_->conn->display(), d_->conn->root());
    for (const auto& o : outputs)
      if (o.id == primary) return o.id;
    return outputs.front().id;
  }

  std::optional<std::vector<DisplayId>> active_displays(std::uint32_t max_displays) override {
    auto outputs = active_outputs();
    if (outputs.empty()) return std::nullopt;
    std::vector<DisplayId> ids;
    for (const auto& o : outputs)
      if (ids.size() < max_displays) ids.push_back(o.id);
    return ids;
  }

  Rect display_bounds(DisplayId display) override {
    for (const auto& o : active_outputs())
      if (o.id == display) return o.bounds;
    if (display == kWholeScreen) {
      std::lock_guard lock(d_->conn->mutex());
      Display* dpy = d_->conn->display();
      int s = DefaultScreen(dpy);
      return Rect{
          {0, 0},
          {static_cast<double>(DisplayWidth(dpy, s)), static_cast<double>(DisplayHeight(dpy, s))}};
    }
    return {};
  }

  std::optional<ImageExtent> window_image_extent(Rect, std::uint32_t, WindowNumber window,
                                                 std::uint32_t) override {
    auto c = d_->client_info(static_cast<Window>(window));
    // An unmapped X window has no contents to grab.
    if (!c || !c->viewable) return std::nullopt;
    return ImageExtent{static_cast<std::size_t>(c->width), static_cast<std::size_t>(c->height)};
  }

 private:
  // Without RandR outputs the whole root window is the one display.
  static constexpr DisplayId kWholeScreen = 1;

  std::vector<Output> active_outputs() {
    std::lock_guard lock(d_->conn->mutex());
    Display* dpy = d_->conn->display();
    int event = 0, error = 0;
    if (!XRRQueryExtension(dpy, &event, &error)) return {};
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, d_->conn->root());
    if (!res) return {};
    std::vector<Output> out;
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
      if (!info) continue;
      if (info->connection == RR_Connected && info->crtc) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
          if (crtc->width > 0 && crtc->height > 0)
            out.push_back(Output{
                static_cast<DisplayId>(res->outputs[i]),
                Rect{{static_cast<double>(crtc->x), static_cast<double>(crtc->y)},
                     {static_cast<double>(crtc->width), static_cast<double>(crtc->height)}}});
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
    return out;
  }

  std::shared_ptr<Desktop> d_;
};

// ---- workspace ----

bool is_normal_type(const std::string& type) {
  return type == "normal" || type == "dialog" || type == "utility" || type == "toolbar";
}

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}

  bool has_running_application_class() override { return true; }

  std::optional<RunningApplication> running_application(std::int32_t pid) override {
    if (pid <= 0 || !std::filesystem::exists("/proc/" + std::to_string(pid))) return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    // A process with an ordinary top-level window is a regular application; one with none
    // (the window manager, a panel, a daemon) is not.
    app.activation_policy = 1;
    {
      auto owners = window_owners();
      if (auto it = owners.find(pid); it != owners.end()) {
        if (it->second.regular) app.activation_policy = kActivationPolicyRegular;
        app.localized_name = it->second.name;
      }
    }
    if (!app.localized_name) app.localized_name = process_name(pid);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec) app.bundle_url = "file://" + exe.string();
    return app;
  }

  // X11 has no hidden applications to unhide.
  bool unhide(std::int32_t pid) override { return pid > 0; }

  bool activate(std::int32_t pid, std::uint64_t) override {
    auto w = top_window_of(pid);
    return w && d_->activate_window(*w);
  }

  bool is_active(std::int32_t pid) override {
    auto active = d_->active_window();
    if (!active) return false;
    auto c = d_->client_info(*active);
    return c && c->pid == pid;
  }

  // Starting another copy of a program is not what reopening means on Linux.
  bool can_open_applications() override { return false; }
  void open_application(std::string_view) override {}

 private:
  struct Owner {
    bool regular = false;
    std::optional<std::string> name;
  };

  // What each process owns, read in one pass over the clients and kept for a moment: a window
  // listing asks it for every pid it meets.
  std::map<std::int64_t, Owner> window_owners() {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (now - owners_read_ < std::chrono::milliseconds(250)) return owners_;
    owners_.clear();
    for (Window w : d_->clients_front_to_back()) {
      auto c = d_->client_info(w);
      if (!c || !c->pid) continue;
      Owner& o = owners_[*c->pid];
      if (!o.name) o.name = c->app_name;
      o.regular |= is_normal_type(c->type);
    }
    owners_read_ = now;
    return owners_;
  }

  std::optional<Window> top_window_of(std::int32_t pid) {
    std::optional<Window> hidden;
    for (Window w : d_->clients_front_to_back()) {
      auto c = d_->client_info(w);
      if (!c || c->pid != pid || !is_normal_type(c->type)) continue;
      if (c->viewable) return w;
      if (!hidden) hidden = w;
    }
    return hidden;
  }
  std::shared_ptr<Desktop> d_;
  std::mutex mutex_;
  std::map<std::int64_t, Owner> owners_;
  std::chrono::steady_clock::time_point owners_read_{};
};

// ---- accessibility ----

constexpr std::uint64_t kKindShift = 56;
constexpr std::uint64_t kSystemWide = 1;
constexpr std::uint64_t kApplication = 2;
constexpr std::uint64_t kWindow = 3;

AxElement make_element(std::uint64_t kind, std::uint64_t value) {
  return AxElement{kind << kKindShift | (value & ((std::uint64_t{1} << kKindShift) - 1))};
}
std::uint64_t kind_of(AxElement e) { return e.handle >> kKindShift; }
std::uint64_t value_of(AxElement e) { return e.handle & ((std::uint64_t{1} << kKindShift) - 1); }

class X11Accessibility final : public Accessibility {
 public:
  explicit X11Accessibility(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}

  // Input injection and window control work as far as the server accepts XTest.
  bool is_process_trusted() override { return d_->xtest_available(); }
  bool is_process_trusted_with_options(const CfDictionary&) override {
    return d_->xtest_available();
  }

  AxElement create_application(std::int32_t pid) override {
    if (pid <= 0) return {};
    return make_element(kApplication, static_cast<std::uint64_t>(pid));
  }
  AxElement create_system_wide() override { return make_element(kSystemWide, 0); }

  AxResult<void> set_messaging_timeout(AxElement e, float) override {
    if (!valid(e)) return std::unexpected(AxError::invalid_element);
    return {};
  }

  AxResult<CfValue> copy_attribute_value(AxElement e, std::string_view attr) override {
    switch (kind_of(e)) {
      case kSystemWide: {
        auto active = d_->active_window();
        if (!active) return std::unexpected(AxError::no_value);
        auto c = d_->client_info(*active);
        if (attr == "AXFocusedUIElement") return CfValue::element(make_element(kWindow, *active));
        if (attr == "AXFocusedApplication" && c && c->pid)
          return CfValue::element(make_element(kApplication, static_cast<std::uint64_t>(*c->pid)));
        return std::unexpected(AxError::attribute_unsupported);
      }
      case kApplication:
        return application_attribute(static_cast<std::int64_t>(value_of(e)), attr);
      case kWindow:
        return window_attribute(static_cast<Window>(value_of(e)), attr);
      default:
        return std::unexpected(AxError::invalid_element);
    }
  }

  AxResult<void> set_attribute_value(AxElement e, std::string_view attr,
                                     const CfValue& v) override {
    if (kind_of(e) == kApplication) {
      if (attr != "AXFrontmost") return std::unexpected(AxError::attribute_unsupported);
      if (v.as_boolean() && *v.as_boolean()) {
        X11Workspace ws(d_);
        ws.activate(static_cast<std::int32_t>(value_of(e)), 0);
      }
      return {};
    }
    if (kind_of(e) != kWindow) return std::unexpected(AxError::attribute_unsupported);
    auto w = static_cast<Window>(value_of(e));
    if (!d_->client_info(w)) return std::unexpected(AxError::invalid_element);
    if (attr == "AXMinimized" && v.as_boolean()) {
      d_->set_minimized(w, *v.as_boolean());
    } else if (attr == "AXPosition" && v.as_ax_point()) {
      d_->move_resize(
          w, std::pair{static_cast<int>(v.as_ax_point()->x), static_cast<int>(v.as_ax_point()->y)},
          std::nullopt);
    } else if (attr == "AXSize" && v.as_ax_size()) {
      d_->move_resize(w, std::nullopt,
                      std::pair{static_cast<int>(v.as_ax_size()->width),
                                static_cast<int>(v.as_ax_size()->height)});
    } else if ((attr == "AXMain" || attr == "AXFocused") && v.as_boolean()) {
      if (*v.as_boolean()) d_->activate_window(w);
    } else {
      return std::unexpected(AxError::attribute_unsupported);
    }
    return {};
  }

  AxResult<bool> is_attribute_settable(AxElement e, std::string_view attr) override {
    if (!valid(e)) return std::unexpected(AxError::invalid_element);
    if (kind_of(e) == kApplication) return attr == "AXFrontmost";
    if (kind_of(e) == kWindow)
      return attr == "AXPosition" || attr == "AXSize" || attr == "AXMinimized" ||
             attr == "AXMain" || attr == "AXFocused";
    return false;
  }

  AxResult<void> perform_action(AxElement e, std::string_view action) override {
    if (kind_of(e) != kWindow || action != "AXRaise")
      return std::unexpected(AxError::action_unsupported);
    auto w = static_cast<Window>(value_of(e));
    if (!d_->client_info(w)) return std::unexpected(AxError::invalid_element);
    d_->activate_window(w);
    return {};
  }

  AxResult<AxElement> copy_element_at_position(AxElement e, float x, float y) override {
    if (!valid(e)) return std::unexpected(AxError::invalid_element);
    std::optional<std::int64_t> only_pid;
    if (kind_of(e) == kApplication) only_pid = static_cast<std::int64_t>(value_of(e));
    // The window under the point; what is inside a window is not visible through X11.
    for (Window w : d_->clients_front_to_back()) {
      auto c = d_->client_info(w);
      if (!c || !c->viewable) continue;
      if (only_pid && c->pid != only_pid) continue;
      if (x >= c->x && y >= c->y && x < c->x + c->width && y < c->y + c->height)
        return make_element(kWindow, w);
    }
    return std::unexpected(AxError::no_value);
  }

  AxResult<std::int32_t> get_pid(AxElement e) override {
    if (kind_of(e) == kApplication) return static_cast<std::int32_t>(value_of(e));
    if (kind_of(e) == kWindow) {
      const auto w = static_cast<Window>(value_of(e));
      if (!d_->window_exists(w)) return std::unexpected(AxError::invalid_element);
      auto pid = d_->window_pid(w);
      if (!pid) return std::unexpected(AxError::failure);
      return static_cast<std::int32_t>(*pid);
    }
    return std::unexpected(AxError::failure);
  }

  AxResult<WindowNumber> get_window(AxElement e) override {
    if (kind_of(e) != kWindow) return std::unexpected(AxError::failure);
    return static_cast<WindowNumber>(value_of(e));
  }

 private:
  bool valid(AxElement e) {
    auto k = kind_of(e);
    if (k == kSystemWide || k == kApplication) return true;
    return k == kWindow && d_->window_exists(static_cast<Window>(value_of(e)));
  }

  std::vector<Window> windows_of(std::int64_t pid) {
    std::vector<Window> out;
    for (Window w : d_->clients_front_to_back()) {
      auto c = d_->client_info(w);
      if (c && c->pid == pid && is_normal_type(c->type)) out.push_back(w);
    }
    return out;
  }

  AxResult<CfValue> application_attribute(std::int64_t pid, std::string_view attr) {
    if (attr == "AXRole") return CfValue::string("AXApplication");
    if (attr == "AXWindows") {
      CfArray list;
      for (Window w : windows_of(pid)) list.push_back(CfValue::element(make_element(kWindow, w)));
      return CfValue::array(std::move(list));
    }
    if (attr == "AXFrontmost" || attr == "AXMainWindow" || attr == "AXFocusedWindow" ||
        attr == "AXFocusedUIElement") {
      auto active = d_->active_window();
      std::optional<ClientInfo> c;
      if (active) c = d_->client_info(*active);
      bool ours = c && c->pid == pid;
      if (attr == "AXFrontmost") return CfValue::boolean(ours);
      if (!ours) return std::unexpected(AxError::no_value);
      return CfValue::element(make_element(kWindow, *active));
    }
    if (attr == "AXTitle") {
      if (auto name = process_name(pid)) return CfValue::string(*name);
      return std::unexpected(AxError::no_value);
    }
    return std::unexpected(AxError::attribute_unsupported);
  }

  AxResult<CfValue> window_attribute(Window w, std::string_view attr) {
    static constexpr std::array<std::string_view, 5> kDescribed = {
        "AXTitle", "AXPosition", "AXSize", "AXMinimized", "AXFullScreen"};
    if (std::find(kDescribed.begin(), kDescribed.end(), attr) == kDescribed.end()) {
      // The rest need the window to exist, not all the server knows about it (a dozen round
      // trips): a text probe asks for several of them.
      if (!d_->window_exists(w)) return std::unexpected(AxError::invalid_element);
      if (attr == "AXRole") return CfValue::string("AXWindow");
      if (attr == "AXSubrole") return CfValue::string("AXStandardWindow");
      if (attr == "AXMain" || attr == "AXFocused")
        return CfValue::boolean(d_->active_window() == w);
      if (attr == "AXParent") {
        auto pid = d_->window_pid(w);
        if (!pid) return std::unexpected(AxError::no_value);
        return CfValue::element(make_element(kApplication, static_cast<std::uint64_t>(*pid)));
      }
      if (attr == "AXChildren") return CfValue::array({});
      return std::unexpected(AxError::attribute_unsupported);
    }
    auto c = d_->client_info(w);
    if (!c) return std::unexpected(AxError::invalid_element);
    if (attr == "AXTitle") {
      if (!c->title) return std::unexpected(AxError::no_value);
      return CfValue::string(*c->title);
    }
    if (attr == "AXPosition")
      return CfValue::ax_point({static_cast<double>(c->x), static_cast<double>(c->y)});
    if (attr == "AXSize")
      return CfValue::ax_size({static_cast<double>(c->width), static_cast<double>(c->height)});
    if (attr == "AXMinimized") return CfValue::boolean(c->hidden);
    return CfValue::boolean(c->fullscreen);
  }

  std::shared_ptr<Desktop> d_;
};

// ---- screen capture ----

class X11ScreenCapture final : public ScreenCaptureAccess {
 public:
  explicit X11ScreenCapture(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}
  // Any client of the X server may read its pixels, and one that could once always can: asked
  // before every focusing input, the answer does not wait on the shared connection again.
  bool preflight() override {
    if (granted_.load(std::memory_order_relaxed)) return true;
    std::lock_guard lock(d_->conn->mutex());
    XImage* image =
        XGetImage(d_->conn->display(), d_->conn->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    XDestroyImage(image);
    granted_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool request() override { return preflight(); }

 private:
  std::shared_ptr<Desktop> d_;
  std::atomic<bool> granted_{false};
};

}  // namespace

std::shared_ptr<WindowServer> make_window_server(std::shared_ptr<Desktop> d) {
  return std::make_shared<X11WindowServer>(std::move(d));
}
std::shared_ptr<Accessibility> make_accessibility(std::shared_ptr<Desktop> d) {
  return std::make_shared<X11Accessibility>(std::move(d));
}
std::shared_ptr<Workspace> make_workspace(std::shared_ptr<Desktop> d) {
  return std::make_shared<X11Workspace>(std::move(d));
}
std::shared_ptr<ScreenCaptureAccess> make_screen_capture(std::shared_ptr<Desktop> d) {
  return std::make_shared<X11ScreenCapture>(std::move(d));
}

}  // namespace macos::x11

namespace macos {

base::Result<Services> open_x11_desktop(const X11Options& options) {
  auto conn = BASE_TRY(x11::Connection::open(options.display_name));
  auto desktop = std::make_shared<x11::Desktop>(conn, options);
  // Input has a connection of its own: window listings, text probes and captures hold theirs
  // for many round trips, and input must not queue behind them.
  auto input_conn = BASE_TRY(x11::Connection::open(options.display_name));
  auto input_desktop = std::make_shared<x11::Desktop>(input_conn, options);
  auto pasteboard = BASE_TRY(x11::make_pasteboard(options.display_name));
  return Services{x11::make_window_server(desktop),
                  x11::make_accessibility(desktop),
                  x11::make_workspace(desktop),
                  x11::make_event_poster(input_desktop),
                  pasteboard,
                  x11::make_screen_capture(desktop),
                  system_clock()};
}

}  // namespace macos
