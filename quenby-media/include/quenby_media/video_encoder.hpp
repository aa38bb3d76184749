#pragma once

// One shape for the host's four encoders (VideoToolbox H.264 and AV1, openh264, libvpx VP9), the
// wrapper that moves a hardware encoder's work to its software stand-in when the hardware
// fails, and the choice of encoder for a codec.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "quenby_media/encoded.hpp"

namespace quenby_media {

// The codecs of the pipeline, the encoded frame and the track; the values are the wire ids.
enum class Codec : std::uint8_t { kH264 = 0, kVp9 = 1, kAv1 = 2 };

// 1 is VP9, 2 is AV1, anything else H.264.
constexpr Codec codec_from_id(std::uint8_t id) {
  return id == 1 ? Codec::kVp9 : id == 2 ? Codec::kAv1 : Codec::kH264;
}
constexpr std::uint8_t codec_id(Codec codec) { return static_cast<std::uint8_t>(codec); }
// "H264", "VP9" or "AV1".
std::string_view codec_name(Codec codec);

// Planar layouts the encoders take: I420 for openh264 and libvpx, NV12 for VideoToolbox.
enum class PixelLayout : std::uint8_t { kI420, kNv12 };

// The picture of this tick, converted on first request into the layout asked for.
class PlanarPicture {
 public:
  virtual std::span<const std::uint8_t> planes(PixelLayout layout) = 0;

 protected:
  ~PlanarPicture() = default;
};

struct EncodeRequest {
  // Milliseconds since the encoder's start (read by the software encoders only).
  std::uint64_t timestamp_ms = 0;
  bool force_keyframe = false;
  // The encoder's first frame, or a picture that differs from the last one given.
  bool fresh = true;
};

// Size and rates an encoder is created with.
struct EncoderConfig {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // The codec of the bytes it produces.
  virtual Codec codec() const = 0;
  // Whether it can serve a negotiated codec (VP9 also serves AV1, as its fall-back).
  virtual bool serves(Codec negotiated) const = 0;
  virtual PixelLayout layout() const = 0;
  virtual bool hardware() const = 0;
  // One frame: bytes (possibly empty) and a keyframe mark.
  virtual base::Result<EncodedBytes> encode(PlanarPicture& picture,
                                            const EncodeRequest& request) = 0;
  virtual void update_rate_control(std::uint32_t fps, std::uint32_t bitrate) = 0;
  // The encoder doing the work (a wrapper's inner one).
  virtual const VideoEncoder& current() const { return *this; }

 protected:
  VideoEncoder() = default;
  VideoEncoder(const VideoEncoder&) = default;
  VideoEncoder& operator=(const VideoEncoder&) = default;
};

// Process-wide: cleared for good by the first hardware failure of each kind.
extern std::atomic<bool> HW_VT_SUPPORTED;
extern std::atomic<bool> HW_AV1_SUPPORTED;

bool has_hardware_av1();
bool should_prefer_vp9_by_default();
bool is_av1_keyframe_bitstream(std::span<const std::uint8_t> bytes);

// How one hardware encoder stands down to its software one.
struct HardwareRoute {
  using Make = std::function<base::Result<std::unique_ptr<VideoEncoder>>(const EncoderConfig&)>;
  std::atomic<bool>* supported;  // cleared at the first failure, for every later session
  std::function<bool()> machine_has_hardware;
  Make make_hardware;
  Make make_software;
  std::string_view active_log;       // {}x{} @ {}fps, {} kbps
  std::string_view unavailable_log;  // the creation error
  std::string_view failed_log;       // the encode error
  // The software encoder's first frame is a keyframe whatever was asked.
  bool software_starts_with_keyframe = false;
};

// A hardware encoder with its software stand-in: the first failed encode clears the route's flag
// and moves this and every later frame to a software encoder made for the same size and rates.
class SoftwareFallbackEncoder final : public VideoEncoder {
 public:
  // The hardware encoder when the machine has it and it opens, else the software one (the
  // failed opening clears the flag); each choice logged as the route says.
  static base::Result<std::unique_ptr<VideoEncoder>> create(const HardwareRoute& route,
                                                            const EncoderConfig& config);

  SoftwareFallbackEncoder(const HardwareRoute& route, const EncoderConfig& config,
                          std::unique_ptr<VideoEncoder> hardware);

  Codec codec() const override { return active_->codec(); }
  bool serves(Codec negotiated) const override { return active_->serves(negotiated); }
  PixelLayout layout() const override { return active_->layout(); }
  bool hardware() const override { return active_->hardware(); }
  base::Result<EncodedBytes> encode(PlanarPicture& picture, const EncodeRequest& request) override;
  void update_rate_control(std::uint32_t fps, std::uint32_t bitrate) override;
  const VideoEncoder& current() const override { return active_->current(); }

 private:
  const HardwareRoute& route_;
  EncoderConfig config_;
  std::unique_ptr<VideoEncoder> active_;
};

// The encoder for a negotiated codec: VideoToolbox H.264 or openh264 for H.264, libvpx for VP9,
// VideoToolbox AV1 or libvpx VP9 for AV1.
base::Result<std::unique_ptr<VideoEncoder>> create_video_encoder(Codec codec,
                                                                 const EncoderConfig& config);

}  // namespace quenby_media
