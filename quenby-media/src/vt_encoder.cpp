// VideoToolbox compression sessions as two encoders of one shape.
#include "quenby_media/vt_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "quenby_media/encoded.hpp"

namespace quenby_media::vt_encoder {

VtParams clamp_params(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                      std::uint32_t bitrate) {
  VtParams p;
  p.fps = std::clamp<std::uint32_t>(fps, 1, 120);
  p.bitrate = std::clamp<std::uint32_t>(bitrate, 300000, 50000000);
  p.width = encoder_size(width);
  p.height = encoder_size(height);
  const std::int64_t interval = 2 * static_cast<std::int64_t>(p.fps);
  p.max_keyframe_interval = interval < 62 ? 60 : static_cast<std::int32_t>(interval);
  return p;
}

base::Result<void> VtEncoderBase::open(VtEncoderBase& enc, bool av1, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t fps,
                                       std::uint32_t bitrate) {
  const VtParams p = clamp_params(width, height, fps, bitrate);
  enc.slot_ = std::make_unique<CallbackOutputSlot>();
  vt::CompressionSession* session = nullptr;
  const vt::OSStatus created = vt::compression_session_create(
      static_cast<std::int32_t>(p.width), static_cast<std::int32_t>(p.height),
      av1 ? vt::kCodecTypeAV1 : vt::kCodecTypeH264,
      av1 ? vt_av1_output_callback : vt_output_callback, enc.slot_.get(), &session);
  if (created != vt::kNoErr || session == nullptr) {
    if (session != nullptr) {
      vt::compression_session_invalidate(session);
      vt::release(session);
    }
    return base::fail(
        av1 ? fmt::format("VTCompressionSessionCreate(AV1) failed with status {}", created)
            : fmt::format("VTCompressionSessionCreate failed with status {}", created));
  }
  // Results of setting properties are not acted on.
  vt::session_set_property(session, vt::kRealTime, true);
  vt::session_set_property(session, vt::kAllowFrameReordering, false);
  if (!av1)
    vt::session_set_property(session, vt::kProfileLevel, std::string("H264_Baseline_AutoLevel"));
  vt::session_set_property(session, vt::kAverageBitRate, static_cast<std::int32_t>(p.bitrate));
  vt::session_set_property(session, vt::kExpectedFrameRate, static_cast<std::int32_t>(p.fps));
  vt::session_set_property(session, vt::kMaxKeyFrameInterval, p.max_keyframe_interval);
  if (const vt::OSStatus s = vt::compression_session_prepare_to_encode_frames(session);
      s != vt::kNoErr) {
    vt::compression_session_invalidate(session);
    vt::release(session);
    return base::fail(
        av1 ? fmt::format("VTCompressionSessionPrepareToEncodeFrames(AV1) failed: {}", s)
            : fmt::format("VTCompressionSessionPrepareToEncodeFrames failed: {}", s));
  }
  enc.session_ = session;
  enc.frame_counter_ = 0;
  enc.width_ = p.width;
  enc.height_ = p.height;
  enc.fps_ = p.fps;
  enc.bitrate_ = p.bitrate;
  return {};
}

void VtEncoderBase::close() {
  if (session_ != nullptr) {
    vt::compression_session_invalidate(session_);
    vt::release(session_);
    session_ = nullptr;
  }
  // Only now can no callback reach the slot.
  slot_.reset();
}

VtEncoderBase::VtEncoderBase(VtEncoderBase&& o) noexcept { *this = std::move(o); }

VtEncoderBase& VtEncoderBase::operator=(VtEncoderBase&& o) noexcept {
  if (this != &o) {
    close();
    slot_ = std::move(o.slot_);
    session_ = std::exchange(o.session_, nullptr);
    frame_counter_ = o.frame_counter_;
    width_ = o.width_;
    height_ = o.height_;
    fps_ = o.fps_;
    bitrate_ = o.bitrate_;
  }
  return *this;
}

VtEncoderBase::~VtEncoderBase() { close(); }

base::Result<std::vector<std::uint8_t>> VtEncoderBase::encode_nv12(
    std::span<const std::uint8_t> nv12, bool force_keyframe) {
  const std::size_t size = std::size_t{width_} * height_;
  if (nv12.size() < size + size / 2) {
    return base::fail(fmt::format("NV12 buffer too small for {}x{}", width_, height_));
  }
  std::unique_ptr<vt::PixelBuffer> buffer;
  if (const vt::OSStatus s =
          vt::pixel_buffer_create(width_, height_, vt::kPixelFormat420v, &buffer);
      s != vt::kNoErr || !buffer) {
    return base::fail(fmt::format("CVPixelBufferCreate failed: {}", s));
  }
  if (buffer->lock_base_address() != vt::kNoErr)
    return base::fail("CVPixelBufferLockBaseAddress failed");
  std::uint8_t* y = buffer->base_address_of_plane(0);
  std::uint8_t* uv = buffer->base_address_of_plane(1);
  if (y != nullptr && uv != nullptr) {
    const std::size_t ys = buffer->bytes_per_row_of_plane(0),
                      uvs = buffer->bytes_per_row_of_plane(1);
    for (std::size_t r = 0; r < height_; ++r)
      std::memcpy(y + r * ys, nv12.data() + r * width_, width_);
    for (std::size_t r = 0; r < height_ / 2; ++r) {
      std::memcpy(uv + r * uvs, nv12.data() + size + r * width_, width_);
    }
  }
  buffer->unlock_base_address();
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->poisoned) {
      slot_->bytes.clear();
      slot_->status = 0;
    }
  }
  std::optional<vt::Dictionary> properties;
  if (force_keyframe) properties.emplace().emplace(std::string(vt::kForceKeyFrame), true);
  const auto timescale = static_cast<std::int32_t>(fps_);
  const vt::Time pts{static_cast<std::int64_t>(frame_counter_), timescale, true};
  const vt::Time duration{1, timescale, true};
  ++frame_counter_;
  const vt::OSStatus s = vt::compression_session_encode_frame(
      session_, *buffer, pts, duration, properties ? &*properties : nullptr, nullptr);
  if (s != vt::kNoErr)
    return base::fail(fmt::format("VTCompressionSessionEncodeFrame failed: {}", s));
  vt::compression_session_complete_frames(session_, vt::kInvalidTime);
  std::lock_guard lock(slot_->mutex);
  if (slot_->poisoned) return base::fail("VT output mutex poisoned");
  if (slot_->status != 0)
    return base::fail(fmt::format("VT output callback reported status {}", slot_->status));
  std::vector<std::uint8_t> out;
  out.swap(slot_->bytes);
  return out;
}

