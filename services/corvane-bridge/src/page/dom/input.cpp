#include "corvane_bridge/dom/input.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::dom::input {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::uint64_t kMaxNode = 9007199254740991ULL;
constexpr std::uint32_t kMaxOffset = 1000000;

constexpr std::array<std::string_view, 4> kKinds = {"password", "control", "editable", "proxy"};

constexpr std::array<std::string_view, 16> kKeyNames = {
    "Enter", "Backspace", "Delete",   "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home",
    "End",   "PageUp",    "PageDown", "Tab",       "Escape",     "a",       "z",         "y"};
constexpr std::array<std::uint8_t, 16> kKeyCodes = {13, 8,  46, 37, 39, 38, 40, 36,
                                                    35, 33, 34, 9,  27, 65, 90, 89};

auto optional_control(std::optional<ControlSelection>& out) {
  return record::into(
      out, [](const Value& v) { return record::read_option(v, read_control_selection); });
}

record::StructReader body(std::string text) { return tagged::variant(std::move(text), "kind"); }

template <typename T>
ReadResult<Focus> finish(ReadResult<void> r, T&& v) {
  return tagged::wrap<Focus>(std::move(r), std::forward<T>(v));
}

base::Result<> check_selection(const std::optional<ControlSelection>& s) {
  if (s && (s->start > s->end || s->end > kMaxOffset)) return base::fail("invalid focus selection");
  return {};
}

base::Result<> check_node(std::uint64_t node) {
  if (node > kMaxNode) return base::fail("invalid focus node");
  return {};
}

}  // namespace

ReadResult<Focus> Focus::read(const Value& v) {
  auto kind = record::read_tag(v, "kind", "internally tagged enum Focus", kKinds);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "password") {
    Password p;
    auto r = body("struct variant Focus::Password")
                 .field("nodeId", record::into(p.nodeId, record::read_integer<std::uint64_t>))
                 .field("length", record::into(p.length, record::read_integer<std::uint32_t>))
                 .field("selection", optional_control(p.selection), record::Presence::Default)
                 .read(v);
    return finish(r, std::move(p));
  }
  if (*kind == "control") {
    Control c;
    auto r = body("struct variant Focus::Control")
                 .field("nodeId", record::into(c.nodeId, record::read_integer<std::uint64_t>))
                 .field("value", record::into(c.value, record::read_string))
                 .field("selection", optional_control(c.selection), record::Presence::Default)
                 .read(v);
    return finish(r, std::move(c));
  }
  if (*kind == "editable") {
    Editable e;
    auto r = body("struct variant Focus::Editable")
                 .field("nodeId", record::into(e.nodeId, record::read_integer<std::uint64_t>))
                 .field("selection",
                        record::into(e.selection,
                                     [](const Value& s) {
                                       return record::read_option(s, read_dom_selection);
                                     }),
                        record::Presence::Default)
                 .read(v);
    return finish(r, std::move(e));
  }
  return Focus{Proxy{}};
}

base::Result<> Focus::validate() const {
  return std::visit(
      [](const auto& f) -> base::Result<> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Password>) {
          if (f.length > kMaxOffset) return base::fail("invalid password focus");
          if (auto r = check_selection(f.selection); !r) return r;
          return check_node(f.nodeId);
        } else if constexpr (std::is_same_v<T, Control>) {
          if (base::text::utf16_length(f.value) > kMaxOffset)
            return base::fail("invalid control focus");
          if (auto r = check_selection(f.selection); !r) return r;
          return check_node(f.nodeId);
        } else if constexpr (std::is_same_v<T, Editable>) {
          if (f.selection) {
            for (const auto& p : {f.selection->anchor, f.selection->focus})
              if (p.nodeId > kMaxNode || p.offset > kMaxOffset)
                return base::fail("invalid DOM focus");
          }
          return check_node(f.nodeId);
        } else {
          return {};
        }
      },
      value);
}

base::json::Value Focus::to_json() const {
  return std::visit(
      [](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Proxy>) {
          return Value::object({{"kind", "proxy"}});
        } else {
          Value selection = f.selection ? dom::to_json(*f.selection) : Value();
          if constexpr (std::is_same_v<T, Password>) {
            return Value::object({{"kind", "password"},
                                  {"nodeId", f.nodeId},
                                  {"length", f.length},
                                  {"selection", std::move(selection)}});
          } else if constexpr (std::is_same_v<T, Control>) {
            return Value::object({{"kind", "control"},
                                  {"nodeId", f.nodeId},
                                  {"value", f.value},
                                  {"selection", std::move(selection)}});
          } else {
            return Value::object(
                {{"kind", "editable"}, {"nodeId", f.nodeId}, {"selection", std::move(selection)}});
          }
        }
      },
      value);
}

