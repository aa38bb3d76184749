// Compression sessions, pixel buffers and sample buffers of the VideoToolbox stand-in.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "macos/video_toolbox.hpp"
#include "video_toolbox_backend.hpp"

namespace macos::video_toolbox {

namespace {
std::atomic<std::size_t> g_live_sessions{0};
}

std::size_t live_sessions() { return g_live_sessions.load(); }

StandIn stand_in_from_environment() {
  StandIn s;
  const char* env = std::getenv("CORVANE_VIDEOTOOLBOX");
  if (env == nullptr) return s;
  std::stringstream words(env);
  std::string word;
  while (std::getline(words, word, ',')) {
    if (word == "present") s.h264 = s.av1 = true;
    if (word == "h264") s.h264 = true;
    if (word == "av1") s.av1 = true;
    if (word == "fail-encode") s.fail_encode = true;
  }
  return s;
}

// ---- pixel buffers

OSStatus pixel_buffer_create(std::size_t width, std::size_t height, std::uint32_t format,
                             std::unique_ptr<PixelBuffer>* out) {
  if (out == nullptr || width == 0 || height == 0 || format != kPixelFormat420v)
    return kParameterErr;
  auto buffer = std::unique_ptr<PixelBuffer>(new PixelBuffer());
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->format_ = format;
  // Rows padded to 64 bytes, as CoreVideo does, so callers must honour the strides.
  const std::size_t stride = (width + 63) / 64 * 64;
  buffer->strides_[0] = buffer->strides_[1] = stride;
  buffer->planes_[0].assign(stride * height, 0);
  buffer->planes_[1].assign(stride * ((height + 1) / 2), 0);
  *out = std::move(buffer);
  return kNoErr;
}

OSStatus PixelBuffer::lock_base_address() {
  ++locks_;
  return kNoErr;
}

OSStatus PixelBuffer::unlock_base_address() {
  if (locks_ == 0) return kPixelBufferNotLockedErr;
  --locks_;
  return kNoErr;
}

std::uint8_t* PixelBuffer::base_address_of_plane(std::size_t plane) {
  return locks_ > 0 && plane < 2 ? planes_[plane].data() : nullptr;
}

const std::uint8_t* PixelBuffer::base_address_of_plane(std::size_t plane) const {
  return plane < 2 ? planes_[plane].data() : nullptr;
}

std::size_t PixelBuffer::bytes_per_row_of_plane(std::size_t plane) const {
  return plane < 2 ? strides_[plane] : 0;
}

// ---- format description and sample buffer

OSStatus FormatDescription::h264_parameter_set_at_index(std::size_t index,
                                                        const std::uint8_t** data,
                                                        std::size_t* size, std::size_t* count,
                                                        int* nal_header_length) const {
  if (count != nullptr) *count = parameter_sets.size();
  if (nal_header_length != nullptr) *nal_header_length = nal_unit_header_length;
  if (data != nullptr || size != nullptr) {
    if (index >= parameter_sets.size()) return kParameterErr;
    if (data != nullptr) *data = parameter_sets[index].data();
    if (size != nullptr) *size = parameter_sets[index].size();
  }
  return kNoErr;
}

const std::vector<Dictionary>* SampleBuffer::sample_attachments_array(bool create) {
  if (!attachments && create) attachments.emplace(1);
  return attachments ? &*attachments : nullptr;
}

OSStatus SampleBuffer::copy_data_bytes(std::size_t offset, std::size_t length,
                                       std::uint8_t* dest) const {
  if (!data_ || offset > data_->size() || length > data_->size() - offset || dest == nullptr) {
    return kParameterErr;
  }
  std::memcpy(dest, data_->data() + offset, length);
  return kNoErr;
}

// ---- sessions

class CompressionSession {
 public:
  std::mutex mutex;
  std::unique_ptr<Backend> backend;
  BackendConfig config;
  OutputCallback callback = nullptr;
  void* output_ref = nullptr;
  bool prepared = false;
  bool invalid = false;
  bool fail_encode = false;
  std::atomic<int> refs{1};
};

OSStatus compression_session_create(std::int32_t width, std::int32_t height,
                                    std::uint32_t codec_type, OutputCallback callback,
                                    void* output_ref, CompressionSession** out) {
  if (out == nullptr) return kParameterErr;
  *out = nullptr;
  const StandIn stand_in = stand_in_from_environment();
  const bool h264 = codec_type == kCodecTypeH264;
  const bool av1 = codec_type == kCodecTypeAV1;
  if ((!h264 || !stand_in.h264) && (!av1 || !stand_in.av1)) return kCouldNotFindVideoEncoderErr;
  if (width < 2 || height < 2 || callback == nullptr) return kParameterErr;
  auto session = std::make_unique<CompressionSession>();
  session->backend = h264 ? make_h264_backend() : make_av1_backend();
  session->config.width = width;
  session->config.height = height;
  session->callback = callback;
  session->output_ref = output_ref;
  session->fail_encode = stand_in.fail_encode;
  ++g_live_sessions;
  *out = session.release();
  return kNoErr;
}

OSStatus session_set_property(CompressionSession* session, std::string_view key,
                              const Value& value) {
  if (session == nullptr) return kParameterErr;
  std::lock_guard lock(session->mutex);
  if (session->invalid) return kInvalidSessionErr;
  BackendConfig& c = session->config;
  auto as_int = [&](std::int32_t& into) {
    if (const auto* v = std::get_if<std::int32_t>(&value)) {
      into = *v;
      return kNoErr;
    }
    return kParameterErr;
  };
  auto as_bool = [&](bool& into) {
    if (const auto* v = std::get_if<bool>(&value)) {
      into = *v;
      return kNoErr;
    }
    return kParameterErr;
  };
  OSStatus status = kPropertyNotSupportedErr;
  if (key == kRealTime) status = as_bool(c.real_time);
  if (key == kAllowFrameReordering) status = as_bool(c.allow_reordering);
  if (key == kProfileLevel) {
    const auto* v = std::get_if<std::string>(&value);
    if (v == nullptr) return kParameterErr;
    c.profile_level = *v;
    status = kNoErr;
  }
  if (key == kMaxKeyFrameInterval) status = as_int(c.max_keyframe_interval);
  if (key == kAverageBitRate) {
    status = as_int(c.bitrate);
    if (status == kNoErr && session->prepared) session->backend->set_bitrate(c.bitrate);
  }
  if (key == kExpectedFrameRate) {
    status = as_int(c.fps);
    if (status == kNoErr && session->prepared) session->backend->set_fps(c.fps);
  }
  return status;
}

OSStatus compression_session_prepare_to_encode_frames(CompressionSession* session) {
  if (session == nullptr) return kParameterErr;
  std::lock_guard lock(session->mutex);
  if (session->invalid) return kInvalidSessionErr;
  if (session->prepared) return kNoErr;
  const OSStatus status = session->backend->prepare(session->config);
  if (status == kNoErr) session->prepared = true;
  return status;
}

OSStatus compression_session_encode_frame(CompressionSession* session, const PixelBuffer& image,
                                          Time presentation, Time /*duration*/,
                                          const Dictionary* frame_properties,
                                          void* source_frame_ref) {
  if (session == nullptr) return kParameterErr;
  std::unique_lock lock(session->mutex);
  if (session->invalid) return kInvalidSessionErr;
  if (!session->prepared) {
    if (const OSStatus s = session->backend->prepare(session->config); s != kNoErr) return s;
    session->prepared = true;
  }
  if (image.width() != static_cast<std::size_t>(session->config.width) ||
      image.height() != static_cast<std::size_t>(session->config.height) ||
      image.format() != kPixelFormat420v) {
    return kParameterErr;
  }
  bool force = false;
  if (frame_properties != nullptr) {
    if (auto it = frame_properties->find(kForceKeyFrame); it != frame_properties->end()) {
      if (const auto* b = std::get_if<bool>(&it->second)) force = *b;
    }
  }
  OSStatus status = kNoErr;
  std::optional<SampleBuffer> sample;
  if (session->fail_encode) {
    status = kVideoEncoderMalfunctionErr;
  } else {
    status = session->backend->encode(image, presentation, force, sample);
  }
  OutputCallback callback = session->callback;
  void* ref = session->output_ref;
  lock.unlock();
  // Delivered before returning, like a session whose frames complete at once.
  callback(ref, source_frame_ref, status, 0, sample ? &*sample : nullptr);
  return kNoErr;
}

OSStatus compression_session_complete_frames(CompressionSession* session, Time /*until*/) {
  if (session == nullptr) return kParameterErr;
  std::lock_guard lock(session->mutex);
  return session->invalid ? kInvalidSessionErr : kNoErr;
}

void compression_session_invalidate(CompressionSession* session) {
  if (session == nullptr) return;
  std::lock_guard lock(session->mutex);
  session->invalid = true;
  session->backend.reset();
}

void release(CompressionSession* session) {
  if (session == nullptr) return;
  if (session->refs.fetch_sub(1) == 1) {
    delete session;
    --g_live_sessions;
  }
}

}  // namespace macos::video_toolbox
