#include "corvane_test/desktop.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane_test {

using namespace std::chrono_literals;

namespace {

bool root_has(Display* d, const char* property) {
  Atom a = XInternAtom(d, property, False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool ok = XGetWindowProperty(d, DefaultRootWindow(d), a, 0, 1, False, AnyPropertyType,
                                     &type, &format, &items, &after, &data) == Success &&
                  type != None;
  if (data) XFree(data);
  return ok;
}

// openbox announces itself before its start-up ends and can leave a request that came in
// meanwhile unanswered until the next event: map a first window, nudging it with root property
// changes, until it manages that window.
bool window_manager_settled(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
  Atom tick = XInternAtom(d, "CORVANE_TEST_TICK", False);
  Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  long n = 0;
  bool managed = wait_until(
      [&] {
        ++n;
        XChangeProperty(d, DefaultRootWindow(d), tick, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&n), 1);
        XSync(d, False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), client_list, 0, 1024, False, XA_WINDOW, &type,
                           &format, &items, &after, &data);
        bool found = false;
        for (unsigned long i = 0; data && i < items; ++i)
          if (reinterpret_cast<unsigned long*>(data)[i] == w) found = true;
        if (data) XFree(data);
        return found;
      },
      20s);
  XDestroyWindow(d, w);
  XSync(d, False);
  return managed;
}

}  // namespace

XDesktop::XDesktop(Options options) {
  // Xvfb picks a free display number itself and tells it on the pipe.
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // -noreset: by default the server resets when its last client leaves and drops a client that
  // is connecting at that moment, which a loaded machine turns into "cannot open display".
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                               "-nolisten", "tcp", "-noreset"},
      ProcessOptions{.keep_fds = {fds[1]}});
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         ::poll(&p, 1, 200) >= 0) {
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  if (!options.window_manager) return;

  window_manager_ = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"},
                                              ProcessOptions{.env = {{"DISPLAY", display_}}});
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) {
    error_ = "cannot open display " + display_;
    return;
  }
  if (!wait_until([&] { return root_has(d, "_NET_SUPPORTING_WM_CHECK"); }, 20s))
    error_ = "openbox did not start";
  else if (!window_manager_settled(d))
    error_ = "openbox does not manage windows";
  XCloseDisplay(d);
}

XDesktop::~XDesktop() {
  window_manager_.reset();
  xvfb_.reset();
}

}  // namespace corvane_test
