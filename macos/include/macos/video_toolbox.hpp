#pragma once

// Compression sessions in the shape of VideoToolbox / CoreMedia / CoreVideo, in our own terms.
// On Linux there is no hardware encoder: sessions are refused unless CORVANE_VIDEOTOOLBOX asks
// for the software stand-in (openh264 for H.264, libaom realtime for AV1). Its value is a comma
// list of: "present" (H.264 and AV1), "h264", "av1", "fail-encode" (every encode fails, as a
// broken hardware encoder would). Unset or "absent": no encoder.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace macos::video_toolbox {

using OSStatus = std::int32_t;
constexpr OSStatus kNoErr = 0;
constexpr OSStatus kPropertyNotSupportedErr = -12900;
constexpr OSStatus kParameterErr = -12902;
constexpr OSStatus kInvalidSessionErr = -12903;
constexpr OSStatus kCouldNotFindVideoEncoderErr = -12908;
constexpr OSStatus kVideoEncoderMalfunctionErr = -12911;
constexpr OSStatus kPixelBufferNotLockedErr = -6661;

constexpr std::uint32_t fourcc(const char (&c)[5]) {
  return (static_cast<std::uint32_t>(c[0]) << 24) | (static_cast<std::uint32_t>(c[1]) << 16) |
         (static_cast<std::uint32_t>(c[2]) << 8) | static_cast<std::uint32_t>(c[3]);
}
constexpr std::uint32_t kCodecTypeH264 = fourcc("avc1");
constexpr std::uint32_t kCodecTypeAV1 = fourcc("av01");
// 4:2:0 bi-planar, video range.
constexpr std::uint32_t kPixelFormat420v = fourcc("420v");

// CMTime.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool valid = false;
};
inline constexpr Time kInvalidTime{};

// Property and dictionary values (CFBoolean, 32-bit CFNumber, CFString).
using Value = std::variant<bool, std::int32_t, std::string>;
using Dictionary = std::map<std::string, Value, std::less<>>;

// Property keys and attachment keys, by their VideoToolbox texts.
inline constexpr std::string_view kRealTime = "RealTime";
inline constexpr std::string_view kAllowFrameReordering = "AllowFrameReordering";
inline constexpr std::string_view kProfileLevel = "ProfileLevel";
inline constexpr std::string_view kAverageBitRate = "AverageBitRate";
inline constexpr std::string_view kExpectedFrameRate = "ExpectedFrameRate";
inline constexpr std::string_view kMaxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr std::string_view kForceKeyFrame = "ForceKeyFrame";
inline constexpr std::string_view kNotSync = "NotSync";

// CVPixelBuffer: planes with their own strides; base addresses only while locked.
class PixelBuffer {
 public:
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::uint32_t format() const { return format_; }
  OSStatus lock_base_address();
  OSStatus unlock_base_address();
  // Null while unlocked or for a plane that does not exist.
  std::uint8_t* base_address_of_plane(std::size_t plane);
  const std::uint8_t* base_address_of_plane(std::size_t plane) const;
  std::size_t bytes_per_row_of_plane(std::size_t plane) const;

 private:
  friend OSStatus pixel_buffer_create(std::size_t, std::size_t, std::uint32_t,
                                      std::unique_ptr<PixelBuffer>*);
  std::size_t width_ = 0, height_ = 0;
  std::uint32_t format_ = 0;
  std::size_t strides_[2] = {0, 0};
  std::vector<std::uint8_t> planes_[2];
  int locks_ = 0;
};

OSStatus pixel_buffer_create(std::size_t width, std::size_t height, std::uint32_t format,
                             std::unique_ptr<PixelBuffer>* out);

// CMVideoFormatDescription of an H.264 stream: parameter sets (SPS first, then PPS) and the size
// of the length prefix in front of each NAL unit of the sample data.
class FormatDescription {
 public:
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  int nal_unit_header_length = 4;
  // CMVideoFormatDescriptionGetH264ParameterSetAtIndex: each out pointer may be null.
  OSStatus h264_parameter_set_at_index(std::size_t index, const std::uint8_t** data,
                                       std::size_t* size, std::size_t* count,
                                       int* nal_header_length) const;
};

// CMSampleBuffer as the output callback sees it.
class SampleBuffer {
 public:
  // The attachments array (one dictionary per sample); null when absent and create is false.
  const std::vector<Dictionary>* sample_attachments_array(bool create);
  const FormatDescription* format_description() const { return format_.get(); }
  // CMBlockBuffer: null when the sample has no data block.
  const std::vector<std::uint8_t>* data_buffer() const { return data_ ? &*data_ : nullptr; }
  std::size_t data_length() const { return data_ ? data_->size() : 0; }
  OSStatus copy_data_bytes(std::size_t offset, std::size_t length, std::uint8_t* dest) const;

  std::optional<std::vector<Dictionary>> attachments;
  std::shared_ptr<const FormatDescription> format_;
  std::optional<std::vector<std::uint8_t>> data_;
};

// VTCompressionOutputCallback.
using OutputCallback = void (*)(void* output_ref, void* source_frame_ref, OSStatus status,
                                std::uint32_t info_flags, SampleBuffer* sample);

class CompressionSession;

// VTCompressionSessionCreate: *out receives a session that must be released.
OSStatus compression_session_create(std::int32_t width, std::int32_t height,
                                    std::uint32_t codec_type, OutputCallback callback,
                                    void* output_ref, CompressionSession** out);
OSStatus session_set_property(CompressionSession* session, std::string_view key,
                              const Value& value);
OSStatus compression_session_prepare_to_encode_frames(CompressionSession* session);
// frame_properties may be null. The output callback runs before this returns or inside
// compression_session_complete_frames.
OSStatus compression_session_encode_frame(CompressionSession* session, const PixelBuffer& image,
                                          Time presentation, Time duration,
                                          const Dictionary* frame_properties,
                                          void* source_frame_ref);
OSStatus compression_session_complete_frames(CompressionSession* session, Time until);
void compression_session_invalidate(CompressionSession* session);
// CFRelease of a session.
void release(CompressionSession* session);

// What the stand-in offers now (reads CORVANE_VIDEOTOOLBOX).
struct StandIn {
  bool h264 = false;
  bool av1 = false;
  bool fail_encode = false;
};
StandIn stand_in_from_environment();

// Counts of live sessions, for tests that check nothing stays behind.
std::size_t live_sessions();

}  // namespace macos::video_toolbox
