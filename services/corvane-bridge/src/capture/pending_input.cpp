#include "corvane_bridge/pending_input.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "base/text.hpp"

namespace corvane_bridge::pending_input {

namespace {

using base::json::Value;

// A missing key (or a value that is not an object) reads as null.
bool type_is(const Value& v, std::string_view type) {
  const auto& t = v.member("type");
  return t.is_string() && t.as_string() == type;
}

double number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(v.as_int());
    case Value::Kind::kUInt:
      return static_cast<double>(v.as_uint());
    default:
      return v.as_float();
  }
}

// Numbers compare by value whatever their kind, as the viewer's JSON has only one number type.
bool same(const Value& a, const Value& b, std::string_view name) {
  const Value &x = a.member(name), &y = b.member(name);
  const bool integers = x.kind() != Value::Kind::kFloat && y.kind() != Value::Kind::kFloat;
  if (x.is_number() && y.is_number() && !integers) return number(x) == number(y);
  return x == y;
}

bool small_distance(const Value& v) {
  if (!v.is_number()) return false;
  double d = number(v);
  return std::isfinite(d) && std::fabs(d) <= kScrollLimit;
}

// Typed text of one stream and one target: the newer joins the older while the whole stays
// within one command's length. The joined command answers with the newer one's number; one
// whose number would be lost (only the older has one) stays apart.
bool join_text(Value& existing, const Value& incoming) {
  for (const char* k : {"stream", "nodeId"})
    if (!same(existing, incoming, k)) return false;
  const auto &old_text = existing.member("text"), &new_text = incoming.member("text");
  if (!old_text.is_string() || !new_text.is_string()) return false;
  const auto &old_sequence = existing.member("sequence"),
             &new_sequence = incoming.member("sequence");
  // Non-negative integers read as unsigned.
  auto counted = [](const Value& n) { return n.is_null() || n.kind() == Value::Kind::kUInt; };
  if (!counted(old_sequence) || !counted(new_sequence)) return false;
  if (!old_sequence.is_null() && new_sequence.is_null()) return false;
  const auto& a = old_text.as_string();
  const auto& b = new_text.as_string();
  if (base::text::utf16_length(a) + base::text::utf16_length(b) > kTextLimit) return false;
  Value sequence = new_sequence;
  existing.set("text", Value::string(a + b));
  if (!sequence.is_null()) existing.set("sequence", std::move(sequence));
  return true;
}

}  // namespace

bool coalesce(Value& existing, const Value& incoming) {
  if (type_is(incoming, "hover") && type_is(existing, "hover") &&
      same(existing, incoming, "stream")) {
    existing = incoming;
    return true;
  }
  if (type_is(incoming, "text") && type_is(existing, "text")) return join_text(existing, incoming);
  if (!type_is(incoming, "scroll") || !type_is(existing, "scroll")) return false;
  for (const char* k : {"stream", "nodeId", "rx", "ry"})
    if (!same(existing, incoming, k)) return false;
  const auto &edx = existing.member("dx"), &edy = existing.member("dy");
  const auto &idx = incoming.member("dx"), &idy = incoming.member("dy");
  for (const auto* v : {&edx, &edy, &idx, &idy})
    if (!small_distance(*v)) return false;
  double dx = number(edx) + number(idx);
  double dy = number(edy) + number(idy);
  if (std::fabs(dx) > kScrollLimit || std::fabs(dy) > kScrollLimit) return false;
  existing.set("dx", Value::floating(dx));
  existing.set("dy", Value::floating(dy));
  return true;
}

bool merge_into(Value& last, const Value& value) {
  if (type_is(value, "application-input") && type_is(last, "application-input") &&
      same(value, last, "id")) {
    Value command = last.member("command");
    if (coalesce(command, value.member("command"))) {
      last.set("command", std::move(command));
      return true;
    }
  }
  return coalesce(last, value);
}

}  // namespace corvane_bridge::pending_input
