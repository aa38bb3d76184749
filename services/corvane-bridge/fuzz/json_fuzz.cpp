// Our JSON reader against nlohmann's on the same text. Ours may refuse more (nesting past its
// depth limit, a byte order mark, anything after a NUL byte, where nlohmann stops reading as if
// the text ended) but never less, and what both take must read as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_nlohmann.hpp"

namespace {

// nlohmann's value may be nested past any stack: walked without recursion.
std::size_t depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& item : *v) stack.emplace_back(&item, d + 1);
  }
  return deepest;
}

bool byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const base::json::ParseOptions collapse{.collapse_duplicates = true};
  auto strict = base::json::parse(text);
  auto collapsed = base::json::parse(text, collapse);
  auto ours = base::json::parse_nlohmann(text);
  const auto theirs = nlohmann::json::parse(text, nullptr, false);
  const auto theirs_ordered = nlohmann::ordered_json::parse(text, nullptr, false);

  check(strict.has_value() == collapsed.has_value() && strict.has_value() == ours.has_value());
  if (!strict) {
    check(!strict.error().message.empty());
    // Refused by ours, taken by nlohmann: only past the depth limit, after a byte order mark or
    // with a NUL byte.
    if (!theirs.is_discarded())
      check(byte_order_mark(text) || holds_nul(text) ||
            depth(theirs) > base::json::ParseOptions{}.max_depth);
    return 0;
  }

  // Taken by ours: nlohmann takes it too, as the same value.
  check(!theirs.is_discarded() && !theirs_ordered.is_discarded());
  check(*ours == theirs);
  check(base::json::Value::from_json(theirs_ordered) == *collapsed);
  check(collapsed->to_json() == theirs);
  check(collapsed->to_ordered() == theirs_ordered);

  // What ours writes reads back as the same value.
  auto again = base::json::parse(collapsed->dump(), collapse);
  check(again.has_value() && *again == *collapsed);
  return 0;
}
