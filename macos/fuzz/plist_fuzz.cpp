// A bundle's Info.plist as the program stand-ins read it: the XML property list, then the JSON
// text plutil prints for what reads. What reads is nested no deeper than the bridge reads JSON,
// so printing it (recursively) cannot take the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "plist.hpp"

namespace {

constexpr std::size_t kMaxDepth = 128;

std::size_t depth(const nlohmann::ordered_json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> open{{&root, 1}};
  while (!open.empty()) {
    auto [value, level] = open.back();
    open.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& child : *value) open.push_back({&child, level + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto value =
      macos::plist::parse_xml(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!value) return 0;
  if (depth(*value) > kMaxDepth) std::abort();
  (void)value->dump();
  return 0;
}
