#pragma once

// libvpx VP9, tuned for screen content in real time, with a one-byte repeat of a still picture.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "quenby_media/encoded.hpp"
#include "quenby_media/video_encoder.hpp"

namespace base {
class PageArena;
}  // namespace base

struct vpx_codec_ctx;
struct vpx_codec_enc_cfg;

namespace quenby_media::vp9_encoder {

// Threads, tile-column exponent and speed for a picture size.
struct Vp9Plan {
  unsigned threads = 1;
  int tile_columns_log2 = 0;
  int speed = 7;
};
Vp9Plan plan_for(std::uint32_t width, std::uint32_t height, unsigned parallelism);
// rc_max_quantizer for a rate in kbit/s at a picture size.
unsigned quantiser_ceiling(std::uint32_t kbps, std::uint32_t width, std::uint32_t height);
// Frame duration in 1/90000 s.
std::int64_t frame_duration(std::uint32_t fps);

std::string vpx_err_str(int code, const vpx_codec_ctx* ctx);

// Also AV1's fall-back: it serves both codecs. Given the same picture again and again it encodes
// eight more full frames, then repeats the last one in a byte.
class TunedVp9Encoder final : public VideoEncoder {
 public:
  static base::Result<TunedVp9Encoder> create(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps, std::uint32_t bitrate);
  TunedVp9Encoder(TunedVp9Encoder&&) noexcept;
  TunedVp9Encoder& operator=(TunedVp9Encoder&&) noexcept;
  ~TunedVp9Encoder() override;

  base::Result<EncodedBytes> encode_i420(std::span<const std::uint8_t> i420,
                                         std::uint64_t timestamp_ms, bool force_keyframe);
  EncodedBytes encode_static_repeat() const;
  void update_rate_control(std::uint32_t fps, std::uint32_t bitrate) override;

  Codec codec() const override { return Codec::kVp9; }
  bool serves(Codec negotiated) const override {
    return negotiated == Codec::kVp9 || negotiated == Codec::kAv1;
  }
  PixelLayout layout() const override { return PixelLayout::kI420; }
  bool hardware() const override { return false; }
  base::Result<EncodedBytes> encode(PlanarPicture& picture, const EncodeRequest& request) override;
  // Consecutive unchanged pictures given without a keyframe (saturating).
  std::uint32_t static_repeat_count() const { return static_repeat_count_; }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate() const { return bitrate_; }
  std::int64_t next_pts() const { return next_pts_; }
  std::uint8_t reference_slot() const { return reference_slot_; }
  // Read back from the applied configuration.
  unsigned target_kbps() const;
  unsigned max_quantizer() const;
  unsigned threads() const;
  // How many times the configuration was re-applied by rate control.
  unsigned config_updates() const { return config_updates_; }
  // The encoder ABI version that libvpx accepted.
  int abi_version() const { return abi_version_; }
  // Follows the reference slot from an encoded frame's first bytes.
  void track_reference(std::span<const std::uint8_t> bytes, bool keyframe);

 private:
  TunedVp9Encoder();
  std::unique_ptr<vpx_codec_ctx> ctx_;
  std::unique_ptr<vpx_codec_enc_cfg> cfg_;
  std::int64_t next_pts_ = 0;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 1, bitrate_ = 0;
  std::uint8_t reference_slot_ = 0;
  bool initialised_ = false;
  unsigned config_updates_ = 0;
  int abi_version_ = 0;
  std::uint32_t static_repeat_count_ = 0;
  // Serves the encoder's allocations as it is made and codes its first pictures; closed then.
  base::PageArena* arena_ = nullptr;
  unsigned arena_encodes_ = 0;
};

}  // namespace quenby_media::vp9_encoder

namespace quenby_media {
using vp9_encoder::TunedVp9Encoder;
}
