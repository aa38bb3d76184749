#include "base/json.hpp"
#include "base/json_ascii.hpp"
#include "base/json_cursor.hpp"
#include "base/json_nlohmann.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <unordered_map>

namespace base::json {

std::string ReadError::text(bool with_position) const {
  if (!with_position || !pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::kUInt;
  v.uint_ = u;
  return v;
}
Value Value::floating(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.float_ = f;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

Value Value::object(std::initializer_list<Field> fields) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_.reserve(fields.size());
  for (const Field& f : fields)
    v.members_.push_back(Member{std::string(f.key), {}, std::move(f.value)});
  return v;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value& Value::member(std::string_view key) const {
  static const Value kNull;
  const Value* found = find(key);
  return found ? *found : kNull;
}

void Value::set(std::string_view key, Value value) {
  for (auto& m : members_) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  members_.push_back(Member{std::string(key), {}, std::move(value)});
}

void Value::add(std::string_view key, Value value) {
  members_.push_back(Member{std::string(key), {}, std::move(value)});
}

void Value::push_back(Value item) { items_.push_back(std::move(item)); }

Value Value::collapsed() const {
  Value out;
  out.kind_ = kind_;
  out.bool_ = bool_;
  out.int_ = int_;
  out.uint_ = uint_;
  out.float_ = float_;
  out.string_ = string_;
  out.start_ = start_;
  out.end_ = end_;
  for (const auto& item : items_) out.items_.push_back(item.collapsed());
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const auto& m : members_) {
    auto [it, fresh] = seen.emplace(m.key, out.members_.size());
    if (fresh)
      out.members_.push_back(Member{m.key, m.key_end, m.value.collapsed()});
    else
      out.members_[it->second].value = m.value.collapsed();
  }
  return out;
}

namespace {
// The bytes each byte takes in a written string: two-character escapes, \u00XX for the other
// controls, itself for the rest.
constexpr std::array<std::uint8_t, 256> kQuotedWidth = [] {
  std::array<std::uint8_t, 256> width{};
  for (std::size_t c = 0; c < width.size(); ++c) width[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) width[c] = 2;
  return width;
}();

// As nlohmann writes a string: quotes, two-character escapes, \u00XX for other controls.
std::size_t quoted_size(std::string_view s) {
  std::size_t n = 2;
  for (unsigned char c : s) n += kQuotedWidth[c];
  return n;
}

template <typename T>
std::size_t integer_length(T value) {
  char buffer[24];
  return static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr -
                                  buffer);
}
}  // namespace

std::size_t Value::compact_size() const {
  switch (kind_) {
    case Kind::kNull:
      return 4;
    case Kind::kBool:
      return bool_ ? 4 : 5;
    case Kind::kInt:
      return integer_length(int_);
    case Kind::kUInt:
      return integer_length(uint_);
    case Kind::kFloat:
      // nlohmann's own float form (and "null" for what JSON cannot hold).
      return nlohmann::json(float_).dump().size();
    case Kind::kString:
      return quoted_size(string_);
    case Kind::kArray: {
      std::size_t n = items_.empty() ? 2 : 1 + items_.size();
      for (const auto& item : items_) n += item.compact_size();
      return n;
    }
    case Kind::kObject: {
      std::size_t n = members_.empty() ? 2 : 1 + members_.size();
      for (const auto& m : members_) n += quoted_size(m.key) + 1 + m.value.compact_size();
      return n;
    }
  }
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_ == b.bool_;
    case Value::Kind::kInt:
      return a.int_ == b.int_;
    case Value::Kind::kUInt:
      return a.uint_ == b.uint_;
    case Value::Kind::kFloat:
      return a.float_ == b.float_;
    case Value::Kind::kString:
      return a.string_ == b.string_;
    case Value::Kind::kArray:
      return a.items_ == b.items_;
    case Value::Kind::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

namespace {
// V is const Value (strings copied) or Value (strings moved out, for a value about to be dropped).
template <typename J, typename V>
J to_nlohmann(V& v) {
  constexpr bool kCopy = std::is_const_v<V>;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return J(nullptr);
    case Value::Kind::kBool:
      return J(v.as_bool());
    case Value::Kind::kInt:
      return J(v.as_int());
    case Value::Kind::kUInt:
      return J(v.as_uint());
    case Value::Kind::kFloat:
      return J(v.as_float());
    case Value::Kind::kString:
      if constexpr (kCopy) {
        return J(v.as_string());
      } else {
        return J(std::move(const_cast<std::string&>(v.as_string())));
      }
    case Value::Kind::kArray: {
      J out = J::array();
      for (auto& item : const_cast<std::vector<Value>&>(v.items()))
        out.push_back(to_nlohmann<J>(static_cast<V&>(item)));
      return out;
    }
    case Value::Kind::kObject: {
      J out = J::object();
      for (auto& m : const_cast<std::vector<Member>&>(v.members()))
        out[m.key] = to_nlohmann<J>(static_cast<V&>(m.value));
      return out;
    }
  }
  return J(nullptr);
}

// The conversion recurses once per level, so it keeps the levels our reader takes and no more:
// outside text reaches an nlohmann value only through a reader that stops there, and a value
// nested deeper (built in code, or by nlohmann's own reader) becomes null at that depth rather
// than running the stack out.
constexpr std::size_t kMaxDepth = ParseOptions{}.max_depth;

// depth: the arrays and objects around j.
template <typename J>
Value from_nlohmann(const J& j, std::size_t depth = 0) {
  using T = nlohmann::json::value_t;
  if ((j.is_array() || j.is_object()) && depth >= kMaxDepth) return Value::null();
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value::null();
    case T::boolean:
      return Value::boolean(j.template get<bool>());
    case T::number_integer:
      return Value::integer(j.template get<std::int64_t>());
    case T::number_unsigned:
      return Value::unsigned_integer(j.template get<std::uint64_t>());
    case T::number_float:
      return Value::floating(j.template get<double>());
    case T::string:
      return Value::string(j.template get<std::string>());
    case T::binary:
      return Value::null();
    case T::array: {
      std::vector<Value> items;
      for (const auto& item : j) items.push_back(from_nlohmann(item, depth + 1));
      return Value::array(std::move(items));
    }
    case T::object: {
      std::vector<Member> members;
      for (auto it = j.begin(); it != j.end(); ++it)
        members.push_back(Member{it.key(), {}, from_nlohmann(it.value(), depth + 1)});
      return Value::object(std::move(members));
    }
  }
  return Value::null();
}
}  // namespace

