// Synthetic input through XTest: macOS key codes mapped to X key symbols of a US layout,
// Unicode text typed through spare key codes mapped for the purpose, wheels as buttons 4 to 7.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <set>
#include <thread>

#include "x11_internal.hpp"

namespace macos::x11 {

namespace {

KeySym keysym_for_mac_keycode(std::uint16_t code, bool command_as_control) {
  switch (code) {
    case 0:
      return XK_a;
    case 1:
      return XK_s;
    case 2:
      return XK_d;
    case 3:
      return XK_f;
    case 4:
      return XK_h;
    case 5:
      return XK_g;
    case 6:
      return XK_z;
    case 7:
      return XK_x;
    case 8:
      return XK_c;
    case 9:
      return XK_v;
    case 11:
      return XK_b;
    case 12:
      return XK_q;
    case 13:
      return XK_w;
    case 14:
      return XK_e;
    case 15:
      return XK_r;
    case 16:
      return XK_y;
    case 17:
      return XK_t;
    case 18:
      return XK_1;
    case 19:
      return XK_2;
    case 20:
      return XK_3;
    case 21:
      return XK_4;
    case 22:
      return XK_6;
    case 23:
      return XK_5;
    case 24:
      return XK_equal;
    case 25:
      return XK_9;
    case 26:
      return XK_7;
    case 27:
      return XK_minus;
    case 28:
      return XK_8;
    case 29:
      return XK_0;
    case 30:
      return XK_bracketright;
    case 31:
      return XK_o;
    case 32:
      return XK_u;
    case 33:
      return XK_bracketleft;
    case 34:
      return XK_i;
    case 35:
      return XK_p;
    case 36:
      return XK_Return;
    case 37:
      return XK_l;
    case 38:
      return XK_j;
    case 39:
      return XK_apostrophe;
    case 40:
      return XK_k;
    case 41:
      return XK_semicolon;
    case 42:
      return XK_backslash;
    case 43:
      return XK_comma;
    case 44:
      return XK_slash;
    case 45:
      return XK_n;
    case 46:
      return XK_m;
    case 47:
      return XK_period;
    case 48:
      return XK_Tab;
    case 49:
      return XK_space;
    case 50:
      return XK_grave;
    case 51:
      return XK_BackSpace;
    case 53:
      return XK_Escape;
    case 55:
      return command_as_control ? XK_Control_L : XK_Super_L;
    case 56:
      return XK_Shift_L;
    case 57:
      return XK_Caps_Lock;
    case 58:
      return XK_Alt_L;
    case 59:
      return XK_Control_L;
    case 60:
      return XK_Shift_R;
    case 61:
      return XK_Alt_R;
    case 62:
      return XK_Control_R;
    case 65:
      return XK_KP_Decimal;
    case 67:
      return XK_KP_Multiply;
    case 69:
      return XK_KP_Add;
    case 71:
      return XK_Num_Lock;
    case 75:
      return XK_KP_Divide;
    case 78:
      return XK_KP_Subtract;
    case 82:
      return XK_KP_0;
    case 83:
      return XK_KP_1;
    case 84:
      return XK_KP_2;
    case 85:
      return XK_KP_3;
    case 86:
      return XK_KP_4;
    case 87:
      return XK_KP_5;
    case 88:
      return XK_KP_6;
    case 89:
      return XK_KP_7;
    case 91:
      return XK_KP_8;
    case 92:
      return XK_KP_9;
    case 96:
      return XK_F5;
    case 97:
      return XK_F6;
    case 98:
      return XK_F7;
    case 99:
      return XK_F3;
    case 100:
      return XK_F8;
    case 101:
      return XK_F9;
    case 103:
      return XK_F11;
    case 105:
      return XK_F13;
    case 107:
      return XK_F14;
    case 109:
      return XK_F10;
    case 110:
      return XK_Menu;
    case 111:
      return XK_F12;
    case 113:
      return XK_F15;
    case 114:
      return XK_Insert;
    case 115:
      return XK_Home;
    case 116:
      return XK_Prior;
    case 117:
      return XK_Delete;
    case 118:
      return XK_F4;
    case 119:
      return XK_End;
    case 120:
      return XK_F2;
    case 121:
      return XK_Next;
    case 122:
      return XK_F1;
    case 123:
      return XK_Left;
    case 124:
      return XK_Right;
    case 125:
      return XK_Down;
    case 126:
      return XK_Up;
    default:
      return NoSymbol;
  }
}

KeySym keysym_for_char(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

class X11EventPoster final : public EventPoster {
 public:
  explicit X11EventPoster(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}

  ~X11EventPoster() override {
    // Give the spare key codes back.
    std::lock_guard lock(d_->conn->mutex());
    Display* dpy = d_->conn->display();
    for (const auto& [kc, ks] : mapped_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy, kc, 2, none, 1);
    }
    XSync(dpy, False);
  }

  std::uint64_t flags_state(std::int32_t) override {
    std::lock_guard lock(d_->conn->mutex());
    Display* dpy = d_->conn->display();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, d_->conn->root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
    std::uint64_t flags = 0;
    if (mask & LockMask) flags |= kFlagAlphaShift;
    if (mask & ShiftMask) flags |= kFlagShift;
    if (mask & ControlMask) flags |= kFlagControl;
    if (mask & Mod1Mask) flags |= kFlagAlternate;
    if (mask & Mod4Mask) flags |= kFlagCommand;
    return flags;
  }

  std::optional<Point> cursor_location() override {
    std::lock_guard lock(d_->conn->mutex());
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_->conn->display(), d_->conn->root(), &root, &child, &rx, &ry, &wx, &wy,
                       &mask))
      return std::nullopt;
    return Point{static_cast<double>(rx), static_cast<double>(ry)};
  }

