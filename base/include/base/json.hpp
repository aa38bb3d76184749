// A JSON value that remembers where each part stood in the text and keeps object members in
// document order, duplicates included, so readers can refuse duplicate keys and report the
// line and column of a fault. nlohmann::json remains the free-form value type; this one is
// for strict record readers.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::json {

// Line and column as a JSON reader reports them: lines from 1, columns counting the bytes
// consumed on the line. {0, 0} means unknown (a value not read from text).
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

// A reader failure: the message, and where in the text it was found.
struct ReadError {
  std::string message;
  Pos pos;

  // "message" or "message at line L column C".
  std::string text(bool with_position) const;
  Error error(bool with_position) const { return Error(text(with_position)); }
};

template <typename T = void>
using ReadResult = std::expected<T, ReadError>;

struct Member;
struct Field;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUInt, kFloat, kString, kArray, kObject };

  Value() = default;
  // Scalars convert as they are, so that messages built in code read like their JSON:
  // Value::object({{"type", "focus"}, {"sequence", n}, {"stream", nullptr}}).
  Value(std::nullptr_t) {}
  template <std::same_as<bool> B>
  Value(B b) : kind_(Kind::kBool), bool_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        kind_ = Kind::kInt;
        int_ = i;
        return;
      }
    }
    kind_ = Kind::kUInt;
    uint_ = static_cast<std::uint64_t>(i);
  }
  template <std::floating_point F>
  Value(F f) : kind_(Kind::kFloat), float_(static_cast<double>(f)) {}
  Value(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), string_(s) {}
  Value(const char* s) : kind_(Kind::kString), string_(s) {}
  // An absent optional is null.
  template <typename T>
  requires std::constructible_from<Value, T> Value(std::optional<T> o) {
    if (o) *this = Value(std::move(*o));
  }
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);  // non-negative values become UInt
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double f);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);
  // An object of these members, in this order; each value moves in.
  static Value object(std::initializer_list<Field> fields);
  // An array of a range's items, each converted as a scalar is (strings, numbers ...).
  template <typename Range>
  static Value array_of(const Range& range) {
    Value v = array({});
    for (const auto& item : range) v.items_.emplace_back(item);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_number() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUInt || kind_ == Kind::kFloat;
  }

  // Exactly `true`; a string equal to `text` (what a page's answer is checked against).
  bool is_true() const { return kind_ == Kind::kBool && bool_; }
  bool is_text(std::string_view text) const { return kind_ == Kind::kString && string_ == text; }

  bool as_bool() const { return bool_; }
  std::int64_t as_int() const { return int_; }
  std::uint64_t as_uint() const { return uint_; }
  double as_float() const { return float_; }
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The first member with this key; a null value when there is none or this is not an object,
  // so that lookups chain (`v.member("a").member("b")`).
  const Value& member(std::string_view key) const;
  // An object's member: the first with this key gets the value, or the member is appended.
  void set(std::string_view key, Value value);
  // An object's member appended without looking for its key (a builder that knows its keys).
  void add(std::string_view key, Value value);
  // An array's item appended.
  void push_back(Value item);
  // A copy in which the members of one key, at every level, are one: the last value at the first
  // place (as a generic JSON map reads them, and as ParseOptions::collapse_duplicates gives).
  Value collapsed() const;

  // Where the value began (before its first character) and ended (after its last).
  Pos start() const { return start_; }
  Pos end() const { return end_; }
  void set_span(Pos start, Pos end) {
    start_ = start;
    end_ = end;
  }

  // Conversions to and from nlohmann's types (positions are lost; duplicate keys keep the last).
  nlohmann::ordered_json to_ordered() const;
  nlohmann::json to_json() const;
  static Value from_json(const nlohmann::ordered_json& j);
  static Value from_json(const nlohmann::json& j);

  // Compact JSON text, as write_compact writes it with KeyOrder::kAsBuilt.
  std::string dump() const;
  // The length of write_compact's text for this value, without writing it (a DevTools event can
  // be megabytes). Every member counts, a repeated key included.
  std::size_t compact_size() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Pos start_;
  Pos end_;
};

struct Member {
  std::string key;
  Pos key_end;  // just after the key's closing quote
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// One member of an object being built; mutable so that the initializer list's values move out.
struct Field {
  template <typename T>
  Field(std::string_view k, T&& v) : key(k), value(std::forward<T>(v)) {}
  std::string_view key;
  mutable Value value;
};

struct ParseOptions {
  // Keep only the last of members with one key, at the place of the first (as a generic JSON
  // map does). Off: every member is kept so that a reader can refuse duplicates.
  bool collapse_duplicates = false;
  std::size_t max_depth = 128;
};

// Parses exactly one JSON value with only JSON white space around it. Errors read like
// "expected value at line 1 column 1", "trailing characters at line 1 column 5".
ReadResult<Value> parse(std::string_view text, ParseOptions options = {});

// Writers. Keys keep the order of the ordered_json; pretty uses two-space indents.
std::string write_compact(const nlohmann::ordered_json& j);
// The order a value's members are written in.
enum class KeyOrder {
  kAsBuilt,  // as they stand, a repeated key written once per member
  // Ascending byte order of the keys at every depth, one member per key with the last value of a
  // repeated one: as a generic JSON map (nlohmann::json) writes the value.
  kSorted,
};
// A value's compact text. A string that is not UTF-8 (only a value built in code holds one) is
// written with replacement characters; write_compact_checked refuses it instead, as nlohmann's
// writer does, with its error text.
std::string write_compact(const Value& v, KeyOrder order = KeyOrder::kAsBuilt);
Result<std::string> write_compact_checked(const Value& v, KeyOrder order = KeyOrder::kAsBuilt);
std::string write_pretty(const nlohmann::ordered_json& j);

// Appends s as a JSON string literal: quotation mark, reverse solidus and control characters
// escaped, every other byte as it is (the caller answers for its UTF-8).
void append_quoted(std::string& out, std::string_view s);

}  // namespace base::json
