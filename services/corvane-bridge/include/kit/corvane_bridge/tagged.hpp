// Reading internally tagged records: one variant's body, and the variant wrapped in its enum.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/record.hpp"

namespace corvane_bridge::tagged {

// The body of one variant: the tag key is no field (in an array it is the first element), other
// unknown keys are refused.
inline base::record::StructReader variant(std::string record_text, std::string_view tag_key) {
  base::record::StructReader r(std::move(record_text));
  r.skip_key(tag_key)
      .skip_leading(1)
      .too_long(base::record::TooLong::InSequence)
      .unknown_keys(base::record::UnknownKeys::Refuse);
  return r;
}

// The variant `value` as an Enum once its body was read without fault.
template <typename Enum, typename T>
base::json::ReadResult<Enum> wrap(base::json::ReadResult<void> read, T&& value) {
  if (!read) return std::unexpected(read.error());
  return Enum{std::forward<T>(value)};
}

}  // namespace corvane_bridge::tagged
