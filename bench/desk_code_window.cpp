// The picture side of the glass-to-glass benchmark (bench/glass_to_glass.py): a borderless window
// at 0,0 that shows a new 16-bit frame counter every 1/fps s as big black and white blocks, and
// prints when each code reached the screen as {"code":N,"t_us":T} (CLOCK_REALTIME, µs).
//
//   desk_code_window --w 1920 --h 1080 [--fps 60] [--out codes.jsonl]
//
// Layout (the page decodes it from the same numbers, as fractions of the picture): blocks of
// side b = max(48, min(w/20, h/10)), two rows of 18 at (b, b): the top row is a white start
// block, bits 15..0 (white = 1) and a black stop block; the bottom row is its negative, so a
// block that is neither clearly black nor clearly white (a frame caught mid-change or smeared by
// the encoder) shows as a disagreement instead of a wrong code. Below it, a page of "text" scrolls
// and a box moves, so the encoder has the kind of work a desktop gives it.
#include <X11/Xlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kBits = 16;
constexpr int kColumns = kBits + 2;

struct Options {
  int w = 1280, h = 720, fps = 60;
  std::string out;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--w")
      o.w = std::atoi(v);
    else if (k == "--h")
      o.h = std::atoi(v);
    else if (k == "--fps")
      o.fps = std::atoi(v);
    else if (k == "--out")
      o.out = v;
  }
  o.fps = std::clamp(o.fps, 1, 240);
  return o;
}

std::int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::uint32_t next_random(std::uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  FILE* out = o.out.empty() ? stdout : std::fopen(o.out.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "cannot write %s: %s\n", o.out.c_str(), std::strerror(errno));
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int depth = DefaultDepth(d, screen);
  const auto uw = static_cast<unsigned>(o.w), uh = static_cast<unsigned>(o.h);

  // Override-redirect: no frame, no placement by the window manager, exactly at 0,0.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x808080;
  Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, uw, uh, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XStoreName(d, win, "Corvane code window");
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);

  const int b = std::max(48, std::min(o.w / 20, o.h / 10));
  const int code_x = b, code_y = b;
  const auto code_w = static_cast<unsigned>(kColumns * b), code_h = static_cast<unsigned>(2 * b);

  // The scrolling page: a pixmap twice the area's height of word-like dark bars on light grey,
  // copied from a moving offset each frame.
  const int page_x = b / 2, page_y = code_y + 3 * b;
  const int page_w = std::max(64, o.w - b), page_h = std::max(64, o.h - page_y - b / 2);
  const auto upw = static_cast<unsigned>(page_w), uph = static_cast<unsigned>(page_h);
  Pixmap page = XCreatePixmap(d, win, upw, 2 * uph, static_cast<unsigned>(depth));
  XSetForeground(d, gc, 0xE8E8E8);
  XFillRectangle(d, page, gc, 0, 0, upw, 2 * uph);
  std::uint32_t seed = 0x2545F491;
  const int line = 18;
  for (int y = 6; y + 12 < page_h; y += line) {
    for (int x = 10; x < page_w - 20;) {
      const int word = 12 + static_cast<int>(next_random(seed) % 70);
      XSetForeground(d, gc, (next_random(seed) % 9 == 0) ? 0x2050A0 : 0x303030);
      XFillRectangle(d, page, gc, x, y, static_cast<unsigned>(std::min(word, page_w - 10 - x)), 10);
      XFillRectangle(d, page, gc, x, y + page_h,
                     static_cast<unsigned>(std::min(word, page_w - 10 - x)), 10);
      x += word + 8;
    }
  }
  Pixmap code = XCreatePixmap(d, win, code_w, code_h, static_cast<unsigned>(depth));

  XSetForeground(d, gc, 0x808080);
  XFillRectangle(d, win, gc, 0, 0, uw, uh);
  XSync(d, False);

  const std::int64_t period = 1'000'000'000 / o.fps;
  std::int64_t next = now_ns(CLOCK_MONOTONIC);
  const int box = b;
  for (std::uint32_t frame = 0;; ++frame) {
    const std::uint16_t n = static_cast<std::uint16_t>(frame);
    // The code goes to a pixmap first and reaches the window in one request, so a capture
    // between two requests never sees half a code.
    XRectangle blocks[2][2 * kColumns];  // [white?][...]
    int count[2] = {0, 0};
    for (int row = 0; row < 2; ++row) {
      for (int col = 0; col < kColumns; ++col) {
        const bool bit = col == 0 || (col < kColumns - 1 && ((n >> (kBits - col)) & 1u) != 0);
        const int white = (row == 0) == bit ? 1 : 0;
        blocks[white][count[white]++] = {static_cast<short>(col * b), static_cast<short>(row * b),
                                         static_cast<unsigned short>(b),
                                         static_cast<unsigned short>(b)};
      }
    }
    for (int white = 0; white < 2; ++white) {
      XSetForeground(d, gc, white ? 0xFFFFFF : 0x000000);
      XFillRectangles(d, code, gc, blocks[white], count[white]);
    }
    const int scroll = static_cast<int>((frame * 2) % static_cast<unsigned>(page_h));
    XCopyArea(d, page, win, gc, 0, scroll, upw, uph, page_x, page_y);
    const int span = std::max(1, page_w - box);
    const int bx = page_x + static_cast<int>((frame * 7) % static_cast<unsigned>(2 * span));
    XSetForeground(d, gc, 0xC04020);
    XFillRectangle(d, win, gc, bx < page_x + span ? bx : page_x + 2 * span - (bx - page_x),
                   page_y + page_h / 3, static_cast<unsigned>(box), static_cast<unsigned>(box));
    XCopyArea(d, code, win, gc, 0, 0, code_w, code_h, code_x, code_y);
    XSync(d, False);
    const std::int64_t shown = now_ns(CLOCK_REALTIME) / 1000;
    std::fprintf(out, "{\"code\":%u,\"t_us\":%lld}\n", static_cast<unsigned>(n),
                 static_cast<long long>(shown));
    std::fflush(out);

    next += period;
    const std::int64_t late = now_ns(CLOCK_MONOTONIC) - next;
    if (late > period) next += (late / period) * period;  // fell behind: skip, never burst
    timespec until{static_cast<time_t>(next / 1'000'000'000),
                   static_cast<long>(next % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
}