nlohmann::ordered_json Value::to_ordered() const {
  return to_nlohmann<nlohmann::ordered_json>(*this);
}
nlohmann::json Value::to_json() const { return to_nlohmann<nlohmann::json>(*this); }
Value Value::from_json(const nlohmann::ordered_json& j) { return from_nlohmann(j); }
Value Value::from_json(const nlohmann::json& j) { return from_nlohmann(j); }

std::string write_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized first and written in place: embedded JSON escapes every few bytes, and an append for
  // each escape and each run between them cost more than the writing itself.
  const std::size_t at = out.size();
  out.resize(at + quoted_size(s));
  char* p = out.data() + at;
  *p++ = '"';
  for (const char byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    if (kQuotedWidth[c] == 1) {
      *p++ = byte;
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
  }
  *p = '"';
}

namespace {

// As nlohmann writes a string: invalid UTF-8 (which only a value built in code holds) replaced,
// or, with `refused`, noted there with nlohmann's error for it.
void put_quoted(std::string& out, std::string_view s, std::optional<Error>* refused) {
  if (!text::is_valid_utf8(s)) {
    if (refused) {
      try {
        (void)nlohmann::json(std::string(s)).dump();
      } catch (const nlohmann::json::exception& e) {
        if (!*refused) refused->emplace(e.what());
      }
      return;
    }
    out += nlohmann::json(std::string(s))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  append_quoted(out, s);
}

template <typename T>
void put_integer(std::string& out, T value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// s as a JSON string literal with every character past ASCII as a \u escape.
void put_quoted_ascii(std::string& out, std::string_view s) {
  if (!text::is_valid_utf8(s)) {
    out += nlohmann::json(std::string(s))
               .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&out](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
  };
  std::string quoted;
  append_quoted(quoted, s);
  // Checked above: every sequence past ASCII is whole.
  for (std::size_t i = 0; i < quoted.size();) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x7F) {
      out.push_back(quoted[i++]);
      continue;
    }
    if (c == 0x7F) {  // DEL is escaped too
      escape(c);
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::uint32_t code = c & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
    for (std::size_t k = 1; k < n; ++k)
      code = (code << 6) | (static_cast<unsigned char>(quoted[i + k]) & 0x3F);
    i += n;
    if (code > 0xFFFF) {
      code -= 0x10000;
      escape(0xD800 + (code >> 10));
      escape(0xDC00 + (code & 0x3FF));
    } else {
      escape(code);
    }
  }
}

struct Writer {
  std::string& out;
  KeyOrder order;
  std::optional<Error>* refused;  // set: invalid UTF-8 is refused, not replaced
  bool ascii = false;
};

void put_string(Writer& w, std::string_view s) {
  if (w.ascii)
    put_quoted_ascii(w.out, s);
  else
    put_quoted(w.out, s, w.refused);
}

void put_compact(Writer& w, const Value& v);

void put_member(Writer& w, const Member& m) {
  put_string(w, m.key);
  w.out.push_back(':');
  put_compact(w, m.value);
}

// One member per key, in ascending byte order, the last of a repeated key winning.
void put_sorted_members(Writer& w, const std::vector<Member>& members) {
  std::vector<const Member*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  bool first = true;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
    if (!first) w.out.push_back(',');
    first = false;
    put_member(w, *sorted[i]);
  }
}

void put_compact(Writer& w, const Value& v) {
  std::string& out = w.out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      put_integer(out, v.as_int());
      return;
    case Value::Kind::kUInt:
      put_integer(out, v.as_uint());
      return;
    case Value::Kind::kFloat:
      out += nlohmann::json(v.as_float()).dump();
      return;
    case Value::Kind::kString:
      put_string(w, v.as_string());
      return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        put_compact(w, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      if (w.order == KeyOrder::kSorted) {
        put_sorted_members(w, v.members());
      } else {
        bool first = true;
        for (const auto& m : v.members()) {
          if (!first) out.push_back(',');
          first = false;
          put_member(w, m);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Written straight from the value: a page's style snapshot is megabytes, which a copy into
// nlohmann's tree first would hold twice.
std::string write_compact(const Value& v, KeyOrder order) {
  std::string out;
  out.reserve(v.compact_size());
  Writer w{out, order, nullptr};
  put_compact(w, v);
  return out;
}

std::string Value::dump() const { return write_compact(*this, KeyOrder::kAsBuilt); }

Result<std::string> write_compact_checked(const Value& v, KeyOrder order) {
  std::string out;
  out.reserve(v.compact_size());
  std::optional<Error> refused;
  Writer w{out, order, &refused};
  put_compact(w, v);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

std::string write_compact_ascii(const Value& v) {
  std::string out;
  out.reserve(v.compact_size());
  Writer w{out, KeyOrder::kAsBuilt, nullptr, true};
  put_compact(w, v);
  return out;
}

std::string write_pretty(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Pos Cursor::here() const { return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

// Counting the next character as consumed, as a reader that peeked at it reports.
Pos Cursor::peeked() const {
  Pos p = here();
  if (i_ < s_.size()) ++p.column;
  return p;
}

std::unexpected<ReadError> Cursor::error_here(std::string msg) const {
  return std::unexpected(ReadError{std::move(msg), here()});
}

std::unexpected<ReadError> Cursor::error_peek(std::string msg) const {
  return std::unexpected(ReadError{std::move(msg), peeked()});
}

void Cursor::advance() {
  if (s_[i_] == '\n') {
    ++line_;
    line_start_ = i_ + 1;
  }
  ++i_;
}

void Cursor::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
    advance();
}

ReadResult<Value> Cursor::value(std::size_t depth) {
  if (i_ >= s_.size()) return error_here("EOF while parsing a value");
  Pos start = here();
  ReadResult<Value> out;
  char c = s_[i_];
  switch (c) {
    case 'n':
      out = literal("null", Value::null());
      break;
    case 't':
      out = literal("true", Value::boolean(true));
      break;
    case 'f':
      out = literal("false", Value::boolean(false));
      break;
    case '"': {
      std::string decoded;
      auto str = string(decoded);
      if (!str) return std::unexpected(std::move(str.error()));
      // A string without escapes is still a view of the text.
      out = Value::string(str->data() == decoded.data() ? std::move(decoded) : std::string(*str));
      break;
    }
    case '[':
      out = array(depth);
      break;
    case '{':
      out = object(depth);
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        out = number();
      } else {
        return error_peek("expected value");
      }
  }
  if (out) out->set_span(start, here());
  return out;
}

ReadResult<Value> Cursor::literal(std::string_view word, Value v) {
  for (char expected : word) {
    if (i_ >= s_.size()) return error_here("EOF while parsing a value");
    if (s_[i_] != expected) return error_peek("expected ident");
    advance();
  }
  return v;
}

ReadResult<Value> Cursor::number() {
  std::size_t begin = i_;
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= s_.size()) return error_here("EOF while parsing a value");
  if (s_[i_] == '0') {
    ++i_;
    if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return error_peek("invalid number");
  } else if (s_[i_] >= '1' && s_[i_] <= '9') {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  } else {
    return error_peek("invalid number");
  }
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= s_.size()) return error_here("EOF while parsing a value");
    if (!(s_[i_] >= '0' && s_[i_] <= '9')) return error_peek("invalid number");
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return error_here("EOF while parsing a value");
    if (!(s_[i_] >= '0' && s_[i_] <= '9')) return error_peek("invalid number");
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }
  std::string_view text = s_.substr(begin, i_ - begin);
  if (!is_float) {
    if (negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return Value::integer(v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return Value::unsigned_integer(v);
    }
    // Too large for 64 bits: becomes a float, as generic JSON readers do.
  }
  std::string copy(text);
  double d = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(d)) return error_here("number out of range");
  return Value::floating(d);
}

namespace {
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

ReadResult<std::uint32_t> Cursor::hex4() {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) return error_here("EOF while parsing a string");
    char c = s_[i_];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return error_peek("invalid escape");
    v = v * 16 + static_cast<std::uint32_t>(d);
    ++i_;
  }
  return v;
}

// Length of a valid UTF-8 sequence starting at i_, or 0.
std::size_t Cursor::utf8_length() const {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i_ + n > s_.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Where the string holding `from` ends (its closing quote), or the text's end.
std::size_t Cursor::string_end(std::size_t from) const {
  std::size_t k = from;
  while (k < s_.size() && s_[k] != '"') k += s_[k] == '\\' ? 2 : 1;
  return std::min(k, s_.size());
}

// One escape, from its backslash at i_, decoded onto `out`.
ReadResult<void> Cursor::escape(std::string& out) {
  ++i_;
  if (i_ >= s_.size()) return error_here("EOF while parsing a string");
  char e = s_[i_++];
  switch (e) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      auto hi = hex4();
      if (!hi) return std::unexpected(std::move(hi.error()));
      std::uint32_t cp = *hi;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
          return error_here("unexpected end of hex escape");
        i_ += 2;
        auto lo = hex4();
        if (!lo) return std::unexpected(std::move(lo.error()));
        if (*lo < 0xDC00 || *lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
      }
      put_utf8(out, cp);
      break;
    }
    default:
      --i_;
      return error_peek("invalid escape");
  }
  return {};
}

ReadResult<std::string_view> Cursor::string(std::string& decoded) {
  const std::size_t begin = ++i_;  // past the opening quote
  bool escaped = false;            // from the first escape on, the string is built in `decoded`
  while (true) {
    // Bytes that stand for themselves go over a run at a time: printable ASCII other than quote
    // and backslash.
    const std::size_t run = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++i_;
    }
    if (escaped && i_ > run) decoded.append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) return error_here("EOF while parsing a string");
    const char c = s_[i_];
    if (c == '"') {
      const std::string_view out =
          escaped ? std::string_view(decoded) : s_.substr(begin, i_ - begin);
      ++i_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20)
      return error_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        // One allocation for a long string (megabytes of embedded JSON) instead of regrowing it:
        // the decoded text is no longer than the rest of the string.
        decoded.clear();
        decoded.reserve(string_end(i_) - begin);
        decoded.append(s_.data() + begin, i_ - begin);
      }
      // The short escapes here: embedded JSON is full of them.
      const char e = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      const char plain = e == '"'    ? '"'
                         : e == '\\' ? '\\'
                         : e == '/'  ? '/'
                         : e == 'n'  ? '\n'
                         : e == 't'  ? '\t'
                         : e == 'r'  ? '\r'
                         : e == 'b'  ? '\b'
                         : e == 'f'  ? '\f'
                                     : '\0';
      if (plain != '\0') {
        decoded.push_back(plain);
        i_ += 2;
        continue;
      }
      if (auto bad = escape(decoded); !bad) return std::unexpected(std::move(bad.error()));
      continue;
    }
    const std::size_t n = utf8_length();
    if (n == 0) return error_peek("invalid unicode code point");
    if (escaped) decoded.append(s_.data() + i_, n);
    i_ += n;
  }
}

