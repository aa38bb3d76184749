// Remote input actions turned into synthetic mouse, wheel and keyboard events.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "macos/events.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {

namespace macos {

namespace {
using std::chrono::milliseconds;

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void post(Host& host, const mac::InputEvent& e) { host.sys.events->post(e); }
}  // namespace

mac::Point current_cursor_location(Host& host) {
  if (auto p = host.sys.events->cursor_location()) return *p;
  std::lock_guard lock(host.input_mutex);
  return host.input.cursor;
}

void reset_modifiers(Host& host) {
  std::lock_guard lock(host.input_mutex);
  host.input.held_flags = 0;
}

void inject_mouse_move_abs(Host& host, std::int32_t x, std::int32_t y) {
  mac::Point p{static_cast<double>(x), static_cast<double>(y)};
  bool left, right;
  std::uint64_t held;
  {
    std::lock_guard lock(host.input_mutex);
    host.input.cursor = p;
    left = host.input.left_down;
    right = host.input.right_down;
    held = host.input.held_flags;
  }
  mac::InputEvent e =
      left ? mac::InputEvent::mouse(mac::EventType::left_mouse_dragged, p, mac::MouseButton::left)
      : right
          ? mac::InputEvent::mouse(mac::EventType::right_mouse_dragged, p, mac::MouseButton::right)
          : mac::InputEvent::mouse(mac::EventType::mouse_moved, p, mac::MouseButton::left);
  if (held != 0) e.flags = held;
  post(host, e);
}

void inject_mouse_button(Host& host, bool left, bool down) {
  mac::Point p = current_cursor_location(host);
  std::int64_t state;
  std::uint64_t held;
  {
    std::lock_guard lock(host.input_mutex);
    MacInputState& s = host.input;
    s.cursor = p;
    (left ? s.left_down : s.right_down) = down;
    if (down) {
      auto now = host.sys.clock->now();
      std::int64_t count = 1;
      if (s.last_click_at) {
        auto elapsed =
            std::max(now - *s.last_click_at, std::chrono::steady_clock::duration::zero());
        double dx = p.x - s.last_click_position.x;
        double dy = p.y - s.last_click_position.y;
        if (elapsed <= kMultiClickInterval && dx * dx + dy * dy <= 36)
          count = s.click_count % 3 + 1;
      }
      s.click_count = count;
      s.last_click_at = now;
      s.last_click_position = p;
    }
    state = std::max<std::int64_t>(s.click_count, 1);
    held = s.held_flags;
  }
  mac::EventType type =
      left ? (down ? mac::EventType::left_mouse_down : mac::EventType::left_mouse_up)
           : (down ? mac::EventType::right_mouse_down : mac::EventType::right_mouse_up);
  mac::InputEvent e =
      mac::InputEvent::mouse(type, p, left ? mac::MouseButton::left : mac::MouseButton::right);
  if (held != 0) e.flags = held;
  e.click_state = state;
  post(host, e);
}

void inject_mouse_scroll(Host& host, std::int32_t steps) {
  post(host, mac::InputEvent::scroll(mac::ScrollUnit::pixel, 1,
                                     saturate_i32(static_cast<std::int64_t>(steps) * 24), 0));
}

void inject_mouse_hscroll(Host& host, std::int32_t steps) {
  post(host, mac::InputEvent::scroll(mac::ScrollUnit::pixel, 2, 0,
                                     saturate_i32(-static_cast<std::int64_t>(steps) * 24)));
}

void inject_virtual_key(Host& host, std::uint16_t vk, bool down) {
  auto code = vk_to_macos_keycode(vk);
  if (!code) return;
  if (vk == 0x14 && !down) return;  // Caps Lock toggles on its key-down alone
  std::uint64_t caps =
      host.sys.events->flags_state(mac::kEventSourceStateCombinedSession) & mac::kFlagAlphaShift;
  std::uint64_t flags;
  {
    std::lock_guard lock(host.input_mutex);
    if (std::uint64_t mask = modifier_group_mask(vk)) {
      if (down)
        host.input.held_flags |= mask;
      else
        host.input.held_flags &= ~mask;
    }
    flags = caps | host.input.held_flags;
  }
  if (vk == 0x14) flags ^= mac::kFlagAlphaShift;
  mac::InputEvent e = mac::InputEvent::keyboard(*code, down);
  e.flags = flags;
  post(host, e);
}

void inject_key_tap(Host& host, std::uint16_t vk) {
  inject_virtual_key(host, vk, true);
  host.sys.clock->sleep_for(milliseconds(20));
  inject_virtual_key(host, vk, false);
}

void inject_modifier_combination(Host& host, std::uint16_t modifier_vk, std::uint64_t flags,
                                 std::uint16_t key_vk) {
  auto mod = vk_to_macos_keycode(modifier_vk);
  auto key = vk_to_macos_keycode(key_vk);
  if (!mod || !key) return;
  std::uint64_t saved;
  {
    std::lock_guard lock(host.input_mutex);
    saved = host.input.held_flags;
    host.input.held_flags = 0;
  }
  auto send = [&](std::uint16_t code, bool down, std::uint64_t f) {
    mac::InputEvent e = mac::InputEvent::keyboard(code, down);
    e.flags = f;
    post(host, e);
  };
  send(*mod, true, flags);
  host.sys.clock->sleep_for(milliseconds(20));
  send(*key, true, flags);
  host.sys.clock->sleep_for(milliseconds(20));
  send(*key, false, flags);
  host.sys.clock->sleep_for(milliseconds(15));
  send(*mod, false, 0);
  host.sys.clock->sleep_for(milliseconds(20));
  std::lock_guard lock(host.input_mutex);
  host.input.held_flags = saved;
}

void inject_unicode_text(Host& host, std::string_view text) {
  if (text.empty()) return;
  reset_modifiers(host);
  const std::u16string units = mac::utf16_of(text);
  for (std::size_t i = 0; i < units.size();) {
    std::size_t n = std::min<std::size_t>(20, units.size() - i);
    // A surrogate pair stays within one event.
    if (n == 20 && i + n < units.size() && units[i + n - 1] >= 0xD800 && units[i + n - 1] <= 0xDBFF)
      --n;
    std::u16string chunk = units.substr(i, n);
    for (bool down : {true, false}) {
      mac::InputEvent e = mac::InputEvent::keyboard(0, down);
      e.flags = 0;
      e.unicode = chunk;
      post(host, e);
    }
    i += n;
  }
}

}  // namespace macos

