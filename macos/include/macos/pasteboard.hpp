// The general pasteboard (NSPasteboard): text read by type, data written and read back by type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "macos/cf_value.hpp"

namespace macos {

inline constexpr std::string_view kPasteboardTypeUtf8Text = "public.utf8-plain-text";
inline constexpr std::string_view kPasteboardTypePng = "public.png";

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // objc_getClass("NSPasteboard") and objc_getClass("NSData") found.
  virtual bool has_pasteboard_class() = 0;
  virtual bool has_data_class() = 0;
  // [NSPasteboard generalPasteboard] not nil.
  virtual bool has_general_pasteboard() = 0;
  // stringForType:; none for nil. The answer is whatever object the pasteboard holds.
  virtual std::optional<CfValue> string_for_type(std::string_view type) = 0;
  virtual void clear_contents() = 0;
  // setData:forType:.
  virtual bool set_data(std::span<const std::uint8_t> bytes, std::string_view type) = 0;
  // dataForType:; none for nil.
  virtual std::optional<std::vector<std::uint8_t>> data_for_type(std::string_view type) = 0;
};

}  // namespace macos
