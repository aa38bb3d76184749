// A small X11 window for the desktop tests: it shows itself with the title and geometry it is
// given and prints every key, button and mapping change it receives as one JSON line. With
// `--animate FPS` it repaints random blocks of itself that many times a second, so that an
// encoder watching it has real work. `--fixed 1` asks the window manager to keep its size.
// `--endless-clipboard MS` makes it own the clipboard and answer every request in INCR pieces of
// 64 KiB that never end, each sent MS milliseconds after the reader took the one before.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/text.hpp"

namespace {

std::string utf8_of(KeySym ks) {
  unsigned long cp = 0;
  if (ks == XK_Return || ks == XK_KP_Enter) return "\n";
  if (ks == XK_Tab) return "\t";
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF))
    cp = ks;
  else if ((ks & 0xFF000000) == 0x01000000)
    cp = ks & 0x00FFFFFF;
  else
    return "";
  std::string out;
  base::text::append_utf8(out, static_cast<char32_t>(cp));
  return out;
}

void emit(const nlohmann::json& j) {
  std::string line = j.dump() + "\n";
  (void)!write(1, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "test window", klass = "CorvaneTestWindow";
  int x = 50, y = 50, w = 400, h = 300, animate = 0;
  bool set_pid = true, fixed = false;
  int endless_clipboard = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--title") title = v;
    if (k == "--class") klass = v;
    if (k == "--x") x = std::atoi(v.c_str());
    if (k == "--y") y = std::atoi(v.c_str());
    if (k == "--w") w = std::atoi(v.c_str());
    if (k == "--h") h = std::atoi(v.c_str());
    if (k == "--animate") animate = std::atoi(v.c_str());
    if (k == "--set-pid") set_pid = v != "0";
    if (k == "--fixed") fixed = v != "0";
    if (k == "--endless-clipboard") endless_clipboard = std::atoi(v.c_str());
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, 0, 0xFFFFFF);
  XSelectInput(d, win,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   StructureNotifyMask | FocusChangeMask);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XStoreName(d, win, title.c_str());
  long pid = getpid();
  if (set_pid)
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  std::string instance = "corvane-test-window";
  std::string class_hint = instance + '\0' + klass + '\0';
  XChangeProperty(d, win, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(class_hint.data()),
                  static_cast<int>(class_hint.size()));
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x, size.y = y, size.width = w, size.height = h;
  if (fixed) {
    size.flags |= PMinSize | PMaxSize;
    size.min_width = size.max_width = w;
    size.min_height = size.max_height = h;
  }
  XSetWMNormalHints(d, win, &size);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, win, &hints);
  // Load the key map now, as a real application does long before anyone types: a client that
  // first reads it while the map is being changed can miss that change.
  XKeyEvent probe{};
  probe.type = KeyPress;
  probe.display = d;
  probe.window = win;
  probe.keycode = 38;
  char probe_text[8];
  KeySym probe_sym = NoSymbol;
  XLookupString(&probe, probe_text, sizeof probe_text, &probe_sym, nullptr);

  XMapWindow(d, win);
  const Atom incr = XInternAtom(d, "INCR", False);
  if (endless_clipboard >= 0)
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), win, CurrentTime);
  XFlush(d);
  Window reader = None;
  Atom reader_property = None;
  const std::string piece(64 * 1024, 'x');

  bool announced = false;
  GC gc = XCreateGC(d, win, 0, nullptr);
  std::minstd_rand random(7);
  // Each frame repaints one block in 64: busy like a video playing in part of a screen, not
  // noise that no encoder can hold to a bit rate.
  auto paint = [&] {
    constexpr int kBlock = 16;
    const int columns = (w + kBlock - 1) / kBlock, rows = (h + kBlock - 1) / kBlock;
    for (int i = 0; i < columns * rows / 64 + 1; ++i) {
      XSetForeground(d, gc, random() & 0xFFFFFF);
      XFillRectangle(d, win, gc, static_cast<int>(random() % columns) * kBlock,
                     static_cast<int>(random() % rows) * kBlock, kBlock, kBlock);
    }
    XFlush(d);
  };
  for (;;) {
    if (animate > 0 && XPending(d) == 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(d), &fds);
      timeval tv{0, 1000000 / animate};
      if (select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv) == 0) {
        paint();
        continue;
      }
    }
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case MapNotify:
        if (!announced) {
          announced = true;
          emit({{"event", "ready"}, {"window", win}});
        }
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case KeyPress:
      case KeyRelease: {
        char buf[32];
        KeySym ks = NoSymbol;
        XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
        const char* name = XKeysymToString(ks);
        emit({{"event", "key"},
              {"type", e.type == KeyPress ? "press" : "release"},
              {"keysym", ks},
              {"name", name ? name : ""},
              {"text", utf8_of(ks)},
              {"state", e.xkey.state},
              {"keycode", e.xkey.keycode}});
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        emit({{"event", "button"},
              {"type", e.type == ButtonPress ? "press" : "release"},
              {"button", e.xbutton.button},
              {"x_root", e.xbutton.x_root},
              {"y_root", e.xbutton.y_root}});
        break;
      case FocusIn:
        emit({{"event", "focus"}});
        break;
      case SelectionRequest: {
        const XSelectionRequestEvent& req = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = req.property;
        long huge = 1L << 30;
        reader = req.requestor;
        reader_property = req.property;
        XSelectInput(d, reader, PropertyChangeMask);
        XChangeProperty(d, reader, reader_property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&huge), 1);
        XSendEvent(d, reader, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
        emit({{"event", "clipboard-request"}});
        break;
      }
      case PropertyNotify:
        if (e.xproperty.window == reader && e.xproperty.atom == reader_property &&
            e.xproperty.state == PropertyDelete) {
          if (endless_clipboard > 0) usleep(static_cast<useconds_t>(endless_clipboard) * 1000);
          XChangeProperty(d, reader, reader_property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(piece.data()),
                          static_cast<int>(piece.size()));
          XFlush(d);
        }
        break;
      default:
        break;
    }
  }
}
