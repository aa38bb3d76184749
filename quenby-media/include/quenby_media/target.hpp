#pragma once

// The capture target type of the platform layer.

#if defined(QUENBY_MEDIA_WITH_PLATFORM)
#include "quenby_platform/lib.hpp"
#else
#include <cstdint>
#include <optional>
#include <string>

#include "quenby_proto/window.hpp"

// Built without the platform layer (a partial build): the same record, field for field.
namespace quenby_platform {
struct DiscoveredTarget {
  quenby_proto::window::RemoteWindowSource source;
  std::optional<std::string> executable_name;
  std::optional<std::uint32_t> pid;
  std::uint64_t native_id = 0;
  bool pinned = false;
  bool is_screen = false;
};
}  // namespace quenby_platform
#endif
