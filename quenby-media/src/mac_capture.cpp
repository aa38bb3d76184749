// Still-image capture of the target, drawn at the encode size.
#include "quenby_media/mac_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "quenby_media/encoded.hpp"
#include "quenby_media/vt_encoder.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_media::mac_capture {

namespace si = macos::still_image;

std::atomic<bool> FALLBACK_WARNED{false};

std::shared_ptr<const CaptureSources> default_capture_sources() {
  static const auto sources = [] {
    auto s = std::make_shared<CaptureSources>();
    s->main_display_id = si::main_display_id;
    s->display_create_image = si::display_create_image;
    s->display_bounds = si::display_bounds;
    s->window_list_create_image = si::window_list_create_image;
    s->release_window_image = si::release_window_image;
    s->query_live_window_bounds = [](std::uint64_t n) -> std::optional<WindowBounds> {
      const auto b = si::window_bounds(static_cast<si::WindowId>(n));
      if (!b) return std::nullopt;
      return WindowBounds{b->x, b->y, b->width, b->height};
    };
    s->is_window_frontmost_on_screen = [](std::uint64_t n) {
      return si::is_window_frontmost(static_cast<si::WindowId>(n), false);
    };
    s->is_exact_window_frontmost_on_screen = [](std::uint64_t n) {
      return si::is_window_frontmost(static_cast<si::WindowId>(n), true);
    };
    return std::shared_ptr<const CaptureSources>(std::move(s));
  }();
  return sources;
}

std::shared_ptr<const CaptureSources> platform_capture_sources(
    std::shared_ptr<quenby_platform::macos::Host> host) {
  auto s = std::make_shared<CaptureSources>(*default_capture_sources());
  s->query_live_window_bounds = [host](std::uint64_t n) {
    return quenby_platform::query_live_window_bounds(*host, n);
  };
  s->is_window_frontmost_on_screen = [host](std::uint64_t n) {
    return quenby_platform::macos::is_window_frontmost_on_screen(*host, n);
  };
  s->is_exact_window_frontmost_on_screen = [host](std::uint64_t n) {
    return quenby_platform::macos::is_exact_window_frontmost_on_screen(*host, n);
  };
  return s;
}

namespace {

std::uint32_t round_u32(double v) {
  return static_cast<std::uint32_t>(round_clamp_u64(v, 0, 4294967295u));
}
std::uint32_t even_at_least_2(std::uint32_t v) { return std::max<std::uint32_t>(v & ~1u, 2); }

// Long side limited to 2560, each side even and at least 2.
std::pair<std::uint32_t, std::uint32_t> limit_long_side(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t longer = std::max(w, h);
  if (longer > 2560) {
    const double s = 2560.0 / longer;
    w = round_u32(w * s);
    h = round_u32(h * s);
  }
  return {even_at_least_2(w), even_at_least_2(h)};
}

// A pinned window is drawn at its size in points, fitted into 3840 x 2160 without enlarging.
std::pair<std::uint32_t, std::uint32_t> pinned_size(const WindowBounds& bounds) {
  const double bw = std::max<std::uint32_t>(bounds.width, 1);
  const double bh = std::max<std::uint32_t>(bounds.height, 1);
  const double s = std::min({3840.0 / bw, 2160.0 / bh, 1.0});
  return {even_at_least_2(round_u32(bw * s)), even_at_least_2(round_u32(bh * s))};
}

// Anything else: an image of iw x ih pixels, its long side limited, then the settings' rule.
std::pair<std::uint32_t, std::uint32_t> unpinned_size(std::uint32_t iw, std::uint32_t ih,
                                                      const VideoQualitySettings& settings) {
  const auto [w, h] =
      limit_long_side(std::max<std::uint32_t>(iw, 2), std::max<std::uint32_t>(ih, 2));
  const auto [tw, th] = settings.target_dimensions(w, h);
  return {even_at_least_2(tw), even_at_least_2(th)};
}

}  // namespace

