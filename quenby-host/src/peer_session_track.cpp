// Codec registration order and the tiered video track: one track in the offer, three inner
// tracks behind it, of which bind keeps only the one the answer negotiated.
#include <atomic>
#include <random>

#include "base/log.hpp"
#include "base/text.hpp"
#include "quenby_host/peer_session.hpp"
#include "quenby_media/lib.hpp"

namespace quenby_host::peer_session {

namespace {

rtc::RtpCodecCapability capability(std::string_view mime, std::string_view fmtp,
                                   std::vector<rtc::RtcpFeedback> fb) {
  return rtc::RtpCodecCapability{
      .mime_type = std::string(mime),
      .clock_rate = 90000,
      .channels = 0,
      .sdp_fmtp_line = std::string(fmtp),
      .rtcp_feedback = std::move(fb),
  };
}

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

std::vector<rtc::RtcpFeedback> default_video_rtcp_feedback() {
  return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

HardwareQuestions media_hardware_questions() {
  return {
      .should_prefer_vp9_by_default = [] { return quenby_media::should_prefer_vp9_by_default(); },
      .has_hardware_av1 = [] { return quenby_media::has_hardware_av1(); }};
}

std::vector<quenby_media::Codec> resolve_codec_preference_order(std::string_view preferred_codec,
                                                                const HardwareQuestions& hardware) {
  using namespace quenby_media;
  const std::string text = base::text::ascii_lower(base::text::trim(preferred_codec));
  if (text == "av1" || text == "av01") {
    if (hardware.has_hardware_av1()) return {Codec::kAv1, Codec::kVp9, Codec::kH264};
    // Offered without an encoder, AV1 would be chosen and then sent as nothing.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      base::log::warn(kLogTarget,
                      "AV1 is the preferred codec but no AV1 encoder is available; offering VP9 "
                      "and H.264");
    return {Codec::kVp9, Codec::kH264};
  }
  if (text == "vp9") return {Codec::kVp9, Codec::kH264};
  if (text == "h264") return {Codec::kH264, Codec::kVp9};
  if (hardware.should_prefer_vp9_by_default()) return {Codec::kVp9, Codec::kH264};
  if (hardware.has_hardware_av1()) return {Codec::kAv1, Codec::kH264, Codec::kVp9};
  return {Codec::kH264, Codec::kVp9};
}

std::vector<std::uint8_t> payload_types_of(std::span<const quenby_media::Codec> order) {
  std::vector<std::uint8_t> out;
  for (const auto codec : order) {
    if (codec == quenby_media::Codec::kAv1) {
      out.push_back(kAv1PayloadType);
    } else if (codec == quenby_media::Codec::kVp9) {
      out.push_back(kVp9PayloadType);
    } else {
      out.push_back(kH264PayloadType);
      out.push_back(kH264BaselinePayloadType);
    }
  }
  return out;
}

base::Result<void> register_tiered_video_codecs_with_order(
    rtc::MediaEngine& engine, std::span<const quenby_media::Codec> order,
    const std::vector<rtc::RtcpFeedback>& feedback) {
  auto params = [&](std::uint8_t pt, std::string_view mime, std::string_view fmtp) {
    return rtc::RtpCodecParameters{
        .capability = capability(mime, fmtp, feedback), .payload_type = pt, .stats_id = ""};
  };
  const auto av1 = params(kAv1PayloadType, "video/AV1", "");
  const auto vp9 = params(kVp9PayloadType, "video/VP9", kVp9Fmtp);
  const auto h264 = params(kH264PayloadType, "video/H264", kH264Fmtp);
  const auto h264_baseline = params(kH264BaselinePayloadType, "video/H264", kH264BaselineFmtp);
  for (const auto codec : order) {
    if (codec == quenby_media::Codec::kAv1) {
      BASE_TRY(engine.register_codec(av1, rtc::MediaKind::Video));
    } else if (codec == quenby_media::Codec::kVp9) {
      BASE_TRY(engine.register_codec(vp9, rtc::MediaKind::Video));
    } else {
      BASE_TRY(engine.register_codec(h264, rtc::MediaKind::Video));
      BASE_TRY(engine.register_codec(h264_baseline, rtc::MediaKind::Video));
    }
  }
  return {};
}

quenby_media::Codec negotiated_codec_id(const std::vector<rtc::RtpCodecParameters>& codecs) {
  for (const auto& codec : codecs) {
    const auto& mime = codec.capability.mime_type;
    if (base::text::equals_ignore_ascii_case(mime, "video/H264")) return quenby_media::Codec::kH264;
    if (base::text::equals_ignore_ascii_case(mime, "video/VP9")) return quenby_media::Codec::kVp9;
    if (base::text::equals_ignore_ascii_case(mime, "video/AV1")) return quenby_media::Codec::kAv1;
  }
  return quenby_media::Codec::kH264;
}

TieredVideoTrack::TieredVideoTrack(std::vector<rtc::RtcpFeedback> feedback,
                                   std::shared_ptr<quenby_media::H264CapturePipeline> pipeline,
                                   std::function<void(quenby_media::Codec)> on_codec)
    : pipeline_(std::move(pipeline)), on_codec_(std::move(on_codec)) {
  const std::string id(kTrackId);
  const std::string stream(kStreamId);
  av1_track_ =
      std::make_shared<rtc::TrackLocalStaticRtp>(capability("video/AV1", "", feedback), id, stream);
  vp9_track_ = std::make_shared<rtc::TrackLocalStaticRtp>(
      capability("video/VP9", kVp9Fmtp, feedback), id, stream);
  h264_track_ = std::make_shared<rtc::TrackLocalStaticSample>(
      capability("video/H264", kH264Fmtp, std::move(feedback)), id, stream);
  auto& generator = thread_generator();
  auto draw16 = [&] { return static_cast<std::uint16_t>(generator() & 0xFFFF); };
  auto draw32 = [&] { return static_cast<std::uint32_t>(generator() & 0xFFFFFFFF); };
  av1_state_.sequence_number = draw16();
  av1_state_.timestamp = draw32();
  vp9_state_.sequence_number = draw16();
  vp9_state_.timestamp = draw32();
  vp9_state_.picture_id = static_cast<std::uint16_t>(draw32() & 0x7FFF);
}

base::Result<rtc::RtpCodecParameters> TieredVideoTrack::bind(
    const rtc::TrackLocalContext& context) {
  const quenby_media::Codec codec = negotiated_codec_id(context.codecs);
  if (on_codec_) {
    on_codec_(codec);
  } else if (pipeline_) {
    pipeline_->set_negotiated_codec(codec);
    // Frames written before the bind went nowhere, the first keyframe among them: the picture
    // starts with a keyframe now instead of at the viewer's first picture-loss report.
    pipeline_->force_keyframe_immediate();
  }
  const auto name = quenby_media::codec_name(codec);
  base::log::info(kLogTarget, "TieredVideoTrack bound negotiated video codec from SDP answer",
                  {{"codec", name}});
  base::Result<rtc::RtpCodecParameters> bound;
  switch (codec) {
    case quenby_media::Codec::kVp9:
      bound = vp9_track_->bind(context);
      break;
    case quenby_media::Codec::kAv1:
      bound = av1_track_->bind(context);
      break;
    default:
      bound = h264_track_->bind(context);
      break;
  }
  bound_codec_.store(bound ? quenby_media::codec_id(codec) : -1);
  if (bound) {
    std::lock_guard lock(bind_mutex_);
    bound_once_ = true;
    bind_changed_.notify_all();
  }
  return bound;
}

bool TieredVideoTrack::wait_first_bind() {
  std::unique_lock lock(bind_mutex_);
  bind_changed_.wait(lock, [&] { return bound_once_ || waiters_released_; });
  return bound_once_ && !waiters_released_;
}

void TieredVideoTrack::release_waiters() {
  std::lock_guard lock(bind_mutex_);
  waiters_released_ = true;
  bind_changed_.notify_all();
}

std::optional<quenby_media::Codec> TieredVideoTrack::bound_codec() const {
  const int codec = bound_codec_.load();
  if (codec < 0) return std::nullopt;
  return quenby_media::codec_from_id(static_cast<std::uint8_t>(codec));
}

base::Result<void> TieredVideoTrack::unbind(const rtc::TrackLocalContext& context) {
  bound_codec_.store(-1);
  const auto av1 = av1_track_->unbind(context);
  const auto vp9 = vp9_track_->unbind(context);
  auto h264 = h264_track_->unbind(context);
  if (av1 || vp9) return {};
  return h264;
}

Av1RtpPacketizerState TieredVideoTrack::av1_state() const {
  std::lock_guard lock(av1_mutex_);
  return av1_state_;
}

Vp9RtpPacketizerState TieredVideoTrack::vp9_state() const {
  std::lock_guard lock(vp9_mutex_);
  return vp9_state_;
}

base::Result<void> TieredVideoTrack::write_frame(const quenby_media::EncodedVideoFrame& frame) {
  static const std::vector<std::uint8_t> kEmpty;
  const auto& bytes = frame.data ? *frame.data : kEmpty;
  std::vector<rtc::rtp::Packet> packets;
  rtc::TrackLocalStaticRtp* track = nullptr;
  if (frame.codec == quenby_media::Codec::kAv1) {
    std::lock_guard lock(av1_mutex_);
    packets = packetize_av1_frame(av1_state_, bytes, frame.duration, frame.is_keyframe);
    track = av1_track_.get();
  } else if (frame.codec == quenby_media::Codec::kVp9) {
    std::lock_guard lock(vp9_mutex_);
    packets = packetize_vp9_frame(vp9_state_, bytes, frame.duration, frame.is_keyframe);
    track = vp9_track_.get();
  } else {
    rtc::MediaSample sample;
    sample.data = frame.data ? frame.data : std::make_shared<const std::vector<std::uint8_t>>();
    sample.duration = frame.duration;
    return h264_track_->write_sample(sample);
  }
  for (const auto& packet : packets) BASE_TRY(track->write_rtp(packet));
  return {};
}

}  // namespace quenby_host::peer_session