ReadResult<bool> Cursor::open_array(std::size_t depth) {
  if (depth + 1 > opt_.max_depth) return error_peek("recursion limit exceeded");
  ++i_;
  skip_ws();
  if (i_ < s_.size() && s_[i_] == ']') {
    ++i_;
    return false;
  }
  return true;
}

ReadResult<void> Cursor::element() {
  skip_ws();
  if (i_ >= s_.size()) return error_here("EOF while parsing a list");
  return {};
}

ReadResult<bool> Cursor::next_element() {
  skip_ws();
  if (i_ >= s_.size()) return error_here("EOF while parsing a list");
  if (s_[i_] == ',') {
    advance();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') return error_peek("trailing comma");
    return true;
  }
  if (s_[i_] == ']') {
    ++i_;
    return false;
  }
  return error_peek("expected `,` or `]`");
}

ReadResult<Value> Cursor::array(std::size_t depth) {
  auto more = open_array(depth);
  if (!more) return std::unexpected(std::move(more.error()));
  std::vector<Value> items;
  while (*more) {
    if (auto at = element(); !at) return std::unexpected(std::move(at.error()));
    auto v = value(depth + 1);
    if (!v) return v;
    items.push_back(std::move(*v));
    more = next_element();
    if (!more) return std::unexpected(std::move(more.error()));
  }
  return Value::array(std::move(items));
}

