#pragma once

// Software H.264 (openh264), tuned for screen content in real time.

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "quenby_media/encoded.hpp"
#include "quenby_media/video_encoder.hpp"

class ISVCEncoder;

namespace quenby_media {

// The creation parameters after clamping, kept so tests can read the table that was applied.
struct OpenH264Params {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate = 0, max_bitrate = 0;
  int threads = 1;
  bool fixed_slices = false;
  int slice_num = 1;
};

class TunedOpenH264Encoder final : public VideoEncoder {
 public:
  static base::Result<TunedOpenH264Encoder> create(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t fps, std::uint32_t bitrate);
  // The table of creation parameters for these inputs (no library call).
  static OpenH264Params plan(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             std::uint32_t bitrate, unsigned parallelism);

  TunedOpenH264Encoder(TunedOpenH264Encoder&&) noexcept;
  TunedOpenH264Encoder& operator=(TunedOpenH264Encoder&&) noexcept;
  ~TunedOpenH264Encoder() override;

  base::Result<EncodedBytes> encode_i420(std::span<const std::uint8_t> i420,
                                         std::uint64_t timestamp_ms, bool force_keyframe);
  void update_rate_control(std::uint32_t fps, std::uint32_t bitrate) override;

  Codec codec() const override { return Codec::kH264; }
  bool serves(Codec negotiated) const override { return negotiated == Codec::kH264; }
  PixelLayout layout() const override { return PixelLayout::kI420; }
  bool hardware() const override { return false; }
  base::Result<EncodedBytes> encode(PlanarPicture& picture, const EncodeRequest& request) override {
    return encode_i420(picture.planes(PixelLayout::kI420), request.timestamp_ms,
                       request.force_keyframe);
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate() const { return bitrate_; }
  // The maximum bit rate last handed to the library.
  std::uint32_t max_bitrate() const { return max_bitrate_; }
  const OpenH264Params& params() const { return params_; }

 private:
  TunedOpenH264Encoder() = default;
  struct FrameInfo;
  ISVCEncoder* encoder_ = nullptr;
  std::unique_ptr<FrameInfo> info_;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0, bitrate_ = 0, max_bitrate_ = 0;
  OpenH264Params params_;
  // A frame went in: the library starts with an IDR by itself, and only later ones are forced.
  bool encoded_ = false;
};

}  // namespace quenby_media