ReadResult<Key> Key::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(record::type_error(v, "variant identifier"));
  for (std::size_t i = 0; i < kKeyNames.size(); ++i)
    if (v.as_string() == kKeyNames[i]) return Key(static_cast<Name>(i));
  return std::unexpected(record::error_at(v, record::unknown_variant(v.as_string(), kKeyNames)));
}

std::string_view Key::name() const { return kKeyNames[name_]; }

std::uint8_t Key::code() const { return kKeyCodes[name_]; }

std::optional<std::vector<std::string>> Key::editing_commands(std::uint8_t modifiers) const {
  const unsigned held = modifiers & 7;  // Alt, Control, Meta
  const bool shift = (modifiers & 8) != 0;
  std::string_view base;
  bool shift_extends = false;  // with Shift the selection grows instead
  if (held == 4) {
    switch (name_) {
      case Backspace:
        base = shift ? "" : "deleteToBeginningOfLine";
        break;
      case A:
        base = shift ? "" : "selectAll";
        break;
      case Z:
        return std::vector<std::string>{shift ? "redo" : "undo"};
      case ArrowLeft:
        base = "moveToLeftEndOfLine", shift_extends = true;
        break;
      case ArrowRight:
        base = "moveToRightEndOfLine", shift_extends = true;
        break;
      case ArrowUp:
        base = "moveToBeginningOfDocument", shift_extends = true;
        break;
      case ArrowDown:
        base = "moveToEndOfDocument", shift_extends = true;
        break;
      default:
        break;
    }
  } else if (held == 1) {
    switch (name_) {
      case Backspace:
        base = shift ? "" : "deleteWordBackward";
        break;
      case Delete:
        base = shift ? "" : "deleteWordForward";
        break;
      case ArrowLeft:
        base = "moveWordLeft", shift_extends = true;
        break;
      case ArrowRight:
        base = "moveWordRight", shift_extends = true;
        break;
      default:
        break;
    }
  }
  if (base.empty()) return std::nullopt;
  std::string command(base);
  if (shift && shift_extends) command += "AndModifySelection";
  return std::vector<std::string>{std::move(command)};
}

// ---- what the replay sends to the page ---------------------------------------------------------

bool runs_stream(const base::json::Value& value, const base::Uuid& stream) {
  return value.is_text(stream.to_string());
}

std::string number_text(double d) {
  // Fixed notation without a precision is the shortest text that reads back exactly.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string point_expression(std::uint64_t node, double rx, double ry) {
  return "window.__cvBridge?.point(" + std::to_string(node) + "," + number_text(rx) + "," +
         number_text(ry) + ")";
}

std::string hover_expression(double x, double y) {
  return "({x:Math.min(innerWidth-1,innerWidth*" + number_text(x) +
         "),y:Math.min(innerHeight-1,innerHeight*" + number_text(y) + ")})";
}

std::string select_expression(std::uint64_t node, const Selection& selection) {
  return "window.__cvBridge?.select(" + std::to_string(node) + "," + to_text(selection) + ")";
}

base::Result<Point> read_point(const base::json::Value& value) {
  auto coordinate = [&value](const char* key) -> std::optional<double> {
    auto d = base::record::read_f64(value.member(key));
    if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
    return *d;
  };
  auto x = coordinate("x");
  auto y = coordinate("y");
  if (!x || !y) return base::fail("invalid point");
  return Point{*x, *y};
}

namespace {

// Members in the order the page has always been sent them: sorted by key.
base::json::Value key_event(std::string_view type, Key key, std::uint8_t modifiers, bool down) {
  auto e = base::json::Value::object({});
  if (down) {
    if (auto commands = key.editing_commands(modifiers))
      e.add("commands", base::json::Value::array_of(*commands));
  }
  e.add("key", key.name());
  e.add("modifiers", modifiers);
  if (down && key.value() == Key::Enter) e.add("text", "\r");
  e.add("type", type);
  e.add("windowsVirtualKeyCode", key.code());
  return e;
}

}  // namespace

base::json::Value key_down(Key key, std::uint8_t modifiers) {
  return key_event("keyDown", key, modifiers, true);
}

base::json::Value key_up(Key key, std::uint8_t modifiers) {
  return key_event("keyUp", key, modifiers, false);
}

base::json::Value mouse_event(std::string_view type, Point at, std::string_view button) {
  return base::json::Value::object(
      {{"button", button}, {"clickCount", 1}, {"type", type}, {"x", at.x}, {"y", at.y}});
}

}  // namespace corvane_bridge::dom::input
