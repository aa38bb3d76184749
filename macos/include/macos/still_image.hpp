#pragma once

// Still images of displays and windows, in the shape of CoreGraphics' display and window-list
// images and bitmap contexts. On Linux they come from the X server named by DISPLAY (XShm when
// the server offers it). Coordinates are global screen points, origin top left.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace macos::still_image {

using DisplayId = std::uint32_t;  // CGDirectDisplayID; never 0 for a real display
using WindowId = std::uint32_t;   // CGWindowID
constexpr WindowId kNullWindowId = 0;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// CGWindowListOption bits.
enum ListOption : std::uint32_t {
  kOnScreenOnly = 1u << 0,
  kOnScreenAboveWindow = 1u << 1,
  kOnScreenBelowWindow = 1u << 2,
  kIncludingWindow = 1u << 3,
};
// CGWindowImageOption bits.
enum ImageOption : std::uint32_t {
  kImageDefault = 0,
  kImageBoundsIgnoreFraming = 1u << 0,
};

// CGImage: width × height pixels, B G R A in memory, alpha premultiplied, rows packed.
struct Image {
  Image() = default;
  Image(const Image&) = default;
  Image(Image&&) = default;
  Image& operator=(const Image&) = default;
  Image& operator=(Image&&) = default;
  // A frame-sized pixel buffer is kept for the next capture, which then neither allocates nor
  // clears 8 MB per 1080p frame before overwriting it.
  ~Image();

  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> bgra;
};
using ImageRef = std::unique_ptr<Image>;

DisplayId main_display_id();
Rect display_bounds(DisplayId display);
// Null without a display connection or for an unknown display.
ImageRef display_create_image(DisplayId display);
// CGWindowListCreateImage. A null rectangle (all zero) means the bounds of the chosen windows.
// A window asked for by itself (kIncludingWindow alone) comes with its own picture even where
// other windows cover it: on X11 it is then kept redirected off screen (where the server offers
// Composite) until release_window_image, or until it is destroyed.
ImageRef window_list_create_image(Rect bounds, std::uint32_t list_options, WindowId window,
                                  std::uint32_t image_options);
// Lets go of what window_list_create_image keeps for a window taken by itself (nothing to do
// on macOS).
void release_window_image(WindowId window);

// CGBitmapContextCreate (32-bit little-endian, premultiplied alpha first) + CGContextDrawImage
// with low interpolation: the image is scaled to fill the width × height bitmap.
// False when the bitmap cannot be made (a zero size, a stride below width × 4, a short buffer).
// The capture engine's own window queries when no platform layer is wired in: the window's
// current bounds (none when it is gone or unmapped) and whether it is the active window
// (exact) or belongs to the same client as the active window (loose).
struct WindowBounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
std::optional<WindowBounds> window_bounds(WindowId window);
bool is_window_frontmost(WindowId window, bool exact);

bool draw_image_into_bitmap(const Image& image, std::uint8_t* bitmap, std::size_t bitmap_size,
                            std::size_t width, std::size_t height, std::size_t bytes_per_row);

}  // namespace macos::still_image
