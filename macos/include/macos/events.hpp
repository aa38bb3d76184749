// Synthetic input events (CGEvent): keyboard with flags and Unicode strings, mouse with click
// state, scroll wheels; the event source's flag state and the cursor position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "macos/cf_value.hpp"

namespace macos {

enum class EventType : std::uint32_t {
  left_mouse_down = 1,
  left_mouse_up = 2,
  right_mouse_down = 3,
  right_mouse_up = 4,
  mouse_moved = 5,
  left_mouse_dragged = 6,
  right_mouse_dragged = 7,
  key_down = 10,
  key_up = 11,
  scroll_wheel = 22,
};

enum class MouseButton : std::uint32_t { left = 0, right = 1 };
enum class ScrollUnit : std::uint32_t { pixel = 0, line = 1 };

// CGEventFlags masks.
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// CGEventSourceStateID of the combined session state.
inline constexpr std::int32_t kEventSourceStateCombinedSession = 0;

struct InputEvent {
  EventType type = EventType::mouse_moved;
  // Mouse events.
  Point location;
  MouseButton button = MouseButton::left;
  std::optional<std::int64_t> click_state;  // kCGMouseEventClickState, when set
  // Keyboard events.
  std::uint16_t keycode = 0;
  std::u16string unicode;  // CGEventKeyboardSetUnicodeString, when not empty
  // Set with CGEventSetFlags; none when the event keeps its default flags.
  std::optional<std::uint64_t> flags;
  // Scroll wheel events.
  ScrollUnit unit = ScrollUnit::pixel;
  std::uint32_t wheel_count = 0;
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;

  static InputEvent keyboard(std::uint16_t keycode, bool down);
  static InputEvent mouse(EventType type, Point location, MouseButton button);
  static InputEvent scroll(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                           std::int32_t wheel2);
  bool operator==(const InputEvent&) const = default;
};

class EventPoster {
 public:
  virtual ~EventPoster() = default;
  // CGEventSourceFlagsState.
  virtual std::uint64_t flags_state(std::int32_t state_id) = 0;
  // The location of an event made with CGEventCreate(NULL); none when no event is made.
  virtual std::optional<Point> cursor_location() = 0;
  // CGEventPost to the HID event tap.
  virtual void post(const InputEvent& event) = 0;
};

}  // namespace macos
