#include "macos/cf_value.hpp"

#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "macos/events.hpp"

namespace macos {

std::optional<std::int64_t> CfNumber::to_i64() const {
  if (!is_float) return integer;
  // A float converts only when nothing is lost.
  if (!std::isfinite(real) || real != std::trunc(real)) return std::nullopt;
  if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(real);
}

std::optional<std::int32_t> CfNumber::to_i32() const {
  auto v = to_i64();
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<double> CfNumber::to_f64() const {
  if (is_float) return real;
  double d = static_cast<double>(integer);
  if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != integer) return std::nullopt;
  return d;
}

CfValue CfValue::integer(std::int64_t v) { return CfValue(CfNumber{false, v, 0}); }
CfValue CfValue::real(double v) { return CfValue(CfNumber{true, 0, v}); }

std::u16string utf16_of(std::string_view utf8) {
  std::string valid = base::text::utf8_lossy(utf8);
  std::u16string units;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = base::text::next_scalar(valid, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

CfValue CfValue::string(std::string_view utf8) { return utf16(utf16_of(utf8)); }

CfValue CfValue::utf16(std::u16string units) {
  return CfValue(Storage(std::make_shared<const std::u16string>(std::move(units))));
}
CfValue CfValue::boolean(bool v) { return CfValue(Storage(v)); }
CfValue CfValue::dictionary(CfDictionary entries) {
  return CfValue(std::make_shared<const CfDictionary>(std::move(entries)));
}
CfValue CfValue::array(CfArray items) {
  return CfValue(std::make_shared<const CfArray>(std::move(items)));
}
CfValue CfValue::ax_point(Point p) { return CfValue(Storage(p)); }
CfValue CfValue::ax_size(Size s) { return CfValue(Storage(s)); }
CfValue CfValue::element(AxElement e) { return CfValue(Storage(e)); }
CfValue CfValue::data(std::vector<std::uint8_t> bytes) {
  return CfValue(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

CfValue::Kind CfValue::kind() const { return static_cast<Kind>(value_.index()); }

const CfNumber* CfValue::as_number() const { return std::get_if<CfNumber>(&value_); }
const std::u16string* CfValue::as_string() const {
  auto* p = std::get_if<std::shared_ptr<const std::u16string>>(&value_);
  return p ? p->get() : nullptr;
}
const bool* CfValue::as_boolean() const { return std::get_if<bool>(&value_); }
const CfDictionary* CfValue::as_dictionary() const {
  auto* p = std::get_if<std::shared_ptr<const CfDictionary>>(&value_);
  return p ? p->get() : nullptr;
}
const CfArray* CfValue::as_array() const {
  auto* p = std::get_if<std::shared_ptr<const CfArray>>(&value_);
  return p ? p->get() : nullptr;
}
const Point* CfValue::as_ax_point() const { return std::get_if<Point>(&value_); }
const Size* CfValue::as_ax_size() const { return std::get_if<Size>(&value_); }
const AxElement* CfValue::as_element() const { return std::get_if<AxElement>(&value_); }
const std::vector<std::uint8_t>* CfValue::as_data() const {
  auto* p = std::get_if<std::shared_ptr<const std::vector<std::uint8_t>>>(&value_);
  return p ? p->get() : nullptr;
}

bool CfValue::operator==(const CfValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null:
      return true;
    case Kind::number: {
      const auto& a = *as_number();
      const auto& b = *other.as_number();
      return a.is_float == b.is_float && (a.is_float ? a.real == b.real : a.integer == b.integer);
    }
    case Kind::string:
      return *as_string() == *other.as_string();
    case Kind::boolean:
      return *as_boolean() == *other.as_boolean();
    case Kind::dictionary:
      return *as_dictionary() == *other.as_dictionary();
    case Kind::array:
      return *as_array() == *other.as_array();
    case Kind::ax_point:
      return *as_ax_point() == *other.as_ax_point();
    case Kind::ax_size:
      return *as_ax_size() == *other.as_ax_size();
    case Kind::element:
      return *as_element() == *other.as_element();
    case Kind::data:
      return *as_data() == *other.as_data();
  }
  return false;
}

std::size_t cf_string_max_utf8_size(const std::u16string& units) { return units.size() * 3; }

std::optional<std::string> cf_string_get_utf8(const std::u16string& units,
                                              std::size_t buffer_size) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    base::text::append_utf8(out, c);
  }
  if (out.size() + 1 > buffer_size) return std::nullopt;
  return out;
}

std::optional<Rect> rect_from_dictionary(const CfValue& value) {
  const CfDictionary* d = value.as_dictionary();
  if (!d) return std::nullopt;
  double parts[4];
  const char* keys[4] = {"X", "Y", "Width", "Height"};
  for (int i = 0; i < 4; ++i) {
    auto it = d->find(std::string_view(keys[i]));
    if (it == d->end() || !it->second.as_number()) return std::nullopt;
    auto v = it->second.as_number()->to_f64();
    if (!v) return std::nullopt;
    parts[i] = *v;
  }
  return Rect{{parts[0], parts[1]}, {parts[2], parts[3]}};
}

CfValue rect_dictionary(Rect r) {
  return CfValue::dictionary({{"X", CfValue::real(r.origin.x)},
                              {"Y", CfValue::real(r.origin.y)},
                              {"Width", CfValue::real(r.size.width)},
                              {"Height", CfValue::real(r.size.height)}});
}

InputEvent InputEvent::keyboard(std::uint16_t keycode, bool down) {
  InputEvent e;
  e.type = down ? EventType::key_down : EventType::key_up;
  e.keycode = keycode;
  return e;
}

InputEvent InputEvent::mouse(EventType type, Point location, MouseButton button) {
  InputEvent e;
  e.type = type;
  e.location = location;
  e.button = button;
  return e;
}

InputEvent InputEvent::scroll(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                              std::int32_t wheel2) {
  InputEvent e;
  e.type = EventType::scroll_wheel;
  e.unit = unit;
  e.wheel_count = wheel_count;
  e.wheel1 = wheel1;
  e.wheel2 = wheel2;
  return e;
}

}  // namespace macos