ReadResult<Value> Cursor::object(std::size_t depth) {
  if (depth + 1 > opt_.max_depth) return error_peek("recursion limit exceeded");
  ++i_;
  std::vector<Member> members;
  std::unordered_map<std::string, std::size_t> seen;
  skip_ws();
  if (i_ < s_.size() && s_[i_] == '}') {
    ++i_;
    return Value::object({});
  }
  std::string decoded;
  while (true) {
    skip_ws();
    if (i_ >= s_.size()) return error_here("EOF while parsing an object");
    if (s_[i_] != '"') return error_peek("key must be a string");
    auto read = string(decoded);
    if (!read) return std::unexpected(std::move(read.error()));
    std::string key(*read);
    Pos key_end = here();
    skip_ws();
    if (i_ >= s_.size()) return error_here("EOF while parsing an object");
    if (s_[i_] != ':') return error_peek("expected `:`");
    ++i_;
    skip_ws();
    auto v = value(depth + 1);
    if (!v) return v;
    if (opt_.collapse_duplicates) {
      auto [it, fresh] = seen.emplace(key, members.size());
      if (!fresh) {
        members[it->second].value = std::move(*v);
      } else {
        members.push_back(Member{std::move(key), key_end, std::move(*v)});
      }
    } else {
      members.push_back(Member{std::move(key), key_end, std::move(*v)});
    }
    skip_ws();
    if (i_ >= s_.size()) return error_here("EOF while parsing an object");
    if (s_[i_] == ',') {
      advance();
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return error_peek("trailing comma");
      continue;
    }
    if (s_[i_] == '}') {
      ++i_;
      return Value::object(std::move(members));
    }
    return error_peek("expected `,` or `}`");
  }
}