namespace {

using std::chrono::milliseconds;

void shift_ups(macos::Host& host) {
  for (std::uint16_t vk : {0x10, 0xA0, 0xA1}) macos::inject_virtual_key(host, vk, false);
}

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

ScreenPoint map_normalized_coords(const WindowBounds& rect, double x, double y) {
  auto axis = [](double v, std::uint32_t extent, std::int32_t origin) {
    v = std::clamp(v, 0.0, 1000.0);  // NaN passes and rounds to 0
    double scaled = v / 1000.0 * static_cast<double>(extent == 0 ? 1 : extent);
    auto offset = static_cast<std::uint32_t>(macos::pixel_round(scaled));
    return static_cast<std::int32_t>(offset + static_cast<std::uint32_t>(origin));
  };
  return ScreenPoint{axis(x, rect.width, rect.x), axis(y, rect.height, rect.y)};
}

void PlatformController::key_loop(const std::vector<nlohmann::json>& keys, bool press) {
  macos::Host& host = *host_;
  for (const nlohmann::json& key : keys) {
    if (key.is_string()) {
      const auto& s = key.get_ref<const std::string&>();
      if (s.size() == 1 && is_ascii_punctuation(static_cast<unsigned char>(s[0]))) {
        if (press) {
          shift_ups(host);
          macos::inject_unicode_text(host, s);
        }
        continue;
      }
    }
    auto vk = map_key_value_to_vk(key);
    if (!vk) {
      if (press && key.is_string()) {
        const auto& s = key.get_ref<const std::string&>();
        if (base::text::is_valid_utf8(s) && base::text::scalar_count(s) == 1)
          macos::inject_unicode_text(host, s);
      }
      continue;
    }
    bool control = false, command = false, shift = false, option = false;
    {
      std::lock_guard lock(pressed_keys_mutex);
      if (press)
        pressed_keys.insert(*vk);
      else
        pressed_keys.erase(*vk);
      for (std::uint16_t k : pressed_keys) {
        std::uint64_t m = macos::modifier_group_mask(k);
        control |= m == ::macos::kFlagControl;
        command |= m == ::macos::kFlagCommand;
        shift |= m == ::macos::kFlagShift;
        option |= m == ::macos::kFlagAlternate;
      }
    }
    if (press && (*vk == 0x41 || *vk == 0x43 || *vk == 0x56 || *vk == 0x58)) {
      bool terminal = macos::is_foreground_window_terminal(host);
      if ((control || command) && !shift && !option && (command || *vk == 0x56 || !terminal)) {
        macos::inject_modifier_combination(host, 0x5B, ::macos::kFlagCommand, *vk);
        if (*vk == 0x43 || *vk == 0x58) clipboard_dirty = true;
        continue;
      }
    }
    if (press && *vk == 0x0D) shift_ups(host);
    macos::inject_virtual_key(host, *vk, press);
  }
}

void PlatformController::replace_sequence(const RemoteBehaviorData& input) {
  macos::Host& host = *host_;
  std::string trimmed = input.text.value_or("");
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
  bool has_text = input.text && !trimmed.empty();
  auto sleep = [&](int ms) { host.sys.clock->sleep_for(milliseconds(ms)); };
  if (macos::is_foreground_window_terminal(host)) {
    macos::inject_key_tap(host, 0x1B);
    sleep(15);
    macos::inject_modifier_combination(host, 0x11, ::macos::kFlagControl, 0x55);
    sleep(15);
    macos::inject_key_tap(host, 0x23);
    sleep(15);
    for (int i = 0; i < 50; ++i) macos::inject_key_tap(host, 0x08);
    sleep(30);
    if (has_text) {
      macos::inject_unicode_text(host, trimmed);
      sleep(120);
    }
  } else {
    macos::inject_modifier_combination(host, 0x5B, ::macos::kFlagCommand, 0x41);
    if (has_text) {
      macos::inject_key_tap(host, 0x08);
      sleep(20);
      macos::inject_unicode_text(host, trimmed);
    } else {
      macos::inject_key_tap(host, 0x08);
    }
  }
  if (input.enter == true) {
    for (std::uint16_t vk : {0x10, 0xA0, 0xA1, 0x11, 0xA2, 0xA3, 0x12, 0x5B})
      macos::inject_virtual_key(host, vk, false);
    sleep(30);
    macos::inject_key_tap(host, 0x0D);
  }
  for (std::uint16_t vk : {0x11, 0x10, 0x12, 0x5B}) macos::inject_virtual_key(host, vk, false);
}

base::Result<void> PlatformController::inject_input(const RemoteBehaviorData& input,
                                                    std::optional<WindowBounds> target_rect) {
  macos::Host& host = *host_;
  const WindowBounds rect = target_rect.value_or(kDefaultTargetRect);
  const std::string& type = input.type;
  auto move_to = [&] {
    if (!input.x || !input.y) return;
    ScreenPoint p = map_normalized_coords(rect, *input.x, *input.y);
    macos::inject_mouse_move_abs(host, p.x, p.y);
  };
  const std::int32_t n = input.amount && *input.amount >= 2 ? *input.amount : 1;

  if (type == "mouseMove" || type == "mouseDrag" || type == "setPosition") {
    move_to();
  } else if (type == "mouseMoveRelative") {
    ::macos::Point cur = macos::current_cursor_location(host);
    auto add = [](std::int32_t a, std::int32_t b) {
      return static_cast<std::int32_t>(
          std::clamp<std::int64_t>(std::int64_t{a} + b, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()));
    };
    macos::inject_mouse_move_abs(
        host, add(macos::pixel_round(cur.x), macos::pixel_round(input.dx.value_or(0))),
        add(macos::pixel_round(cur.y), macos::pixel_round(input.dy.value_or(0))));
  } else if (type == "leftClick") {
    move_to();
    left_button_held = false;
    macos::inject_mouse_button(host, true, true);
    macos::inject_mouse_button(host, true, false);
  } else if (type == "doubleClick" || type == "mouseDoubleClick") {
    move_to();
    left_button_held = false;
    for (int i = 0; i < 2; ++i) {
      macos::inject_mouse_button(host, true, true);
      macos::inject_mouse_button(host, true, false);
    }
  } else if (type == "rightClick") {
    move_to();
    right_button_held = false;
    macos::inject_mouse_button(host, false, true);
    macos::inject_mouse_button(host, false, false);
  } else if (type == "pressButtonLeft" || type == "mouseLeftButtonPress") {
    move_to();
    left_button_held = true;
    macos::inject_mouse_button(host, true, true);
  } else if (type == "pressButtonRight" || type == "mouseRightButtonPress") {
    move_to();
    right_button_held = true;
    macos::inject_mouse_button(host, false, true);
  } else if (type == "releaseButtonLeft" || type == "mouseLeftButtonRelease") {
    move_to();
    left_button_held = false;
    macos::inject_mouse_button(host, true, false);
  } else if (type == "releaseButtonRight" || type == "mouseRightButtonRelease") {
    move_to();
    right_button_held = false;
    macos::inject_mouse_button(host, false, false);
  } else if (type == "scrollUp") {
    move_to();
    macos::inject_mouse_scroll(host, n);
  } else if (type == "scrollDown") {
    move_to();
    macos::inject_mouse_scroll(host, -n);
  } else if (type == "scrollLeft") {
    move_to();
    macos::inject_mouse_hscroll(host, -n);
  } else if (type == "scrollRight") {
    move_to();
    macos::inject_mouse_hscroll(host, n);
  } else if (type == "mouseScroll") {
    if (input.dy)
      macos::inject_mouse_scroll(host, macos::pixel_round(*input.dy));
    else
      macos::inject_mouse_scroll(host, input.amount.value_or(0));
  } else if (type == "keyboardType") {
    if (input.text) {
      shift_ups(host);
      macos::inject_unicode_text(host, *input.text);
    }
  } else if (type == "keyboardPress" || type == "keyboardPressKey") {
    if (input.key) key_loop(*input.key, true);
  } else if (type == "keyboardRelease" || type == "keyboardReleaseKey") {
    if (input.key) key_loop(*input.key, false);
  } else if (type == "keyboardReplace") {
    replace_sequence(input);
  } else if (type == "releaseAll") {
    release_all_inputs();
  }
  return {};
}

void PlatformController::release_all_inputs() {
  macos::Host& host = *host_;
  {
    std::lock_guard lock(pressed_keys_mutex);
    for (std::uint16_t vk : pressed_keys) macos::inject_virtual_key(host, vk, false);
    pressed_keys.clear();
  }
  macos::reset_modifiers(host);
  if (left_button_held.exchange(false)) macos::inject_mouse_button(host, true, false);
  if (right_button_held.exchange(false)) macos::inject_mouse_button(host, false, false);
}

}  // namespace quenby_platform