void VtEncoderBase::update_rate_control(std::uint32_t fps, std::uint32_t bitrate) {
  const VtParams p = clamp_params(width_, height_, fps, bitrate);
  if (p.bitrate != bitrate_) {
    vt::session_set_property(session_, vt::kAverageBitRate, static_cast<std::int32_t>(p.bitrate));
    bitrate_ = p.bitrate;
  }
  if (p.fps != fps_) {
    vt::session_set_property(session_, vt::kExpectedFrameRate, static_cast<std::int32_t>(p.fps));
    fps_ = p.fps;
  }
}

base::Result<VtH264HardwareEncoder> VtH264HardwareEncoder::try_new(std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::uint32_t fps,
                                                                   std::uint32_t bitrate) {
  VtH264HardwareEncoder enc;
  if (auto r = open(enc, false, width, height, fps, bitrate); !r) return std::unexpected(r.error());
  return enc;
}

base::Result<VtAv1HardwareEncoder> VtAv1HardwareEncoder::try_new(std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::uint32_t fps,
                                                                 std::uint32_t bitrate) {
  VtAv1HardwareEncoder enc;
  if (auto r = open(enc, true, width, height, fps, bitrate); !r) return std::unexpected(r.error());
  return enc;
}

base::Result<EncodedBytes> VtH264HardwareEncoder::encode(PlanarPicture& picture,
                                                         const EncodeRequest& request) {
  auto bytes = BASE_TRY(encode_nv12(picture.planes(PixelLayout::kNv12), request.force_keyframe));
  return EncodedBytes{std::move(bytes), request.force_keyframe};
}

