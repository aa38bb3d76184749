#pragma once

// H.264 and AV1 through VideoToolbox compression sessions (the macos/ seam).

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "macos/video_toolbox.hpp"
#include "quenby_media/video_encoder.hpp"

namespace quenby_media::vt_encoder {

namespace vt = macos::video_toolbox;

// Where the output callback leaves one frame's bytes; one address for the encoder's life.
struct CallbackOutputSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::vector<std::uint8_t> bytes;
  std::int32_t status = 0;
};

// The clamped session parameters (creation step 1 and the key-frame interval).
struct VtParams {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
  std::int32_t max_keyframe_interval = 0;
};
VtParams clamp_params(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                      std::uint32_t bitrate);

class VtEncoderBase : public VideoEncoder {
 public:
  VtEncoderBase(VtEncoderBase&&) noexcept;
  VtEncoderBase& operator=(VtEncoderBase&&) noexcept;
  ~VtEncoderBase() override;

  base::Result<std::vector<std::uint8_t>> encode_nv12(std::span<const std::uint8_t> nv12,
                                                      bool force_keyframe);
  void update_rate_control(std::uint32_t fps, std::uint32_t bitrate) override;
  PixelLayout layout() const override { return PixelLayout::kNv12; }
  bool hardware() const override { return true; }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate() const { return bitrate_; }
  std::uint64_t frame_counter() const { return frame_counter_; }

 protected:
  VtEncoderBase() = default;
  static base::Result<void> open(VtEncoderBase& enc, bool av1, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);
  void close();

  std::unique_ptr<CallbackOutputSlot> slot_;
  vt::CompressionSession* session_ = nullptr;
  std::uint64_t frame_counter_ = 0;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 1, bitrate_ = 0;
};

// Hardware H.264; a frame is marked a keyframe when one was forced.
class VtH264HardwareEncoder final : public VtEncoderBase {
 public:
  static base::Result<VtH264HardwareEncoder> try_new(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate);
  Codec codec() const override { return Codec::kH264; }
  bool serves(Codec negotiated) const override { return negotiated == Codec::kH264; }
  base::Result<EncodedBytes> encode(PlanarPicture& picture, const EncodeRequest& request) override;
};

// Hardware AV1; a frame is marked a keyframe when one was forced or its bytes hold one.
class VtAv1HardwareEncoder final : public VtEncoderBase {
 public:
  static base::Result<VtAv1HardwareEncoder> try_new(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps, std::uint32_t bitrate);
  Codec codec() const override { return Codec::kAv1; }
  bool serves(Codec negotiated) const override { return negotiated == Codec::kAv1; }
  base::Result<EncodedBytes> encode(PlanarPicture& picture, const EncodeRequest& request) override;
};

// The sessions' output callbacks (reference value: the CallbackOutputSlot).
void vt_output_callback(void* output_ref, void* source_frame_ref, vt::OSStatus status,
                        std::uint32_t info_flags, vt::SampleBuffer* sample);
void vt_av1_output_callback(void* output_ref, void* source_frame_ref, vt::OSStatus status,
                            std::uint32_t info_flags, vt::SampleBuffer* sample);

// One-time trial sessions.
bool is_vt_hardware_supported();
bool is_vt_av1_hardware_supported();
// Hardware AV1 trial worked (computed on first read).
bool VT_AV1_HW_SUPPORTED();

}  // namespace quenby_media::vt_encoder
