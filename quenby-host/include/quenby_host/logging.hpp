// The host's log settings: the variable its filter is read from, and the filter without one.
#pragma once

#include <string_view>

#include "base/log.hpp"

namespace quenby_host {

inline constexpr std::string_view kLogVariable = "VO_QUENBY_LOG";
inline constexpr std::string_view kDefaultLogFilter = "quenby_host=info,quenby_media=info";

inline base::log::Filter default_log_filter() {
  return *base::log::Filter::parse(kDefaultLogFilter);
}

}  // namespace quenby_host
