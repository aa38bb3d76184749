// Still images from the X server (XShm when offered), for the CoreGraphics-shaped calls.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "macos/still_image.hpp"

namespace macos::still_image {
namespace {

struct Monitor {
  DisplayId id;
  Rect bounds;
};

// One connection for the process; Xlib calls on it are serialised by the mutex.
struct Connection {
  std::mutex mutex;
  Display* display = nullptr;
  std::string name;               // the DISPLAY it was opened for
  std::atomic<bool> lost{false};  // the server went away
  bool shm = false;
  XShmSegmentInfo segment{};
  XImage* shm_image = nullptr;
  int shm_w = 0, shm_h = 0;
  // Windows taken alone are redirected off screen (automatic: they still show as before), so
  // their pixmap holds their own picture even where other windows cover them.
  bool composite = false;
  std::vector<WindowId> redirected;
};

Connection& connection() {
  static Connection c;
  return c;
}

int g_x_error = 0;

// A server that goes away must not end the process: the connection is dropped and the next
// call opens a new one.
void connection_lost(Display*, void* data) { static_cast<Connection*>(data)->lost.store(true); }

Connection& connection();

// Lost connections of other Xlib users keep whatever handler they had.
XIOErrorHandler g_previous_io_handler = nullptr;
int io_error(Display* dpy) {
  if (dpy == connection().display) return 0;
  return g_previous_io_handler != nullptr ? g_previous_io_handler(dpy) : 0;
}

void open_connection(Connection& c, const char* name) {
  static std::once_flag io_handler;
  std::call_once(io_handler, [] { g_previous_io_handler = XSetIOErrorHandler(io_error); });
  if (c.display != nullptr && !c.lost.load()) {
    if (c.shm_image != nullptr) {
      XShmDetach(c.display, &c.segment);
      XDestroyImage(c.shm_image);
      shmdt(c.segment.shmaddr);
    }
    XCloseDisplay(c.display);
  } else if (c.shm_image != nullptr) {
    // The lost connection itself is abandoned, not closed; the image record and our mapping
    // are ours to free (destroying an XShm image frees only the record).
    XDestroyImage(c.shm_image);
    shmdt(c.segment.shmaddr);
  }
  c.shm_image = nullptr;
  c.shm_w = c.shm_h = 0;
  c.lost.store(false);
  c.name = name != nullptr ? name : "";
  c.display = XOpenDisplay(name);
  c.shm = false;
  c.composite = false;
  c.redirected.clear();  // the server lets go of a closed connection's redirects
  if (c.display != nullptr) {
    XSetIOErrorExitHandler(c.display, connection_lost, &c);
    c.shm = XShmQueryExtension(c.display) != 0;
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    // Naming a window's pixmap needs 0.2.
    c.composite = XCompositeQueryExtension(c.display, &event_base, &error_base) != 0 &&
                  XCompositeQueryVersion(c.display, &major, &minor) != 0 &&
                  (major > 0 || minor >= 2);
  }
}
int record_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

// Holds the lock and routes X errors to a flag instead of exiting.
class Session {
 public:
  Session() : conn_(connection()), lock_(conn_.mutex) {
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    const char* name = std::getenv("DISPLAY");
    if (conn_.display == nullptr || conn_.lost.load() ||
        conn_.name != (name != nullptr ? name : "")) {
      open_connection(conn_, name);
    }
    if (conn_.display != nullptr) {
      XSync(conn_.display, False);
      g_x_error = 0;
      previous_ = XSetErrorHandler(record_error);
    }
  }
  ~Session() {
    if (conn_.display == nullptr) return;
    if (!conn_.lost.load()) XSync(conn_.display, False);
    XSetErrorHandler(previous_);
  }
  Display* dpy() const { return conn_.display; }
  Connection& conn() const { return conn_; }
  bool failed() const {
    if (conn_.lost.load()) return true;
    XSync(conn_.display, False);
    return g_x_error != 0 || conn_.lost.load();
  }
  // After a failure that has been dealt with, so that later requests are judged on their own.
  void forget_failure() const { g_x_error = 0; }

