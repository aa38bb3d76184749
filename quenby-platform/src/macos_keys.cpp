// Key names to Windows virtual-key codes, and those codes to macOS key codes (US layout).
#include <array>
#include <charconv>
#include <map>

#include "base/text.hpp"
#include "macos/events.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {

namespace {

std::optional<std::uint16_t> char_key(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(0x30 + (c - '0'));
  if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(0x41 + (c - 'a'));
  switch (c) {
    case '!':
      return 0x31;
    case '@':
      return 0x32;
    case '#':
      return 0x33;
    case '$':
      return 0x34;
    case '%':
      return 0x35;
    case '^':
      return 0x36;
    case '&':
      return 0x37;
    case '*':
      return 0x38;
    case '(':
      return 0x39;
    case ')':
      return 0x30;
    case ':':
    case ';':
      return 0xBA;
    case '+':
    case '=':
      return 0xBB;
    case ',':
    case '<':
      return 0xBC;
    case '-':
    case '_':
      return 0xBD;
    case '.':
    case '>':
      return 0xBE;
    case '/':
    case '?':
      return 0xBF;
    case '`':
    case '~':
      return 0xC0;
    case '[':
    case '{':
      return 0xDB;
    case '\\':
    case '|':
      return 0xDC;
    case ']':
    case '}':
      return 0xDD;
    case '"':
    case '\'':
      return 0xDE;
    default:
      return std::nullopt;
  }
}

// An unsigned decimal number: an optional "+", then digits only, no overflow.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const std::map<std::string_view, std::uint16_t>& named_keys() {
  static const std::map<std::string_view, std::uint16_t> table = [] {
    std::map<std::string_view, std::uint16_t> t;
    auto add = [&](std::uint16_t code, std::initializer_list<std::string_view> names) {
      for (auto n : names) t.emplace(n, code);
    };
    add(0x08, {"backspace"});
    add(0x09, {"tab"});
    add(0x0D, {"enter", "return"});
    add(0x10, {"shift", "leftshift", "shiftleft", "rightshift", "shiftright"});
    add(0x11, {"ctrl", "control", "leftcontrol", "controlleft", "rightcontrol", "controlright"});
    add(0x12, {"alt", "option", "leftalt", "altleft", "rightalt", "altright"});
    add(0x13, {"pause", "break"});
    add(0x14, {"capslock"});
    add(0x1B, {"esc", "escape"});
    add(0x20, {"space"});
    add(0x21, {"prior", "pageup"});
    add(0x22, {"next", "pagedown"});
    add(0x23, {"end"});
    add(0x24, {"home"});
    add(0x25, {"left", "arrowleft"});
    add(0x26, {"up", "arrowup"});
    add(0x27, {"right", "arrowright"});
    add(0x28, {"down", "arrowdown"});
    add(0x2C, {"prtsc", "snapshot", "printscreen"});
    add(0x2D, {"insert"});
    add(0x2E, {"del", "delete"});
    add(0x5B,
        {"cmd", "win", "meta", "super", "command", "leftwin", "rightwin", "metaleft", "metaright"});
    add(0x5D, {"apps", "menu", "contextmenu"});
    static const std::array<std::string_view, 10> num = {"num0", "num1", "num2", "num3", "num4",
                                                         "num5", "num6", "num7", "num8", "num9"};
    static const std::array<std::string_view, 10> numpad = {
        "numpad0", "numpad1", "numpad2", "numpad3", "numpad4",
        "numpad5", "numpad6", "numpad7", "numpad8", "numpad9"};
    for (std::uint16_t i = 0; i < 10; ++i)
      add(static_cast<std::uint16_t>(0x60 + i), {num[i], numpad[i]});
    add(0x6A, {"multiply", "numpadmultiply"});
    add(0x6B, {"add", "numpadadd"});
    add(0x6D, {"subtract", "numpadsubtract"});
    add(0x6E, {"decimal", "numpaddecimal"});
    add(0x6F, {"divide", "numpaddivide"});
    add(0x90, {"numlock"});
    add(0x91, {"scrolllock"});
    add(0xBA, {"colon", "semicolon"});
    add(0xBB, {"plus", "equal", "equals"});
    add(0xBC, {"less", "comma", "lessthan"});
    add(0xBD, {"dash", "minus", "hyphen"});
    add(0xBE, {"dot", "period", "greater", "greaterthan"});
    add(0xBF, {"slash", "question", "forwardslash"});
    add(0xC0, {"grave", "tilde", "backquote"});
    add(0xDB, {"braceleft", "bracketleft", "leftbracket", "openbracket"});
    add(0xDC, {"backslash"});
    add(0xDD, {"braceright", "bracketright", "rightbracket", "closebracket"});
    add(0xDE, {"quote", "apostrophe", "singlequote", "doublequote"});
    add(0xE2, {"oem102", "intlbackslash"});
    return t;
  }();
  return table;
}

}  // namespace

