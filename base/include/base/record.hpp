// Strict record readers over base::json::Value. Every reader fault is one of a small set of
// message forms, built here and only here:
//   missing field `x`                     duplicate field `x`
//   unknown field `x`, expected `a` or `b`  unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid type: string "x", expected a boolean
//   invalid value: integer `300`, expected u8
//   invalid length 1, expected struct Foo with 5 elements
//   data did not match any variant of untagged enum Foo
// A reader may add " at line L column C" (ReadError::text(true)).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace base::record {

using json::Pos;
using json::ReadError;
using json::ReadResult;
using json::Value;

// ---- message texts -------------------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// How a value is named inside "invalid type"/"invalid value": `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string unexpected(const Value& v);
// The debug-quoted form of a text, as in `string "a\"b"`.
std::string debug_quoted(std::string_view s);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view unexpected_text, std::string_view expected);
std::string invalid_value(std::string_view unexpected_text, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string untagged_mismatch(std::string_view enum_name);
// "struct Foo with 3 elements" / "... with 1 element".
std::string with_elements(std::string_view record_text, std::size_t count);

// Errors placed at a value: scalars report their end, arrays and objects their start, as a
// streaming reader that peeked at the bracket would.
ReadError error_at(const Value& v, std::string message);
ReadError type_error(const Value& v, std::string_view expected);

// ---- typed field readers -------------------------------------------------------------------

ReadResult<std::string> read_string(const Value& v);  // expects "a string"
ReadResult<bool> read_bool(const Value& v);           // expects "a boolean"
ReadResult<double> read_f64(const Value& v);          // any number; expects "f64"
ReadResult<Value> read_any(const Value& v);           // any value, copied
// A UUID text in any form Uuid::parse takes; its parse error is placed at the value.
ReadResult<Uuid> read_uuid(const Value& v);

// Integers: "invalid type" for non-integers (floats included), "invalid value" when out of
// range; the expectation is the type's name (u8 … u64, i8 … i64).
template <typename T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    static_assert(sizeof(T) == 0, "unsupported integer type");
}

template <typename T>
ReadResult<T> read_int(const Value& v, std::string_view expected = int_name<T>()) {
  using L = std::numeric_limits<T>;
  if (v.kind() == Value::Kind::kUInt) {
    if (v.as_uint() <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(v.as_uint());
    return std::unexpected(error_at(v, invalid_value(unexpected(v), expected)));
  }
  if (v.kind() == Value::Kind::kInt) {
    if constexpr (L::is_signed) {
      if (v.as_int() >= static_cast<std::int64_t>(L::min())) return static_cast<T>(v.as_int());
    }
    return std::unexpected(error_at(v, invalid_value(unexpected(v), expected)));
  }
  return std::unexpected(type_error(v, expected));
}

// read_int with the type's own name as expectation, as a one-argument reader for into().
template <typename T>
ReadResult<T> read_integer(const Value& v) {
  return read_int<T>(v);
}

// null gives none; anything else goes to the inner reader.
template <typename F>
auto read_option(const Value& v, F&& inner)
    -> ReadResult<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  if (v.is_null()) return std::nullopt;
  auto r = inner(v);
  if (!r) return std::unexpected(r.error());
  return std::optional(std::move(*r));
}

// An array whose items go through the inner reader; expects "a sequence".
template <typename F>
auto read_vec(const Value& v, F&& inner)
    -> ReadResult<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto r = inner(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- records -------------------------------------------------------------------------------

// How a field may be left out.
enum class Presence {
  Required,  // missing key: "missing field"; positional form needs its element
  Optional,  // missing key leaves the default; positional form still needs its element
  Default,   // missing key or missing trailing element leaves the default
};
enum class UnknownKeys { Ignore, Refuse };
enum class DuplicateKeys { Refuse, LastWins };
// What a positional form with more elements than fields gives.
enum class TooLong {
  Trailing,       // "trailing characters" at the first extra element (a streaming reader)
  FewerElements,  // "invalid length N, expected fewer elements in array"
  InSequence,     // "invalid length N, expected M elements in sequence"
};

// Reads one record from an object (members in any order) or from an array (fields in
// declaration order). Each field's reader is called at most once, in document order, so the
// first fault in the text is the one reported.
class StructReader {
 public:
  using FieldFn = std::function<ReadResult<void>(const Value&)>;

  // record_text: the record's name in messages, e.g. "struct DeskUserCredentials".
  explicit StructReader(std::string record_text) : record_text_(std::move(record_text)) {}

  StructReader& field(std::string_view key, FieldFn read, Presence presence = Presence::Required);
  StructReader& unknown_keys(UnknownKeys u) {
    unknown_ = u;
    return *this;
  }
  StructReader& duplicate_keys(DuplicateKeys d) {
    duplicates_ = d;
    return *this;
  }
  StructReader& too_long(TooLong t) {
    too_long_ = t;
    return *this;
  }
  StructReader& allow_array(bool allow) {
    allow_array_ = allow;
    return *this;
  }
  // Overrides "{record_text} with N elements" in the too-short message.
  StructReader& length_text(std::string text) {
    length_text_ = std::move(text);
    return *this;
  }
  // Keys not to treat as fields nor as unknown (an enum's tag, for instance).
  StructReader& skip_key(std::string_view key) {
    skipped_.emplace_back(key);
    return *this;
  }
  // Positional elements to pass over before the first field (an enum's tag).
  StructReader& skip_leading(std::size_t n) {
    leading_ = n;
    return *this;
  }

  ReadResult<void> read(const Value& v) const;

 private:
  struct Field {
    std::string key;
    FieldFn read;
    Presence presence;
  };
  ReadResult<void> read_object(const Value& v) const;
  ReadResult<void> read_array(const Value& v) const;

  std::string record_text_;
  std::optional<std::string> length_text_;
  std::vector<Field> fields_;
  std::vector<std::string> skipped_;
  std::size_t leading_ = 0;
  UnknownKeys unknown_ = UnknownKeys::Ignore;
  DuplicateKeys duplicates_ = DuplicateKeys::Refuse;
  TooLong too_long_ = TooLong::Trailing;
  bool allow_array_ = true;
};

// A field reader that stores into `out` through a typed reader, e.g.
//   r.field("id", into(rec.id, read_string));
template <typename T, typename F>
StructReader::FieldFn into(T& out, F reader) {
  return [&out, reader](const Value& v) -> ReadResult<void> {
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  };
}

// The tag of an internally tagged value: the first member `tag_key` of an object, or the
// first element of an array. Refuses other kinds (invalid type, expecting `enum_text`), a
// missing tag, a tag given twice, and a tag that is not a string ("variant identifier").
// Returns the tag text; `variants` makes other texts an unknown variant.
ReadResult<std::string> read_tag(const Value& v, std::string_view tag_key,
                                 std::string_view enum_text,
                                 std::span<const std::string_view> variants);

// Parses text and reads one record from it. Errors carry " at line L column C" when
// with_position is set.
template <typename T, typename F>
Result<T> from_text(std::string_view text, F&& reader, bool with_position = true,
                    json::ParseOptions options = {}) {
  auto v = json::parse(text, options);
  if (!v) return std::unexpected(v.error().error(with_position));
  auto r = reader(*v);
  if (!r) return std::unexpected(r.error().error(with_position));
  return std::move(*r);
}

}  // namespace base::record
