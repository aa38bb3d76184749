// The encoder for a codec, and the hand-over from a failed hardware encoder to software.
#include "quenby_media/video_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "quenby_media/mac_capture.hpp"
#include "quenby_media/openh264_encoder.hpp"
#include "quenby_media/vp9_encoder.hpp"
#include "quenby_media/vt_encoder.hpp"

namespace quenby_media {

std::atomic<bool> HW_VT_SUPPORTED{true};
std::atomic<bool> HW_AV1_SUPPORTED{true};

namespace {

constexpr std::string_view kEncoderLog = "quenby_media";

template <typename Encoder, typename Made>
base::Result<std::unique_ptr<VideoEncoder>> boxed(Made made) {
  if (!made) return std::unexpected(std::move(made).error());
  return std::make_unique<Encoder>(std::move(*made));
}

base::Result<std::unique_ptr<VideoEncoder>> make_vt_h264(const EncoderConfig& c) {
  return boxed<vt_encoder::VtH264HardwareEncoder>(
      vt_encoder::VtH264HardwareEncoder::try_new(c.width, c.height, c.fps, c.bitrate));
}
base::Result<std::unique_ptr<VideoEncoder>> make_vt_av1(const EncoderConfig& c) {
  return boxed<vt_encoder::VtAv1HardwareEncoder>(
      vt_encoder::VtAv1HardwareEncoder::try_new(c.width, c.height, c.fps, c.bitrate));
}
base::Result<std::unique_ptr<VideoEncoder>> make_openh264(const EncoderConfig& c) {
  return boxed<TunedOpenH264Encoder>(
      TunedOpenH264Encoder::create(c.width, c.height, c.fps, c.bitrate));
}
base::Result<std::unique_ptr<VideoEncoder>> make_vp9(const EncoderConfig& c) {
  return boxed<TunedVp9Encoder>(TunedVp9Encoder::create(c.width, c.height, c.fps, c.bitrate));
}

const HardwareRoute kH264Route{
    .supported = &HW_VT_SUPPORTED,
    .machine_has_hardware = mac_capture::PHYSICAL_GPU_PRESENT,
    .make_hardware = make_vt_h264,
    .make_software = make_openh264,
    .active_log = "Apple VideoToolbox Hardware H.264 encoder active: {}x{} @ {}fps, {} kbps",
    .unavailable_log = "VideoToolbox H.264 unavailable ({}); using multi-threaded OpenH264",
    .failed_log = "Hardware frame encode failed: {}, falling back to OpenH264",
    .software_starts_with_keyframe = false,
};

const HardwareRoute kAv1Route{
    .supported = &HW_AV1_SUPPORTED,
    .machine_has_hardware = mac_capture::PHYSICAL_GPU_PRESENT,
    .make_hardware = make_vt_av1,
    .make_software = make_vp9,
    .active_log = "Apple VideoToolbox Hardware AV1 encoder active: {}x{} @ {}fps, {} kbps",
    .unavailable_log =
        "VideoToolbox AV1 unavailable ({}); falling back to VP9 Screen-Content encoder",
    .failed_log = "Hardware AV1 frame encode failed: {}, falling back to VP9",
    .software_starts_with_keyframe = true,
};

template <typename... Args>
void log_route(base::log::Level level, std::string_view text, Args&&... args) {
  if (!base::log::enabled(level, kEncoderLog)) return;
  base::log::event(level, kEncoderLog,
                   fmt::format(fmt::runtime(text), std::forward<Args>(args)...));
}

}  // namespace

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::kVp9:
      return "VP9";
    case Codec::kAv1:
      return "AV1";
    default:
      return "H264";
  }
}

bool has_hardware_av1() {
  return mac_capture::PHYSICAL_GPU_PRESENT() && HW_AV1_SUPPORTED.load() &&
         vt_encoder::VT_AV1_HW_SUPPORTED();
}

bool should_prefer_vp9_by_default() {
  return !(mac_capture::PHYSICAL_GPU_PRESENT() && HW_VT_SUPPORTED.load());
}

