#include "corvane_bridge/pending_input.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "base/text.hpp"

namespace corvane_bridge::pending_input {

namespace {

// A missing key (or a value that is not an object) reads as null.
const nlohmann::json& key(const nlohmann::json& v, const char* name) {
  static const nlohmann::json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it == v.end() ? kNull : *it;
}

bool type_is(const nlohmann::json& v, const char* type) {
  const auto& t = key(v, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

bool same(const nlohmann::json& a, const nlohmann::json& b, const char* name) {
  return key(a, name) == key(b, name);
}

bool small_distance(const nlohmann::json& v) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::fabs(d) <= kScrollLimit;
}

// Typed text of one stream and one target: the newer joins the older while the whole stays
// within one command's length. The joined command answers with the newer one's number; one
// whose number would be lost (only the older has one) stays apart.
bool join_text(nlohmann::json& existing, const nlohmann::json& incoming) {
  for (const char* k : {"stream", "nodeId"})
    if (!same(existing, incoming, k)) return false;
  const auto &old_text = key(existing, "text"), &new_text = key(incoming, "text");
  if (!old_text.is_string() || !new_text.is_string()) return false;
  const auto &old_sequence = key(existing, "sequence"), &new_sequence = key(incoming, "sequence");
  auto counted = [](const nlohmann::json& n) {
    return n.is_null() || n.is_number_unsigned() ||
           (n.is_number_integer() && n.get<std::int64_t>() >= 0);
  };
  if (!counted(old_sequence) || !counted(new_sequence)) return false;
  if (!old_sequence.is_null() && new_sequence.is_null()) return false;
  const auto& a = old_text.get_ref<const std::string&>();
  const auto& b = new_text.get_ref<const std::string&>();
  if (base::text::utf16_length(a) + base::text::utf16_length(b) > kTextLimit) return false;
  existing["text"] = a + b;
  if (!new_sequence.is_null()) existing["sequence"] = new_sequence;
  return true;
}

}  // namespace

bool coalesce(nlohmann::json& existing, const nlohmann::json& incoming) {
  if (type_is(incoming, "hover") && type_is(existing, "hover") &&
      same(existing, incoming, "stream")) {
    existing = incoming;
    return true;
  }
  if (type_is(incoming, "text") && type_is(existing, "text")) return join_text(existing, incoming);
  if (!type_is(incoming, "scroll") || !type_is(existing, "scroll")) return false;
  for (const char* k : {"stream", "nodeId", "rx", "ry"})
    if (!same(existing, incoming, k)) return false;
  const auto &edx = key(existing, "dx"), &edy = key(existing, "dy");
  const auto &idx = key(incoming, "dx"), &idy = key(incoming, "dy");
  for (const auto* v : {&edx, &edy, &idx, &idy})
    if (!small_distance(*v)) return false;
  double dx = edx.get<double>() + idx.get<double>();
  double dy = edy.get<double>() + idy.get<double>();
  if (std::fabs(dx) > kScrollLimit || std::fabs(dy) > kScrollLimit) return false;
  existing["dx"] = dx;
  existing["dy"] = dy;
  return true;
}

bool merge_into(nlohmann::json& last, const nlohmann::json& value) {
  if (type_is(value, "application-input") && type_is(last, "application-input") &&
      same(value, last, "id")) {
    nlohmann::json command = key(last, "command");
    if (coalesce(command, key(value, "command"))) {
      last["command"] = std::move(command);
      return true;
    }
  }
  return coalesce(last, value);
}

}  // namespace corvane_bridge::pending_input