ReadResult<void> Cursor::finish() {
  skip_ws();
  if (i_ < s_.size()) return error_peek("trailing characters");
  return {};
}

ReadResult<Value> parse(std::string_view text, ParseOptions options) {
  Cursor cursor(text, options);
  cursor.skip_ws();
  auto v = cursor.value(0);
  if (!v) return v;
  if (auto end = cursor.finish(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

namespace {

// Ours reads "-0" as unsigned 0 where nlohmann reads a signed integer; the value's place in the
// text tells them apart.
class NegativeZeros {
 public:
  explicit NegativeZeros(std::string_view text) : text_(text) {}

  void restore(const Value& value, nlohmann::json& out) {
    if (value.kind() == Value::Kind::kUInt && value.as_uint() == 0 && signed_text(value)) {
      out = nlohmann::json(std::int64_t{0});
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.items().size(); ++i) restore(value.items()[i], out[i]);
    } else if (value.is_object()) {
      // Keys are unique once duplicates are collapsed.
      for (const auto& m : value.members()) restore(m.value, out[m.key]);
    }
  }

 private:
  bool signed_text(const Value& value) {
    if (line_starts_.empty()) {
      line_starts_.push_back(0);
      for (std::size_t i = 0; i < text_.size(); ++i)
        if (text_[i] == '\n') line_starts_.push_back(i + 1);
    }
    const auto start = value.start();
    const std::size_t at = line_starts_[start.line - 1] + start.column;
    return at < text_.size() && text_[at] == '-';
  }

  std::string_view text_;
  std::vector<std::size_t> line_starts_;  // built on the first zero
};

}  // namespace

ReadResult<nlohmann::json> parse_nlohmann(std::string_view text) {
  auto read = parse(text, {.collapse_duplicates = true});
  if (!read) return std::unexpected(std::move(read.error()));
  // The parsed value is dropped here: its strings move over (a non-const Value), while the
  // zeros' kinds and places stay behind for restore().
  Value& value = *read;
  nlohmann::json out = to_nlohmann<nlohmann::json>(value);
  NegativeZeros{text}.restore(value, out);
  return out;
}

}  // namespace base::json
