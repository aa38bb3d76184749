#include "base/record.hpp"

#include <charconv>
#include <cstdio>

namespace base::record {

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

namespace {
std::string float_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos &&
      s.find("nan") == std::string::npos)
    s += ".0";
  return s;
}
}  // namespace

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kInt:
      return "integer `" + std::to_string(v.as_int()) + "`";
    case Value::Kind::kUInt:
      return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Kind::kFloat:
      return "floating point `" + float_text(v.as_float()) + "`";
    case Value::Kind::kString:
      return "string " + debug_quoted(v.as_string());
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "value";
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string head = "unknown field `" + std::string(key) + "`";
  if (expected.empty()) return head + ", there are no fields";
  return head + ", expected " + one_of(expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string head = "unknown variant `" + std::string(name) + "`";
  if (expected.empty()) return head + ", there are no variants";
  return head + ", expected " + one_of(expected);
}
std::string invalid_type(std::string_view unexpected_text, std::string_view expected) {
  return "invalid type: " + std::string(unexpected_text) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view unexpected_text, std::string_view expected) {
  return "invalid value: " + std::string(unexpected_text) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string untagged_mismatch(std::string_view enum_name) {
  return "data did not match any variant of untagged enum " + std::string(enum_name);
}
std::string with_elements(std::string_view record_text, std::size_t count) {
  return std::string(record_text) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

ReadError error_at(const Value& v, std::string message) {
  bool compound = v.is_array() || v.is_object();
  return ReadError{std::move(message), compound ? v.start() : v.end()};
}

ReadError type_error(const Value& v, std::string_view expected) {
  return error_at(v, invalid_type(unexpected(v), expected));
}

ReadResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.as_string();
}

ReadResult<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(type_error(v, "a boolean"));
  return v.as_bool();
}

ReadResult<double> read_f64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kFloat:
      return v.as_float();
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kUInt:
      return static_cast<double>(v.as_uint());
    default:
      return std::unexpected(type_error(v, "f64"));
  }
}

ReadResult<Value> read_any(const Value& v) { return v; }

ReadResult<Uuid> read_uuid(const Value& v) {
  auto text = read_string(v);
  if (!text) return std::unexpected(text.error());
  auto id = Uuid::parse(*text);
  if (!id) return std::unexpected(error_at(v, id.error().text()));
  return *id;
}

StructReader& StructReader::field(std::string_view key, FieldFn read, Presence presence) {
  fields_.push_back(Field{std::string(key), std::move(read), presence});
  return *this;
}

ReadResult<void> StructReader::read(const Value& v) const {
  if (v.is_object()) return read_object(v);
  if (v.is_array() && allow_array_) return read_array(v);
  return std::unexpected(type_error(v, record_text_));
}

ReadResult<void> StructReader::read_object(const Value& v) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& m : v.members()) {
    bool skip = false;
    for (const auto& s : skipped_) skip = skip || s == m.key;
    if (skip) continue;
    std::size_t idx = fields_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == m.key) idx = i;
    if (idx == fields_.size()) {
      if (unknown_ == UnknownKeys::Ignore) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields_) names.push_back(f.key);
      return std::unexpected(ReadError{unknown_field(m.key, names), m.key_end});
    }
    if (seen[idx] && duplicates_ == DuplicateKeys::Refuse)
      return std::unexpected(ReadError{duplicate_field(m.key), m.key_end});
    seen[idx] = true;
    auto r = fields_[idx].read(m.value);
    if (!r) return r;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required)
      return std::unexpected(ReadError{missing_field(fields_[i].key), v.end()});
  }
  return {};
}

ReadResult<void> StructReader::read_array(const Value& v) const {
  const auto& items = v.items();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    std::size_t at = leading_ + i;
    if (at >= items.size()) {
      if (fields_[i].presence == Presence::Default) continue;
      std::string expected =
          length_text_ ? *length_text_ : with_elements(record_text_, fields_.size());
      return std::unexpected(ReadError{invalid_length(i, expected), v.end()});
    }
    auto r = fields_[i].read(items[at]);
    if (!r) return r;
  }
  std::size_t used = leading_ + fields_.size();
  if (items.size() > used) {
    switch (too_long_) {
      case TooLong::Trailing: {
        Pos p = items[used].start();
        if (p.known()) ++p.column;
        return std::unexpected(ReadError{"trailing characters", p});
      }
      case TooLong::FewerElements:
        return std::unexpected(
            ReadError{invalid_length(items.size(), "fewer elements in array"), v.end()});
      case TooLong::InSequence: {
        std::size_t n = fields_.size();
        std::string expected =
            std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
        return std::unexpected(
            ReadError{invalid_length(items.size() - leading_, expected), v.end()});
      }
    }
  }
  return {};
}

ReadResult<std::string> read_tag(const Value& v, std::string_view tag_key,
                                 std::string_view enum_text,
                                 std::span<const std::string_view> variants) {
  auto check = [&](const Value& tag) -> ReadResult<std::string> {
    if (!tag.is_string()) return std::unexpected(type_error(tag, "variant identifier"));
    for (auto name : variants)
      if (name == tag.as_string()) return tag.as_string();
    return std::unexpected(error_at(tag, unknown_variant(tag.as_string(), variants)));
  };
  if (v.is_object()) {
    std::optional<std::string> found;
    for (const auto& m : v.members()) {
      if (m.key != tag_key) continue;
      if (found) return std::unexpected(ReadError{duplicate_field(tag_key), m.key_end});
      auto tag = check(m.value);
      if (!tag) return tag;
      found = std::move(*tag);
    }
    if (!found) return std::unexpected(ReadError{missing_field(tag_key), v.end()});
    return *found;
  }
  if (v.is_array()) {
    if (v.items().empty()) return std::unexpected(ReadError{missing_field(tag_key), v.end()});
    return check(v.items().front());
  }
  return std::unexpected(type_error(v, enum_text));
}

}  // namespace base::record
