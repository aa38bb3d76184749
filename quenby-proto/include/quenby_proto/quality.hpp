// The named video quality presets and the arithmetic that turns quality settings into encoder
// targets (bit rate, frame rate, encoded picture size).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quenby_proto::quality {

// The quality of one stream.
struct VideoQualitySettings {
  double max_bitrate = 6000;       // above 50: kbit/s; 50 or less: Mbit/s
  double resolution_ratio = 1440;  // up to 2: fraction of the source height; above: pixels
  std::uint32_t max_framerate = 30;
  std::string video_content_hint = "text";
  std::string audio_content_hint = "music";

  // The settings of `Balanced` (the default-constructed value is the same).
  static VideoQualitySettings default_settings() { return {}; }

  // Bits per second, 500 000 to 25 000 000.
  std::uint32_t bitrate_bps() const;
  // Frames per second, 1 to 120.
  std::uint32_t clamped_fps() const;
  // Encode width and height for a source size: even, at least 64, never larger than the
  // source (beyond the 64 floor), the height at most the desired height.
  std::pair<std::uint32_t, std::uint32_t> target_dimensions(std::uint32_t source_width,
                                                            std::uint32_t source_height) const;

  friend bool operator==(const VideoQualitySettings&, const VideoQualitySettings&) = default;
};

// One of the three named presets.
class VideoQualityPreset {
 public:
  enum Value { LowData, Balanced, HighDetail };

  constexpr VideoQualityPreset(Value v = Balanced) : value_(v) {}  // NOLINT: an enum wrapper
  constexpr Value value() const { return value_; }

  // The trimmed name, compared exactly: "low", "lowData", "low_data" give LowData; "high",
  // "highDetail", "high_detail" give HighDetail; anything else Balanced.
  static VideoQualityPreset from_name(std::string_view name);
  VideoQualitySettings settings() const;

  friend constexpr bool operator==(VideoQualityPreset a, VideoQualityPreset b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

}  // namespace quenby_proto::quality
