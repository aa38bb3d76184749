// What holds keyboard focus in the captured page, and the keys a viewer may press.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/dom/selection.hpp"

namespace corvane_bridge::dom::input {

// The page's focus report. A password field travels as its length only.
struct Focus {
  struct Password {
    std::uint64_t nodeId = 0;
    std::uint32_t length = 0;
    std::optional<ControlSelection> selection;
  };
  struct Control {
    std::uint64_t nodeId = 0;
    std::string value;
    std::optional<ControlSelection> selection;
  };
  struct Editable {
    std::uint64_t nodeId = 0;
    std::optional<DomSelection> selection;
  };
  struct Proxy {};

  std::variant<Password, Control, Editable, Proxy> value;

  // Tagged by "kind"; "selection" may be missing or null. A proxy ignores further keys.
  static base::json::ReadResult<Focus> read(const base::json::Value& v);
  // Fails with "invalid password focus", "invalid control focus", "invalid DOM focus",
  // "invalid focus selection" or "invalid focus node"; changes nothing.
  base::Result<> validate() const;
  // "kind", the variant's fields, and "selection" (null when none).
  base::json::Value to_json() const;
};

// One of the 16 keys of a viewer "key" command.
class Key {
 public:
  enum Name : std::uint8_t {
    Enter,
    Backspace,
    Delete,
    ArrowLeft,
    ArrowRight,
    ArrowUp,
    ArrowDown,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    Escape,
    A,
    Z,
    Y,
  };

  constexpr Key(Name n = Enter) : name_(n) {}

  static base::json::ReadResult<Key> read(const base::json::Value& v);

  Name value() const { return name_; }
  // The DOM key name, also its JSON form.
  std::string_view name() const;
  // The Windows virtual-key code.
  std::uint8_t code() const;
  // At most one native editing command for the key under these modifier bits
  // (1 Alt, 2 Control, 4 Meta, 8 Shift).
  std::optional<std::vector<std::string>> editing_commands(std::uint8_t modifiers) const;

  friend bool operator==(Key, Key) = default;

 private:
  Name name_;
};

// ---- what the replay sends to the page ---------------------------------------------------------

// The page's recorder stream, read before every event so that nothing reaches replaced content.
inline constexpr std::string_view kStreamExpression = "window.__cvStream ?? null";

// Whether `value` (the result of kStreamExpression) names `stream` in its lower-case hyphenated
// form; any other text form counts as another capture.
bool runs_stream(const base::json::Value& value, const base::Uuid& stream);

// A double as written into page expressions: the shortest decimal that reads back as the same
// value, never in exponent notation (0.5, 1, 0, 0.000001).
std::string number_text(double d);

// window.__cvBridge?.point(node,rx,ry): viewport pixels of a fraction of a node's box, or null.
std::string point_expression(std::uint64_t node, double rx, double ry);
// The viewport point of fractions x and y, one pixel inside the right and bottom edges.
std::string hover_expression(double x, double y);
// window.__cvBridge?.select(node,<the selection as compact JSON>).
std::string select_expression(std::uint64_t node, const Selection& selection);

// The {x, y} of a point result: finite, non-negative numbers, else "invalid point".
struct Point {
  double x = 0;
  double y = 0;
};
base::Result<Point> read_point(const base::json::Value& value);

// Key-down: "text" "\r" for Enter, "commands" when the key has an editing command. Key-up: the
// same without either.
base::json::Value key_down(Key key, std::uint8_t modifiers);
base::json::Value key_up(Key key, std::uint8_t modifiers);
// A press, release or move ("button" "none") of one click at the point.
base::json::Value mouse_event(std::string_view type, Point at, std::string_view button);

}  // namespace corvane_bridge::dom::input