  void post(const InputEvent& e) override {
    std::lock_guard lock(d_->conn->mutex());
    Display* dpy = d_->conn->display();
    switch (e.type) {
      case EventType::mouse_moved:
      case EventType::left_mouse_dragged:
      case EventType::right_mouse_dragged:
        move(dpy, e.location);
        break;
      case EventType::left_mouse_down:
      case EventType::left_mouse_up:
      case EventType::right_mouse_down:
      case EventType::right_mouse_up: {
        move(dpy, e.location);
        bool down = e.type == EventType::left_mouse_down || e.type == EventType::right_mouse_down;
        unsigned int button = e.button == MouseButton::right ? 3 : 1;
        XTestFakeButtonEvent(dpy, button, down, CurrentTime);
        break;
      }
      case EventType::scroll_wheel:
        wheel(dpy, e.wheel1, 4, 5);
        if (e.wheel_count >= 2) wheel(dpy, e.wheel2, 6, 7);
        break;
      case EventType::key_down:
      case EventType::key_up:
        if (!e.unicode.empty()) {
          // The whole text goes with the key-down; the key-up that follows carries it again.
          if (e.type == EventType::key_down)
            with_modifiers(dpy, e.flags, [&] { type_text(dpy, e.unicode); });
        } else {
          key(dpy, e.keycode, e.type == EventType::key_down, e.flags);
        }
        break;
    }
    // Sent, not waited for, as a posted event is on macOS: a click's press reaches the server
    // without waiting for the round trip of its move, and a burst of input is not paced by round
    // trips to the server. The connection keeps their order.
    XFlush(dpy);
  }

 private:
  void move(Display* dpy, Point p) {
    XTestFakeMotionEvent(dpy, -1, static_cast<int>(std::lround(p.x)),
                         static_cast<int>(std::lround(p.y)), CurrentTime);
  }

  void wheel(Display* dpy, std::int32_t pixels, unsigned int positive, unsigned int negative) {
    if (pixels == 0) return;
    // One notch per 24 pixels, the step the host posts.
    long notches = std::max<long>(1, std::lround(std::abs(static_cast<double>(pixels)) / 24.0));
    notches = std::min<long>(notches, 100);
    unsigned int button = pixels > 0 ? positive : negative;
    for (long i = 0; i < notches; ++i) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
  }

  void key(Display* dpy, std::uint16_t mac_code, bool down, std::optional<std::uint64_t> flags) {
    KeySym ks = keysym_for_mac_keycode(mac_code, d_->options.command_as_control);
    if (ks == NoSymbol) return;
    KeyCode kc = XKeysymToKeycode(dpy, ks);
    if (!kc) return;
    if (ks == XK_Caps_Lock) {
      // Caps Lock toggles with its key-down alone.
      if (down) {
        XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
        XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
      }
      return;
    }
    if (modifier_group(mac_code)) {
      // Command and Control may be one X key: it goes up only when neither holds it, so the
      // Command+letter the host posts for a held Control does not let go of that Control.
      if (down) {
        bool was = holds(dpy, kc);
        held_.insert(mac_code);
        if (!was) XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
      } else {
        held_.erase(mac_code);
        if (!holds(dpy, kc)) XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
      }
      return;
    }
    if (!down) {
      XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
      return;
    }
    with_modifiers(dpy, flags, [&] { XTestFakeKeyEvent(dpy, kc, True, CurrentTime); });
  }

  // The X modifier a macOS modifier key stands for: 0 for other keys.
  unsigned int modifier_group(std::uint16_t mac_code) const {
    switch (mac_code) {
      case 56:
      case 60:
        return ShiftMask;
      case 59:
      case 62:
        return ControlMask;
      case 58:
      case 61:
        return Mod1Mask;
      case 55:
        return d_->options.command_as_control ? ControlMask : Mod4Mask;
      default:
        return 0;
    }
  }