 private:
  Connection& conn_;
  std::lock_guard<std::mutex> lock_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

std::vector<Monitor> monitors(Display* dpy) {
  std::vector<Monitor> out;
  const Window root = DefaultRootWindow(dpy);
  int count = 0;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    if (XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count)) {
      int primary = 0;
      for (int i = 0; i < count; ++i) {
        if (info[i].primary) primary = i;
      }
      // The main display comes first, as CoreGraphics lists it.
      for (int k = 0; k < count; ++k) {
        const int i = k == 0 ? primary : (k <= primary ? k - 1 : k);
        out.push_back({static_cast<DisplayId>(i + 1),
                       {double(info[i].x), double(info[i].y), double(info[i].width),
                        double(info[i].height)}});
      }
      XRRFreeMonitors(info);
    }
  }
  if (out.empty()) {
    const int screen = DefaultScreen(dpy);
    out.push_back(
        {1, {0, 0, double(DisplayWidth(dpy, screen)), double(DisplayHeight(dpy, screen))}});
  }
  return out;
}

Rect root_rect(Display* dpy) {
  const int screen = DefaultScreen(dpy);
  return {0, 0, double(DisplayWidth(dpy, screen)), double(DisplayHeight(dpy, screen))};
}

// The pixel buffer the last released frame-sized image left behind.
struct SparePixels {
  static constexpr std::size_t kMinimum = 1 << 20;  // smaller images are cheap to make afresh
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
};
SparePixels& spare_pixels() {
  static auto* spare = new SparePixels;  // never destroyed: images may outlive static teardown
  return *spare;
}

// `bytes` bytes of unspecified contents, every one of which the caller overwrites.
std::vector<std::uint8_t> take_pixel_buffer(std::size_t bytes) {
  std::vector<std::uint8_t> out;
  if (bytes >= SparePixels::kMinimum) {
    auto& spare = spare_pixels();
    std::lock_guard lock(spare.mutex);
    if (spare.bytes.size() == bytes) out.swap(spare.bytes);
  }
  if (out.size() != bytes) {
    // A first frame's buffer (8 MB at 1080p): made resident at once rather than a fault a page
    // as it is zeroed.
    out = {};
    out.reserve(bytes);
    base::make_resident(out.data(), bytes);
    out.resize(bytes);
  }
  return out;
}

// Copies a 32-bit TrueColor XImage into BGRA with full alpha.
ImageRef to_image(const XImage* x, int w, int h) {
  if (x->bits_per_pixel != 32) return nullptr;
  auto img = std::make_unique<Image>();
  img->width = static_cast<std::size_t>(w);
  img->height = static_cast<std::size_t>(h);
  img->bgra = take_pixel_buffer(img->width * img->height * 4);
  for (int r = 0; r < h; ++r) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(x->data + r * x->bytes_per_line);
    auto* dst = reinterpret_cast<std::uint32_t*>(img->bgra.data() + r * w * 4);
    int c = 0;
#if defined(__SSE2__)
    // g++ -O2 leaves this loop scalar (it may not version for aliasing): 2 ms a 1080p frame.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; c + 4 <= w; c += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + c));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c), _mm_or_si128(v, alpha));
    }
#endif
    for (; c < w; ++c) dst[c] = src[c] | 0xFF000000u;
  }
  return img;
}

