#include "quenby_proto/quality.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace quenby_proto::quality {

VideoQualityPreset VideoQualityPreset::from_name(std::string_view name) {
  std::string_view n = base::text::is_valid_utf8(name) ? base::text::trim(name) : name;
  if (n == "low" || n == "lowData" || n == "low_data") return LowData;
  if (n == "high" || n == "highDetail" || n == "high_detail") return HighDetail;
  return Balanced;
}

VideoQualitySettings VideoQualityPreset::settings() const {
  VideoQualitySettings s;
  switch (value_) {
    case LowData:
      s.max_bitrate = 2000;
      s.resolution_ratio = 1080;
      s.max_framerate = 30;
      break;
    case Balanced:
      s.max_bitrate = 6000;
      s.resolution_ratio = 1440;
      s.max_framerate = 30;
      break;
    case HighDetail:
      s.max_bitrate = 12000;
      s.resolution_ratio = 2160;
      s.max_framerate = 60;
      break;
  }
  return s;
}

namespace {

constexpr double kMaxU32 = 4294967295.0;

// A double limited to the u32 range and cut toward zero; NaN gives 0.
std::uint32_t saturating_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= kMaxU32) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Rounds half away from zero, then saturates.
std::uint32_t even_dimension(double v) {
  std::uint32_t d = saturating_u32(std::round(v)) & ~std::uint32_t{1};
  return d < 65 ? 64 : d;
}

}  // namespace

std::uint32_t VideoQualitySettings::bitrate_bps() const {
  double bps = max_bitrate > 50 ? max_bitrate * 1000.0 : max_bitrate * 1000000.0;
  return std::clamp<std::uint32_t>(saturating_u32(bps), 500000, 25000000);
}

std::uint32_t VideoQualitySettings::clamped_fps() const {
  if (max_framerate == 0) return 1;
  return std::min<std::uint32_t>(max_framerate, 120);
}

std::pair<std::uint32_t, std::uint32_t> VideoQualitySettings::target_dimensions(
    std::uint32_t source_width, std::uint32_t source_height) const {
  double w = source_width < 65 ? 64.0 : static_cast<double>(source_width);
  double h = source_height < 65 ? 64.0 : static_cast<double>(source_height);

  double desired =
      resolution_ratio > 2 ? resolution_ratio : std::clamp(resolution_ratio, 0.25, 1.0) * h;
  desired = std::clamp(desired, 360.0, 2160.0);

  // fmin/fmax: "the smaller/larger of" passes over a NaN operand.
  double width_limit = std::fmin(std::fmax(w / h, 16.0 / 9.0) * desired, 3840.0);
  double scale = std::fmin(std::fmin(width_limit / w, desired / h), 1.0);

  return {even_dimension(w * scale), even_dimension(scale * h)};
}

}  // namespace quenby_proto::quality