base::Result<EncodedBytes> VtAv1HardwareEncoder::encode(PlanarPicture& picture,
                                                        const EncodeRequest& request) {
  auto bytes = BASE_TRY(encode_nv12(picture.planes(PixelLayout::kNv12), request.force_keyframe));
  const bool keyframe = request.force_keyframe || is_av1_keyframe_bitstream(bytes);
  return EncodedBytes{std::move(bytes), keyframe};
}

namespace {

// Steps 1 and 2 of both callbacks; null when nothing is to be written.
CallbackOutputSlot* begin(void* output_ref, vt::OSStatus status, vt::SampleBuffer* sample,
                          std::unique_lock<std::mutex>& lock) {
  if (output_ref == nullptr) return nullptr;
  auto* slot = static_cast<CallbackOutputSlot*>(output_ref);
  lock = std::unique_lock(slot->mutex);
  if (slot->poisoned) return nullptr;
  slot->status = status;
  if (status != 0 || sample == nullptr) return nullptr;
  return slot;
}

}  // namespace

void vt_output_callback(void* output_ref, void*, vt::OSStatus status, std::uint32_t,
                        vt::SampleBuffer* sample) {
  // Nothing may leave a callback; an allocation failure ends the process.
  try {
    std::unique_lock<std::mutex> lock;
    CallbackOutputSlot* slot = begin(output_ref, status, sample, lock);
    if (slot == nullptr) return;
    bool sync = true;
    if (const auto* attachments = sample->sample_attachments_array(false);
        attachments != nullptr && !attachments->empty()) {
      const vt::Dictionary& first = attachments->front();
      if (auto it = first.find(vt::kNotSync); it != first.end()) {
        if (const bool* b = std::get_if<bool>(&it->second)) sync = !*b;
      }
    }
    std::vector<std::uint8_t> out;
    int prefix = 4;
    std::size_t count = 0;
    const vt::FormatDescription* format = sample->format_description();
    if (format != nullptr) {
      format->h264_parameter_set_at_index(0, nullptr, nullptr, &count, &prefix);
      if (sync) {
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* data = nullptr;
          std::size_t size = 0;
          if (format->h264_parameter_set_at_index(i, &data, &size, nullptr, nullptr) ==
                  vt::kNoErr &&
              data != nullptr && size != 0) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), data, data + size);
          }
        }
      }
    }
    const std::size_t length = sample->data_length();
    if (sample->data_buffer() == nullptr || length == 0) return;
    std::vector<std::uint8_t> block(length);
    if (sample->copy_data_bytes(0, length, block.data()) != vt::kNoErr) return;
    const std::size_t n = prefix < 2 ? 1 : prefix > 4 ? 4 : static_cast<std::size_t>(prefix);
    if ((n == 1 || n == 2 || n == 4) && block.size() >= n) {
      std::size_t pos = 0;
      while (pos + n <= block.size()) {
        std::size_t len = 0;
        for (std::size_t k = 0; k < n; ++k) len = (len << 8) | block[pos + k];
        if (len == 0 || len > block.size() - pos - n) break;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(pos + n),
                   block.begin() + static_cast<std::ptrdiff_t>(pos + n + len));
        pos += n + len;
      }
    }
    slot->bytes = std::move(out);
  } catch (...) {
    std::terminate();
  }
}

void vt_av1_output_callback(void* output_ref, void*, vt::OSStatus status, std::uint32_t,
                            vt::SampleBuffer* sample) {
  try {
    std::unique_lock<std::mutex> lock;
    CallbackOutputSlot* slot = begin(output_ref, status, sample, lock);
    if (slot == nullptr) return;
    const std::size_t length = sample->data_length();
    if (sample->data_buffer() == nullptr || length == 0) return;
    std::vector<std::uint8_t> block(length);
    if (sample->copy_data_bytes(0, length, block.data()) != vt::kNoErr) return;
    slot->bytes = std::move(block);
  } catch (...) {
    std::terminate();
  }
}

bool is_vt_hardware_supported() {
  return VtH264HardwareEncoder::try_new(640, 360, 30, 2000000).has_value();
}
bool is_vt_av1_hardware_supported() {
  return VtAv1HardwareEncoder::try_new(640, 360, 30, 2000000).has_value();
}

bool VT_AV1_HW_SUPPORTED() {
  static const bool supported = is_vt_av1_hardware_supported();
  return supported;
}

}  // namespace quenby_media::vt_encoder