// A w × h area of a drawable (the root window or a pixmap of the screen's depth), through
// the shared segment when the server offers one.
ImageRef grab_drawable(Session& s, Drawable drawable, int x, int y, int w, int h, bool shm_depth) {
  Display* dpy = s.dpy();
  Connection& c = s.conn();
  if (c.shm && shm_depth) {
    if (c.shm_image == nullptr || c.shm_w != w || c.shm_h != h) {
      if (c.shm_image != nullptr) {
        XShmDetach(dpy, &c.segment);
        XDestroyImage(c.shm_image);
        shmdt(c.segment.shmaddr);
        c.shm_image = nullptr;
      }
      const int screen = DefaultScreen(dpy);
      XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                    ZPixmap, nullptr, &c.segment, w, h);
      if (img != nullptr) {
        c.segment.shmid = shmget(IPC_PRIVATE, img->bytes_per_line * img->height, IPC_CREAT | 0600);
        c.segment.shmaddr = img->data = static_cast<char*>(shmat(c.segment.shmid, nullptr, 0));
        c.segment.readOnly = False;
        const bool attached = c.segment.shmaddr != reinterpret_cast<char*>(-1) &&
                              XShmAttach(dpy, &c.segment) != 0 && !s.failed();
        shmctl(c.segment.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        if (attached) {
          // Its pages made and mapped here in one call: the server's first image is written
          // into them, and read from them, without a fault a page on this side.
          madvise(c.segment.shmaddr, static_cast<std::size_t>(img->bytes_per_line) * img->height,
                  MADV_POPULATE_WRITE);
          c.shm_image = img;
          c.shm_w = w;
          c.shm_h = h;
        } else {
          if (c.segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(c.segment.shmaddr);
          img->data = nullptr;
          XDestroyImage(img);
          c.shm = false;  // the server cannot share memory with us (another host or namespace)
        }
      } else {
        c.shm = false;
      }
    }
    if (c.shm_image != nullptr) {
      if (XShmGetImage(dpy, drawable, c.shm_image, x, y, AllPlanes) && !s.failed()) {
        return to_image(c.shm_image, w, h);
      }
    }
  }
  XImage* img = XGetImage(dpy, drawable, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                          AllPlanes, ZPixmap);
  if (img == nullptr || s.failed()) {
    if (img != nullptr) XDestroyImage(img);
    return nullptr;
  }
  ImageRef out = to_image(img, w, h);
  XDestroyImage(img);
  return out;
}

// The screen area (root coordinates), clipped to the root window.
ImageRef grab_root_area(Session& s, Rect area) {
  Display* dpy = s.dpy();
  const Rect root = root_rect(dpy);
  const double x0 = std::max(area.x, root.x), y0 = std::max(area.y, root.y);
  const double x1 = std::min(area.x + area.width, root.width);
  const double y1 = std::min(area.y + area.height, root.height);
  const int x = static_cast<int>(std::floor(x0)), y = static_cast<int>(std::floor(y0));
  const int w = static_cast<int>(std::ceil(x1)) - x, h = static_cast<int>(std::ceil(y1)) - y;
  if (w <= 0 || h <= 0) return nullptr;
  return grab_drawable(s, DefaultRootWindow(dpy), x, y, w, h, true);
}

std::optional<WindowBounds> bounds_locked(Display* dpy, Window window, bool& viewable) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, window, &attrs) == 0) return std::nullopt;
  viewable = attrs.map_state == IsViewable;
  int rx = 0, ry = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child)) {
    return std::nullopt;
  }
  return WindowBounds{rx, ry, static_cast<std::uint32_t>(std::max(attrs.width, 1)),
                      static_cast<std::uint32_t>(std::max(attrs.height, 1))};
}

// The window's own picture, read from its off-screen pixmap; it is redirected the first time.
// The pixmap is named afresh each time: a resize or a new mapping gives the window a new one.
ImageRef own_picture(Session& s, Window window, const XWindowAttributes& attrs, int w, int h) {
  Connection& c = s.conn();
  if (!c.composite) return nullptr;
  Display* dpy = s.dpy();
  const auto id = static_cast<WindowId>(window);
  auto held = std::find(c.redirected.begin(), c.redirected.end(), id);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (held == c.redirected.end()) {
      // Until then the parts under other windows are the window's background, and the server
      // asks the window to paint them: the first picture can lack them for a tick.
      XCompositeRedirectWindow(dpy, window, CompositeRedirectAutomatic);
      if (s.failed()) {
        s.forget_failure();  // the window's visible parts are still there to take
        return nullptr;
      }
      held = c.redirected.insert(c.redirected.end(), id);
    }
    const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, window);
    if (!s.failed()) {
      // The pixmap holds the border too.
      const int border = attrs.border_width;
      ImageRef out = grab_drawable(s, pixmap, border, border, w, h,
                                   attrs.depth == DefaultDepth(dpy, DefaultScreen(dpy)));
      XFreePixmap(dpy, pixmap);
      return out;
    }
    // Not redirected after all (a window that reuses the id of one we redirected): again.
    s.forget_failure();
    c.redirected.erase(held);
    held = c.redirected.end();
  }
  return nullptr;
}

}  // namespace

Image::~Image() {
  if (bgra.size() < SparePixels::kMinimum) return;
  auto& spare = spare_pixels();
  std::lock_guard lock(spare.mutex);
  spare.bytes.swap(bgra);
}

DisplayId main_display_id() {
  Session s;
  if (s.dpy() == nullptr) return 0;
  return monitors(s.dpy()).front().id;
}

Rect display_bounds(DisplayId display) {
  Session s;
  if (s.dpy() == nullptr) return {};
  for (const Monitor& m : monitors(s.dpy())) {
    if (m.id == display) return m.bounds;
  }
  return {};
}

ImageRef display_create_image(DisplayId display) {
  Session s;
  if (s.dpy() == nullptr) return nullptr;
  for (const Monitor& m : monitors(s.dpy())) {
    if (m.id == display) return grab_root_area(s, m.bounds);
  }
  return nullptr;
}