  unsigned int modifiers_of(std::uint64_t flags) const {
    unsigned int mask = 0;
    if (flags & kFlagShift) mask |= ShiftMask;
    if (flags & kFlagControl) mask |= ControlMask;
    if (flags & kFlagAlternate) mask |= Mod1Mask;
    if (flags & kFlagCommand) mask |= d_->options.command_as_control ? ControlMask : Mod4Mask;
    return mask;
  }

  KeyCode x_key(Display* dpy, std::uint16_t mac_code) const {
    return XKeysymToKeycode(dpy, keysym_for_mac_keycode(mac_code, d_->options.command_as_control));
  }

  bool holds(Display* dpy, KeyCode kc) const {
    for (std::uint16_t code : held_)
      if (x_key(dpy, code) == kc) return true;
    return false;
  }

  // A key event carries its own modifiers on macOS, whatever modifier keys are down: text goes
  // with none, so a Control held for a paste shortcut does not turn pasted text into shortcuts.
  // Here the held modifier keys the event's flags leave out are let go of around it, and those it
  // names without a held key are pressed around it.
  template <typename F>
  void with_modifiers(Display* dpy, std::optional<std::uint64_t> flags, F&& post_key) {
    if (!flags) {
      post_key();
      return;
    }
    const unsigned int wanted = modifiers_of(*flags);
    std::vector<KeyCode> lifted, added;
    unsigned int held = 0;
    for (std::uint16_t code : held_) {
      unsigned int group = modifier_group(code);
      held |= group;
      KeyCode kc = x_key(dpy, code);
      if (!(wanted & group) && kc && std::find(lifted.begin(), lifted.end(), kc) == lifted.end())
        lifted.push_back(kc);
    }
    for (auto [mask, ks] : {std::pair{ShiftMask, XK_Shift_L}, std::pair{ControlMask, XK_Control_L},
                            std::pair{Mod1Mask, XK_Alt_L}, std::pair{Mod4Mask, XK_Super_L}}) {
      if (!(wanted & mask) || (held & mask)) continue;
      if (KeyCode kc = XKeysymToKeycode(dpy, ks)) added.push_back(kc);
    }
    for (KeyCode kc : lifted) XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    for (KeyCode kc : added) XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
    post_key();
    for (KeyCode kc : added) XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    for (KeyCode kc : lifted) XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
  }

  void type_text(Display* dpy, const std::u16string& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        continue;
      }
      type_char(dpy, keysym_for_char(c));
    }
  }

  void type_char(Display* dpy, KeySym ks) {
    KeyCode kc = XKeysymToKeycode(dpy, ks);
    if (kc && !is_spare_mapping(kc)) {
      KeySym base = XkbKeycodeToKeysym(dpy, kc, 0, 0);
      KeySym shifted = XkbKeycodeToKeysym(dpy, kc, 0, 1);
      if (base == ks || shifted == ks) {
        KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
        bool need_shift = base != ks;
        if (need_shift && shift) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
        XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
        XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
        if (need_shift && shift) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
        return;
      }
    }
    kc = spare_for(dpy, ks);
    if (!kc) return;
    XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
  }

  bool is_spare_mapping(KeyCode kc) const {
    for (const auto& [k, s] : mapped_)
      if (k == kc) return true;
    return false;
  }

  // A spare key code bound to the key symbol. Bindings stay until their code is needed for
  // another symbol (least recently used first), so a client that reads its key map late still
  // sees the symbol the key was typed with.
  KeyCode spare_for(Display* dpy, KeySym ks) {
    for (auto it = mapped_.begin(); it != mapped_.end(); ++it) {
      if (it->second == ks) {
        mapped_.splice(mapped_.end(), mapped_, it);
        return mapped_.back().first;
      }
    }
    if (!spares_loaded_) load_spares(dpy);
    KeyCode kc = 0;
    if (!spares_.empty()) {
      kc = spares_.back();
      spares_.pop_back();
    } else if (!mapped_.empty()) {
      kc = mapped_.front().first;
      mapped_.pop_front();
    } else {
      return 0;
    }
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, kc, 2, syms, 1);
    XSync(dpy, False);
    mapped_.emplace_back(kc, ks);
    // Let clients see the new mapping before the key arrives: a browser reads its key map again
    // a while after the change, and on a loaded machine 10 ms lost the first symbol of a text.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return kc;
  }

  void load_spares(Display* dpy) {
    spares_loaded_ = true;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return;
    for (int kc = min; kc <= max; ++kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j)
        if (map[(kc - min) * per + j] != NoSymbol) empty = false;
      if (empty) spares_.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  std::shared_ptr<Desktop> d_;
  // The modifier keys down as the host posted them, by macOS key code.
  std::set<std::uint16_t> held_;
  bool spares_loaded_ = false;
  std::vector<KeyCode> spares_;
  std::list<std::pair<KeyCode, KeySym>> mapped_;
};

}  // namespace

std::shared_ptr<EventPoster> make_event_poster(std::shared_ptr<Desktop> d) {
  return std::make_shared<X11EventPoster>(std::move(d));
}

}  // namespace macos::x11
