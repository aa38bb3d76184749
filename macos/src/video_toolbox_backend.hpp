#pragma once

// The software encoders behind the VideoToolbox stand-in.

#include <memory>
#include <optional>
#include <string>

#include "macos/video_toolbox.hpp"

namespace macos::video_toolbox {

struct BackendConfig {
  std::int32_t width = 0, height = 0;
  std::int32_t bitrate = 2000000;
  std::int32_t fps = 30;
  std::int32_t max_keyframe_interval = 60;
  bool real_time = false;
  bool allow_reordering = true;
  std::string profile_level;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual OSStatus prepare(const BackendConfig& config) = 0;
  // Encodes one NV12 picture; leaves sample empty when the encoder dropped the frame.
  virtual OSStatus encode(const PixelBuffer& image, Time presentation, bool force_keyframe,
                          std::optional<SampleBuffer>& sample) = 0;
  virtual void set_bitrate(std::int32_t bitrate) = 0;
  virtual void set_fps(std::int32_t fps) = 0;
};

std::unique_ptr<Backend> make_h264_backend();
std::unique_ptr<Backend> make_av1_backend();

}  // namespace macos::video_toolbox
