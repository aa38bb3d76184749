// The CoreFoundation values the host reads from macOS (numbers, strings, booleans, dictionaries,
// arrays, Accessibility points and sizes, element references), as one small value type of our
// own. Every service of this folder answers in these terms, so the readers above the seam work
// the same whichever implementation runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace macos {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;
};

// A reference to an Accessibility element. 0 is the null element; the implementation that handed
// the element out gives the handle its meaning.
struct AxElement {
  std::uint64_t handle = 0;
  explicit operator bool() const { return handle != 0; }
  bool operator==(const AxElement&) const = default;
};

class CfValue;
using CfArray = std::vector<CfValue>;
using CfDictionary = std::map<std::string, CfValue, std::less<>>;

// A CFNumber: an integer or a floating-point value, as the number was created.
struct CfNumber {
  bool is_float = false;
  std::int64_t integer = 0;
  double real = 0;

  // CFNumberGetValue to a signed 64-bit or 32-bit integer: none when the conversion is lossy.
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::int32_t> to_i32() const;
  // CFNumberGetValue to a 64-bit float: none when an integer has no exact double.
  std::optional<double> to_f64() const;
};

class CfValue {
 public:
  enum class Kind {
    null,
    number,
    string,
    boolean,
    dictionary,
    array,
    ax_point,
    ax_size,
    element,
    data
  };

  CfValue() = default;
  static CfValue integer(std::int64_t v);
  static CfValue real(double v);
  // A CFString made from UTF-8 text (invalid bytes become U+FFFD).
  static CfValue string(std::string_view utf8);
  // A CFString holding these UTF-16 code units exactly (unpaired surrogates included).
  static CfValue utf16(std::u16string units);
  static CfValue boolean(bool v);
  static CfValue dictionary(CfDictionary entries);
  static CfValue array(CfArray items);
  // AXValue wrapping a CGPoint or a CGSize.
  static CfValue ax_point(Point p);
  static CfValue ax_size(Size s);
  static CfValue element(AxElement e);
  static CfValue data(std::vector<std::uint8_t> bytes);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }

  const CfNumber* as_number() const;
  const std::u16string* as_string() const;
  const bool* as_boolean() const;
  const CfDictionary* as_dictionary() const;
  const CfArray* as_array() const;
  const Point* as_ax_point() const;
  const Size* as_ax_size() const;
  const AxElement* as_element() const;
  const std::vector<std::uint8_t>* as_data() const;

  bool operator==(const CfValue& other) const;

 private:
  // Strings, containers and data sit behind shared pointers, so values copy cheaply.
  using Storage =
      std::variant<std::monostate, CfNumber, std::shared_ptr<const std::u16string>, bool,
                   std::shared_ptr<const CfDictionary>, std::shared_ptr<const CfArray>, Point, Size,
                   AxElement, std::shared_ptr<const std::vector<std::uint8_t>>>;
  explicit CfValue(Storage s) : value_(std::move(s)) {}
  Storage value_;
};

// UTF-8 text as UTF-16 code units (invalid bytes become U+FFFD), as a CFString holds it.
std::u16string utf16_of(std::string_view utf8);

// CFStringGetMaximumSizeForEncoding for UTF-8: three bytes per UTF-16 unit.
std::size_t cf_string_max_utf8_size(const std::u16string& units);
// CFStringGetCString into UTF-8: none when the string holds an unpaired surrogate or the
// buffer (including its terminating zero) is too small.
std::optional<std::string> cf_string_get_utf8(const std::u16string& units, std::size_t buffer_size);

// CGRectMakeWithDictionaryRepresentation: a dictionary with the numbers "X", "Y", "Width" and
// "Height"; none for anything else.
std::optional<Rect> rect_from_dictionary(const CfValue& value);
// CGRectCreateDictionaryRepresentation.
CfValue rect_dictionary(Rect r);

}  // namespace macos