HeldWindowImage::HeldWindowImage(HeldWindowImage&& other) noexcept
    : sources_(std::move(other.sources_)),
      window_(std::exchange(other.window_, si::kNullWindowId)) {}

HeldWindowImage& HeldWindowImage::operator=(HeldWindowImage&& other) noexcept {
  if (this != &other) {
    release();
    sources_ = std::move(other.sources_);
    window_ = std::exchange(other.window_, si::kNullWindowId);
  }
  return *this;
}

void HeldWindowImage::hold(std::shared_ptr<const CaptureSources> sources, si::WindowId window) {
  if (window == window_) return;
  release();
  sources_ = std::move(sources);
  window_ = window;
}

void HeldWindowImage::release() {
  const si::WindowId window = std::exchange(window_, si::kNullWindowId);
  if (window != si::kNullWindowId && sources_ && sources_->release_window_image) {
    sources_->release_window_image(window);
  }
  sources_.reset();
}

MacCaptureEngine::MacCaptureEngine(std::shared_ptr<const CaptureSources> sources)
    : sources_(std::move(sources)) {}

void MacCaptureEngine::bump_generation() {
  generation_ = generation_ == UINT64_MAX ? 1 : generation_ + 1;
}

FrameView MacCaptureEngine::view() const {
  return FrameView{
      std::span<const std::uint8_t>(frame_.data(), std::size_t{frame_width_} * frame_height_ * 4),
      generation_,
      frame_width_,
      frame_height_,
      frame_width_,
      frame_height_};
}

si::ImageRef MacCaptureEngine::take_image(const quenby_platform::DiscoveredTarget& target,
                                          bool& failed_window, base::Error& error) {
  const CaptureSources& s = *sources_;
  if (target.native_id == 0 || target.is_screen || target.native_id != held_window_.window()) {
    held_window_.release();
  }
  if (target.native_id == 0 || target.is_screen) {
    const si::DisplayId display =
        target.native_id == 0 ? s.main_display_id() : static_cast<si::DisplayId>(target.native_id);
    si::ImageRef image = s.display_create_image(display);
    if (!image) {
      image = s.window_list_create_image(s.display_bounds(display), si::kOnScreenOnly,
                                         si::kNullWindowId, si::kImageDefault);
    }
    return image;
  }
  const auto window = static_cast<si::WindowId>(target.native_id);
  const auto bounds = s.query_live_window_bounds(target.native_id);
  if (!bounds) {
    failed_window = true;
    error = base::Error("目标窗口已关闭或无法读取尺寸");
    return nullptr;
  }
  const si::Rect rect{double(bounds->x), double(bounds->y),
                      double(std::max<std::uint32_t>(bounds->width, 2)),
                      double(std::max<std::uint32_t>(bounds->height, 2))};
  const bool front = target.pinned ? s.is_exact_window_frontmost_on_screen(target.native_id)
                                   : s.is_window_frontmost_on_screen(target.native_id);
  auto usable = [](si::ImageRef image) {
    return image && image->width >= 2 && image->height >= 2 ? std::move(image) : nullptr;
  };
  si::ImageRef image;
  if (front) {
    image = usable(s.window_list_create_image(rect, si::kOnScreenAboveWindow | si::kIncludingWindow,
                                              window, si::kImageDefault));
  }
  if (!image) {
    image = usable(s.window_list_create_image(si::Rect{}, si::kIncludingWindow, window,
                                              si::kImageBoundsIgnoreFraming));
    held_window_.hold(sources_, window);
  }
  if (!image && !(target.pinned && !front)) {
    image =
        s.window_list_create_image(rect, si::kOnScreenOnly, si::kNullWindowId, si::kImageDefault);
  }
  if (!image && target.pinned) {
    failed_window = true;
    error = base::Error("固定窗口未返回画面，请检查屏幕录制权限。");
  }
  return image;
}