bool is_av1_keyframe_bitstream(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::uint8_t h = bytes[pos];
    if ((h & 0x80) != 0) return false;
    std::size_t p = pos + 1;
    if ((h & 0x04) != 0) {
      if (pos + 1 >= n) return false;
      p = pos + 2;
    }
    const unsigned type = h >> 3;
    if (type == 1) return true;
    std::uint64_t size = 0;
    if ((h & 0x02) != 0) {
      if (p >= n) return false;
      bool ended = false;
      for (int i = 0; i < 8; ++i) {
        if (p >= n) return false;
        const std::uint8_t b = bytes[p++];
        size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0 || i == 7) {
          ended = true;
          break;
        }
      }
      if (!ended) return false;
    } else {
      size = p > n ? 0 : n - p;
    }
    if ((type == 3 || type == 6) && size != 0 && p < n && bytes[p] < 0x20) return true;
    if (size > n - std::min(p, n) || p > n) return false;  // runs past the end (or overflows)
    const std::size_t next = p + static_cast<std::size_t>(size);
    if (next >= n) return false;
    pos = next;
  }
  return false;
}

// ---- hardware with a software stand-in

SoftwareFallbackEncoder::SoftwareFallbackEncoder(const HardwareRoute& route,
                                                 const EncoderConfig& config,
                                                 std::unique_ptr<VideoEncoder> hardware)
    : route_(route), config_(config), active_(std::move(hardware)) {}

base::Result<std::unique_ptr<VideoEncoder>> SoftwareFallbackEncoder::create(
    const HardwareRoute& route, const EncoderConfig& config) {
  if (route.machine_has_hardware() && route.supported->load()) {
    auto hw = route.make_hardware(config);
    if (hw) {
      log_route(base::log::Level::kInfo, route.active_log, config.width, config.height, config.fps,
                config.bitrate / 1000);
      return std::make_unique<SoftwareFallbackEncoder>(route, config, std::move(*hw));
    }
    route.supported->store(false);
    log_route(base::log::Level::kInfo, route.unavailable_log, hw.error().chain());
  }
  return route.make_software(config);
}

base::Result<EncodedBytes> SoftwareFallbackEncoder::encode(PlanarPicture& picture,
                                                           const EncodeRequest& request) {
  if (!active_->hardware()) return active_->encode(picture, request);
  auto out = active_->encode(picture, request);
  if (out) return out;
  route_.supported->store(false);
  log_route(base::log::Level::kWarn, route_.failed_log, out.error().chain());
  // The hardware encoder stays when its stand-in cannot be made or cannot encode this frame.
  auto software = BASE_TRY(route_.make_software(config_));
  const EncodeRequest first{
      .timestamp_ms = 0,
      .force_keyframe = request.force_keyframe || route_.software_starts_with_keyframe,
      .fresh = true};
  auto encoded = BASE_TRY(software->encode(picture, first));
  active_ = std::move(software);
  return encoded;
}

void SoftwareFallbackEncoder::update_rate_control(std::uint32_t fps, std::uint32_t bitrate) {
  config_.fps = fps;
  config_.bitrate = bitrate;
  active_->update_rate_control(fps, bitrate);
}

// ---- the choice

base::Result<std::unique_ptr<VideoEncoder>> create_video_encoder(Codec codec,
                                                                 const EncoderConfig& config) {
  switch (codec) {
    case Codec::kVp9: {
      auto vp9 = BASE_TRY(make_vp9(config));
      base::log::eventf(base::log::Level::kInfo, kEncoderLog,
                        "VP9 Screen-Content encoder active: {}x{} @ {}fps, {} kbps", config.width,
                        config.height, config.fps, config.bitrate / 1000);
      return vp9;
    }
    case Codec::kAv1:
      return SoftwareFallbackEncoder::create(kAv1Route, config);
    default:
      return SoftwareFallbackEncoder::create(kH264Route, config);
  }
}

}  // namespace quenby_media
