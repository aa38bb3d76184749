// The window server as the host asks it: window lists (CGWindowListCopyWindowInfo with the
// option sets below), active displays and their bounds, the main display, and whether a window
// yields an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "macos/cf_value.hpp"

namespace macos {

using WindowNumber = std::uint32_t;  // CGWindowID
using DisplayId = std::uint32_t;     // CGDirectDisplayID

// CGWindowListOption bits.
inline constexpr std::uint32_t kWindowListOptionOnScreenOnly = 1;
inline constexpr std::uint32_t kWindowListOptionIncludingWindow = 8;
inline constexpr std::uint32_t kWindowListExcludeDesktopElements = 16;
// CGWindowImageOption bits.
inline constexpr std::uint32_t kWindowImageBoundsIgnoreFraming = 1;
inline constexpr std::uint32_t kWindowImageNominalResolution = 16;

// Keys of one window-list entry.
namespace window_key {
inline constexpr std::string_view kLayer = "kCGWindowLayer";
inline constexpr std::string_view kNumber = "kCGWindowNumber";
inline constexpr std::string_view kBounds = "kCGWindowBounds";
inline constexpr std::string_view kAlpha = "kCGWindowAlpha";
inline constexpr std::string_view kOwnerPid = "kCGWindowOwnerPID";
inline constexpr std::string_view kOwnerName = "kCGWindowOwnerName";
inline constexpr std::string_view kName = "kCGWindowName";
inline constexpr std::string_view kIsOnscreen = "kCGWindowIsOnscreen";
}  // namespace window_key

struct ImageExtent {
  std::size_t width = 0;
  std::size_t height = 0;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // Entries front to back, each normally a dictionary with the keys above; none when the
  // system gives no list.
  virtual std::optional<CfArray> copy_window_info(std::uint32_t options,
                                                  WindowNumber relative_to) = 0;
  virtual DisplayId main_display_id() = 0;
  // CGGetActiveDisplayList with room for max_displays; none when the call fails.
  virtual std::optional<std::vector<DisplayId>> active_displays(std::uint32_t max_displays) = 0;
  virtual Rect display_bounds(DisplayId display) = 0;
  // CGWindowListCreateImage reduced to what the host reads of it: the image's size, none when
  // no image comes back.
  virtual std::optional<ImageExtent> window_image_extent(Rect area, std::uint32_t list_options,
                                                         WindowNumber window,
                                                         std::uint32_t image_options) = 0;
};

}  // namespace macos