base::Result<FrameView> MacCaptureEngine::capture_frame(
    const quenby_platform::DiscoveredTarget& target, const VideoQualitySettings& settings) {
  bool failed = false;
  base::Error error;
  si::ImageRef image = take_image(target, failed, error);
  if (failed) return base::fail(std::move(error));
  if (!image) return fallback(target, settings);

  const bool pinned_window = target.pinned && !(target.native_id == 0 || target.is_screen);
  std::uint32_t tw = 0, th = 0;
  if (pinned_window) {
    const auto bounds = sources_->query_live_window_bounds(target.native_id);
    if (!bounds) return base::fail("固定窗口已关闭或无法读取尺寸");
    std::tie(tw, th) = pinned_size(*bounds);
  } else {
    std::tie(tw, th) = unpinned_size(static_cast<std::uint32_t>(image->width),
                                     static_cast<std::uint32_t>(image->height), settings);
  }

  const std::size_t n = std::size_t{tw} * th * 4;
  if (image->width == tw && image->height == th && image->bgra.size() == n) {
    // Drawing at the same size is a plain copy of rows with the same stride: take the pixels.
    canvas_.swap(image->bgra);
  } else {
    canvas_.resize(n);
    if (!si::draw_image_into_bitmap(*image, canvas_.data(), canvas_.size(), tw, th,
                                    std::size_t{tw} * 4)) {
      return base::fail("无法创建 macOS CGBitmapContext");
    }
  }
  image.reset();
  if (frame_.size() == n && frame_width_ == tw && frame_height_ == th && generation_ != 0 &&
      std::memcmp(frame_.data(), canvas_.data(), n) == 0) {
    return view();
  }
  frame_.swap(canvas_);
  frame_width_ = tw;
  frame_height_ = th;
  bump_generation();
  return view();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> MacCaptureEngine::expected_size(
    const quenby_platform::DiscoveredTarget& target, const VideoQualitySettings& settings) const {
  const CaptureSources& s = *sources_;
  if (target.native_id == 0 || target.is_screen) {
    const si::DisplayId display =
        target.native_id == 0 ? s.main_display_id() : static_cast<si::DisplayId>(target.native_id);
    const si::Rect r = s.display_bounds(display);
    if (r.width >= 1 && r.height >= 1)
      return unpinned_size(round_u32(r.width), round_u32(r.height), settings);
    // A display the image calls do not name alike: its bounds as the target was found with.
    const auto& b = target.source.bounds;
    if (!b) return std::nullopt;
    return unpinned_size(b->width, b->height, settings);
  }
  const auto bounds = s.query_live_window_bounds(target.native_id);
  if (!bounds) return std::nullopt;
  if (target.pinned) return pinned_size(*bounds);
  return unpinned_size(bounds->width, bounds->height, settings);
}

FrameView MacCaptureEngine::fallback(const quenby_platform::DiscoveredTarget& target,
                                     const VideoQualitySettings& settings) {
  if (!FALLBACK_WARNED.exchange(true)) {
    base::log::warn("quenby_media",
                    "macOS 屏幕/窗口图像捕获返回空指针（可能尚未授予 Screen Recording "
                    "权限或处于无头环境），使用回退帧");
  }
  std::uint32_t w = 1280, h = 720;
  if (target.source.bounds) {
    w = std::max<std::uint32_t>(target.source.bounds->width, 64) & ~1u;
    h = std::max<std::uint32_t>(target.source.bounds->height, 64) & ~1u;
  }
  std::tie(w, h) = limit_long_side(w, h);
  auto [tw, th] = settings.target_dimensions(w, h);
  tw = even_at_least_2(tw);
  th = even_at_least_2(th);
  const std::size_t n = std::size_t{tw} * th * 4;
  if (!(frame_.size() == n && frame_width_ == tw && frame_height_ == th && generation_ != 0)) {
    frame_.resize(n);
    for (std::size_t i = 0; i < n; i += 4) std::memcpy(frame_.data() + i, kFallbackPixel, 4);
    frame_width_ = tw;
    frame_height_ = th;
    bump_generation();
  }
  return view();
}

bool PHYSICAL_GPU_PRESENT() {
  static const bool present = vt_encoder::is_vt_hardware_supported();
  return present;
}

}  // namespace quenby_media::mac_capture
