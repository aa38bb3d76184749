#pragma once

// Still-image capture of a display or window per tick, drawn at the encode size, with change
// detection by generation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "macos/still_image.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_proto/quality.hpp"
#include "quenby_proto/window.hpp"

namespace quenby_media::mac_capture {

using quenby_proto::quality::VideoQualitySettings;
using quenby_proto::window::WindowBounds;

// What the engine asks of the desktop: the CoreGraphics image calls and the platform layer's
// window queries. `default_capture_sources` wires them to the macos/ seam.
struct CaptureSources {
  std::function<macos::still_image::DisplayId()> main_display_id;
  std::function<macos::still_image::ImageRef(macos::still_image::DisplayId)> display_create_image;
  std::function<macos::still_image::Rect(macos::still_image::DisplayId)> display_bounds;
  std::function<macos::still_image::ImageRef(macos::still_image::Rect, std::uint32_t,
                                             macos::still_image::WindowId, std::uint32_t)>
      window_list_create_image;
  std::function<std::optional<WindowBounds>(std::uint64_t)> query_live_window_bounds;
  std::function<bool(std::uint64_t)> is_window_frontmost_on_screen;
  std::function<bool(std::uint64_t)> is_exact_window_frontmost_on_screen;
  // Lets go of what the desktop keeps for a window whose image was taken by itself (optional).
  std::function<void(macos::still_image::WindowId)> release_window_image;
};
// Images and window queries through the macos/ still-image seam (follows DISPLAY, survives a
// lost X server).
std::shared_ptr<const CaptureSources> default_capture_sources();

// The same images with the platform layer's window queries (live bounds and the frontmost
// checks of the given desktop host), as the peer session wires them.
std::shared_ptr<const CaptureSources> platform_capture_sources(
    std::shared_ptr<quenby_platform::macos::Host> host);

// A view of the current frame: BGRA bytes, generation, size (encode size equal to it).
struct FrameView {
  std::span<const std::uint8_t> pixels;
  std::uint64_t generation = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t encode_width = 0, encode_height = 0;
};

// The fallback colour B 0x2a, G 0x24, R 0x1e, A 0xff.
inline constexpr std::uint8_t kFallbackPixel[4] = {0x2a, 0x24, 0x1e, 0xff};

// Logged once per process when an image capture comes back empty.
extern std::atomic<bool> FALLBACK_WARNED;

// A window whose image an engine took by itself, let go when the engine moves to another
// target or is dropped.
class HeldWindowImage {
 public:
  HeldWindowImage() = default;
  HeldWindowImage(HeldWindowImage&& other) noexcept;
  HeldWindowImage& operator=(HeldWindowImage&& other) noexcept;
  ~HeldWindowImage() { release(); }

  void hold(std::shared_ptr<const CaptureSources> sources, macos::still_image::WindowId window);
  macos::still_image::WindowId window() const { return window_; }
  void release();

 private:
  std::shared_ptr<const CaptureSources> sources_;
  macos::still_image::WindowId window_ = macos::still_image::kNullWindowId;
};

class MacCaptureEngine {
 public:
  explicit MacCaptureEngine(
      std::shared_ptr<const CaptureSources> sources = default_capture_sources());

  base::Result<FrameView> capture_frame(const quenby_platform::DiscoveredTarget& target,
                                        const VideoQualitySettings& settings);
  // The size the next capture of the target is expected to be drawn at, from its geometry alone
  // (a display's or window's bounds), without taking an image; none when the geometry cannot be
  // read. A hint: an image of another pixel size (a scaled display, a window clipped by the
  // screen's edge) is drawn at the size its own pixels give.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> expected_size(
      const quenby_platform::DiscoveredTarget& target, const VideoQualitySettings& settings) const;

  std::uint64_t generation() const { return generation_; }

 private:
  macos::still_image::ImageRef take_image(const quenby_platform::DiscoveredTarget& target,
                                          bool& failed_window, base::Error& error);
  FrameView fallback(const quenby_platform::DiscoveredTarget& target,
                     const VideoQualitySettings& settings);
  FrameView view() const;
  void bump_generation();

  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> canvas_;
  std::shared_ptr<const CaptureSources> sources_;  // stands for the device RGB colour space too
  HeldWindowImage held_window_;
  std::uint32_t frame_width_ = 0, frame_height_ = 0;
  std::uint64_t generation_ = 0;
};

// Hardware H.264 trial session worked (computed on first read).
bool PHYSICAL_GPU_PRESENT();

}  // namespace quenby_media::mac_capture
