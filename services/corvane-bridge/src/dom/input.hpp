// What holds keyboard focus in the captured page, and the keys a viewer may press.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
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
  nlohmann::ordered_json to_json() const;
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

}  // namespace corvane_bridge::dom::input