ImageRef window_list_create_image(Rect bounds, std::uint32_t list_options, WindowId window,
                                  std::uint32_t /*image_options*/) {
  Session s;
  Display* dpy = s.dpy();
  if (dpy == nullptr) return nullptr;
  const bool null_rect = bounds.x == 0 && bounds.y == 0 && bounds.width == 0 && bounds.height == 0;
  const bool window_alone = (list_options & kIncludingWindow) != 0 &&
                            (list_options & (kOnScreenAboveWindow | kOnScreenOnly)) == 0;
  if (window_alone) {
    // The window by itself, as CoreGraphics gives it even under other windows. An unmapped
    // (minimised, withdrawn) window has no picture: none, as before.
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, window, &attrs) == 0 || s.failed() ||
        attrs.map_state != IsViewable) {
      return nullptr;
    }
    const int w = std::max(attrs.width, 1), h = std::max(attrs.height, 1);
    if (ImageRef own = own_picture(s, window, attrs, w, h)) return own;
    // Without the extension: what the server holds of the window (its visible parts).
    XImage* img = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (img == nullptr || s.failed()) {
      if (img != nullptr) XDestroyImage(img);
      return nullptr;
    }
    ImageRef out = to_image(img, w, h);
    XDestroyImage(img);
    return out;
  }
  if (null_rect) {
    if (window != kNullWindowId) {
      bool viewable = false;
      const auto b = bounds_locked(dpy, window, viewable);
      if (!b) return nullptr;
      bounds = {double(b->x), double(b->y), double(b->width), double(b->height)};
    } else {
      bounds = root_rect(dpy);
    }
  }
  // Whatever the screen shows in that area, the window and all above it included.
  return grab_root_area(s, bounds);
}

void release_window_image(WindowId window) {
  Session s;
  if (s.dpy() == nullptr) return;
  Connection& c = s.conn();
  const auto held = std::find(c.redirected.begin(), c.redirected.end(), window);
  if (held == c.redirected.end()) return;
  c.redirected.erase(held);
  // A window already destroyed took its redirect with it; the error is ignored.
  XCompositeUnredirectWindow(s.dpy(), window, CompositeRedirectAutomatic);
}

std::optional<WindowBounds> window_bounds(WindowId window) {
  Session s;
  if (s.dpy() == nullptr || window == kNullWindowId) return std::nullopt;
  bool viewable = false;
  auto b = bounds_locked(s.dpy(), window, viewable);
  if (s.failed()) return std::nullopt;
  return b;
}

bool is_window_frontmost(WindowId window, bool exact) {
  Session s;
  Display* dpy = s.dpy();
  if (dpy == nullptr || window == kNullWindowId) return false;
  Window active = 0;
  const Atom prop = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1, False, XA_WINDOW, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    if (items == 1 && format == 32) active = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  if (active == 0) {
    // No window manager: the topmost mapped child of the root counts as frontmost.
    Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n) != 0) {
      for (unsigned i = n; i-- > 0;) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, children[i], &a) != 0 && a.map_state == IsViewable &&
            a.c_class == InputOutput) {
          active = children[i];
          break;
        }
      }
      if (children != nullptr) XFree(children);
    }
  }
  if (s.failed() || active == 0) return false;
  if (active == window) return true;
  if (exact) return false;
  // Same client: X resource ids share the client's base bits.
  const unsigned long mask = ~0x1FFFFFul;
  return (active & mask) == (static_cast<unsigned long>(window) & mask);
}

bool draw_image_into_bitmap(const Image& image, std::uint8_t* bitmap, std::size_t bitmap_size,
                            std::size_t width, std::size_t height, std::size_t bytes_per_row) {
  if (bitmap == nullptr || width == 0 || height == 0 || bytes_per_row < width * 4 ||
      bitmap_size < bytes_per_row * (height - 1) + width * 4) {
    return false;
  }
  if (image.width == 0 || image.height == 0) return true;
  if (image.width == width && image.height == height) {
    for (std::size_t r = 0; r < height; ++r) {
      std::memcpy(bitmap + r * bytes_per_row, image.bgra.data() + r * width * 4, width * 4);
    }
    return true;
  }
  // Low interpolation quality: the nearest source pixel to each destination pixel's centre.
  std::vector<std::size_t> columns(width);
  for (std::size_t x = 0; x < width; ++x) {
    columns[x] = std::min(image.width - 1, (2 * x + 1) * image.width / (2 * width));
  }
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t sy = std::min(image.height - 1, (2 * y + 1) * image.height / (2 * height));
    const auto* src =
        reinterpret_cast<const std::uint32_t*>(image.bgra.data() + sy * image.width * 4);
    auto* dst = reinterpret_cast<std::uint32_t*>(bitmap + y * bytes_per_row);
    for (std::size_t x = 0; x < width; ++x) dst[x] = src[columns[x]];
  }
  return true;
}

}  // namespace macos::still_image