std::optional<std::uint16_t> map_key_value_to_vk(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  std::string name = base::text::ascii_lower(base::text::trim(value.get_ref<const std::string&>()));
  if (name.empty()) return std::nullopt;
  if (name.size() == 1) return char_key(name[0]);
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
    return static_cast<std::uint16_t>(0x41 + (name[3] - 'a'));
  if (name.size() > 5 && name.starts_with("digit")) {
    if (auto v = parse_unsigned<std::uint8_t>(std::string_view(name).substr(5)); v && *v <= 9)
      return static_cast<std::uint16_t>(0x30 + *v);
  }
  if (name.size() >= 2 && name[0] == 'f') {
    if (auto v = parse_unsigned<std::uint16_t>(std::string_view(name).substr(1));
        v && *v >= 1 && *v <= 24)
      return static_cast<std::uint16_t>(0x6F + *v);
  }
  const auto& table = named_keys();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

namespace macos {

namespace {
struct KeyEntry {
  std::uint8_t code = 0;
  std::uint8_t present = 0;
};

const std::array<KeyEntry, 219>& key_table() {
  static const std::array<KeyEntry, 219> table = [] {
    std::array<KeyEntry, 219> t{};
    auto put = [&](std::uint16_t vk, std::initializer_list<int> codes) {
      for (int c : codes) t[vk++ - 8] = KeyEntry{static_cast<std::uint8_t>(c), 1};
    };
    put(0x08, {51, 48});
    put(0x0D, {36});
    put(0x10, {56, 59, 58});
    put(0x14, {57});
    put(0x1B, {53});
    put(0x20, {49});
    put(0x21, {116, 121, 119, 115, 123, 126, 124, 125});
    put(0x2D, {114, 117});
    put(0x30, {29, 18, 19, 20, 21, 23, 22, 26, 28, 25});
    put(0x41, {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
               45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6});
    put(0x5B, {55, 55, 110});
    put(0x60, {82, 83, 84, 85, 86, 87, 88, 89, 91, 92});
    put(0x6A, {67, 69});
    put(0x6D, {78, 65, 75});
    put(0x70, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113});
    put(0x90, {71});
    put(0xA0, {56, 60, 59, 62, 58, 61});
    put(0xBA, {41, 24, 43, 27, 47, 44, 50});
    put(0xDB, {33, 42, 30, 39});
    put(0xE2, {42});
    return t;
  }();
  return table;
}
}  // namespace

std::optional<std::uint16_t> vk_to_macos_keycode(std::uint16_t vk) {
  auto index = static_cast<std::uint16_t>(vk - 8);
  if (index > 218) return std::nullopt;
  const KeyEntry& e = key_table()[index];
  if (!e.present) return std::nullopt;
  return e.code;
}

std::uint64_t modifier_group_mask(std::uint16_t vk) {
  switch (vk) {
    case 0x10:
    case 0xA0:
    case 0xA1:
      return mac::kFlagShift;
    case 0x11:
    case 0xA2:
    case 0xA3:
      return mac::kFlagControl;
    case 0x12:
    case 0xA4:
    case 0xA5:
      return mac::kFlagAlternate;
    case 0x5B:
    case 0x5C:
      return mac::kFlagCommand;
    default:
      return 0;
  }
}

}  // namespace macos
}  // namespace quenby_platform
