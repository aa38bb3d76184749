// Window images from a real X server (Xvfb): a window taken by itself gives its own picture
// even where other windows cover it or the screen's edge cuts it, and the screen still shows it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "corvane_test/desktop.hpp"
#include "macos/still_image.hpp"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

namespace macos::still_image {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kBackground = 0x808080;
constexpr unsigned long kLeft = 0x3366cc;   // the window's left half
constexpr unsigned long kRight = 0xcc3333;  // and its right half
constexpr unsigned long kCover = 0x22aa22;  // the window over it

// The B G R bytes of an image's pixel as 0xRRGGBB.
unsigned long pixel_at(const Image& image, std::size_t x, std::size_t y) {
  const std::uint8_t* p = image.bgra.data() + (y * image.width + x) * 4;
  return (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[0];
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

class StillImageX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<corvane_test::XDesktop>();
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    setenv("DISPLAY", desktop_->display().c_str(), 1);
    dpy_ = XOpenDisplay(desktop_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    desktop_.reset();
  }

  // A client window that paints its two halves whenever the server asks (as a real one does).
  Window painted_window(int x, int y, int w, int h) {
    const Window win =
        XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, kBackground);
    XSelectInput(dpy_, win, ExposureMask);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    paint(win);
    return win;
  }
  void paint(Window win) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, win, &a);
    GC gc = XCreateGC(dpy_, win, 0, nullptr);
    XSetForeground(dpy_, gc, kLeft);
    XFillRectangle(dpy_, win, gc, 0, 0, a.width / 2, a.height);
    XSetForeground(dpy_, gc, kRight);
    XFillRectangle(dpy_, win, gc, a.width / 2, 0, a.width - a.width / 2, a.height);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  void answer_exposures(Window win) {
    XSync(dpy_, False);
    bool exposed = false;
    XEvent e;
    while (XCheckTypedWindowEvent(dpy_, win, Expose, &e)) exposed = true;
    if (exposed) paint(win);
  }
  Window cover(int x, int y, int w, int h) {
    const Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, kCover);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  // The window by itself, as the capture engine asks for it when the window is not in front;
  // taken until its picture is the window's own (the client repaints what the server asks).
  ImageRef window_alone(Window win, unsigned w, unsigned h) {
    ImageRef image;
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      answer_exposures(win);
      image = window_list_create_image(Rect{}, kIncludingWindow, static_cast<WindowId>(win),
                                       kImageBoundsIgnoreFraming);
      if (image && image->width == w && image->height == h && pixel_at(*image, 1, 1) == kLeft &&
          pixel_at(*image, w - 2, h - 2) == kRight && pixel_at(*image, w / 2 - 1, h / 2) == kLeft) {
        break;
      }
    }
    return image;
  }

  // Whether some client keeps the window redirected (only then has it a pixmap to name).
  bool redirected(Window win) {
    auto* previous = XSetErrorHandler(ignore_errors);
    XSync(dpy_, False);
    const Pixmap pixmap = XCompositeNameWindowPixmap(dpy_, win);
    // A pixmap named for an unredirected window does not exist: its geometry cannot be read.
    Window root = 0;
    int x = 0, y = 0;
    unsigned pw = 0, ph = 0, border = 0, depth = 0;
    const bool exists = XGetGeometry(dpy_, pixmap, &root, &x, &y, &pw, &ph, &border, &depth) != 0;
    if (exists) XFreePixmap(dpy_, pixmap);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    return exists;
  }

  std::unique_ptr<corvane_test::XDesktop> desktop_;
  Display* dpy_ = nullptr;
};

TEST_F(StillImageX11, AWindowTakenByItselfIsItsOwnPicture) {
  struct Case {
    const char* what;
    int x, y;            // the window, 320 x 200
    int cx, cy, cw, ch;  // what covers it (no cover when cw is 0)
  } cases[] = {
      {"fully covered", 200, 150, 150, 100, 500, 350},
      {"half covered", 200, 150, 360, 100, 400, 300},
      {"beyond the screen's left edge", -120, 150, 0, 0, 0, 0},
      {"covered and beyond the bottom edge", 400, 700, 350, 650, 450, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Window win = painted_window(c.x, c.y, 320, 200);
    const Window over = c.cw > 0 ? cover(c.cx, c.cy, c.cw, c.ch) : 0;
    const ImageRef image = window_alone(win, 320, 200);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 320u);
    ASSERT_EQ(image->height, 200u);
    const struct {
      std::size_t x, y;
      unsigned long want;
    } samples[] = {{1, 1, kLeft}, {159, 100, kLeft}, {160, 100, kRight}, {318, 198, kRight}};
    for (const auto& p : samples) {
      EXPECT_EQ(pixel_at(*image, p.x, p.y), p.want) << "at " << p.x << "," << p.y;
    }
    if (over != 0) XDestroyWindow(dpy_, over);
    release_window_image(static_cast<WindowId>(win));
    XDestroyWindow(dpy_, win);
    XSync(dpy_, False);
  }
}

TEST_F(StillImageX11, TheScreenStillShowsTheWindowAndItIsLetGoOnce) {
  const Window win = painted_window(100, 100, 320, 200);
  const Window over = cover(300, 100, 200, 200);  // over its right half
  ASSERT_TRUE(window_alone(win, 320, 200));
  EXPECT_TRUE(redirected(win));
  // The screen shows the window's uncovered half and the cover, as before.
  const ImageRef screen = display_create_image(main_display_id());
  ASSERT_TRUE(screen);
  EXPECT_EQ(pixel_at(*screen, 150, 200), kLeft);
  EXPECT_EQ(pixel_at(*screen, 400, 200), kCover);
  // A second picture keeps the one redirect.
  ASSERT_TRUE(window_alone(win, 320, 200));
  release_window_image(static_cast<WindowId>(win));
  EXPECT_FALSE(redirected(win));
  release_window_image(static_cast<WindowId>(win));  // a second release is nothing
  XDestroyWindow(dpy_, over);
  XSync(dpy_, False);
}

TEST_F(StillImageX11, UnmappedAndDestroyedWindowsHaveNoPicture) {
  const Window win = painted_window(100, 100, 320, 200);
  ASSERT_TRUE(window_alone(win, 320, 200));
  XUnmapWindow(dpy_, win);
  XSync(dpy_, False);
  EXPECT_FALSE(window_list_create_image(Rect{}, kIncludingWindow, static_cast<WindowId>(win),
                                        kImageBoundsIgnoreFraming));
  // Mapped again, it has a new pixmap, which the next picture names.
  XMapRaised(dpy_, win);
  XSync(dpy_, False);
  EXPECT_TRUE(window_alone(win, 320, 200));
  XDestroyWindow(dpy_, win);
  XSync(dpy_, False);
  EXPECT_FALSE(window_list_create_image(Rect{}, kIncludingWindow, static_cast<WindowId>(win),
                                        kImageBoundsIgnoreFraming));
  release_window_image(static_cast<WindowId>(win));  // gone already: nothing to undo
  // The connection still serves the next window.
  const Window next = painted_window(50, 50, 320, 200);
  EXPECT_TRUE(window_alone(next, 320, 200));
  release_window_image(static_cast<WindowId>(next));
}

}  // namespace
}  // namespace macos::still_image
