// The capture thread, the encoder holder with its fall-backs, and the codec capability queries.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/log.hpp"
#include "quenby_media/encoded.hpp"
#include "quenby_media/lib.hpp"

namespace quenby_media {

std::atomic<bool> HW_VT_SUPPORTED{true};
std::atomic<bool> HW_AV1_SUPPORTED{true};

namespace {
constexpr std::string_view kLog = "quenby_media";

std::string with_causes(const base::Error& e) { return e.chain(); }
}  // namespace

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

std::uint32_t bitrate_for_size(const VideoQualitySettings& q, std::uint32_t width,
                               std::uint32_t height) {
  const double scale = std::clamp(static_cast<double>(width) * height / 2073600.0, 0.5, 1.0);
  return static_cast<std::uint32_t>(round_clamp_u64(q.bitrate_bps() * scale, 300000, 25000000));
}

std::chrono::nanoseconds frame_duration_for(std::uint32_t fps) {
  fps = std::clamp<std::uint32_t>(fps, 1, 120);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(1e9 / fps)));
}

// ---- the encoder holder

CachedH264Encoder::CachedH264Encoder(std::shared_ptr<const mac_capture::CaptureSources> sources)
    : capture_(std::move(sources)), started_at_(std::chrono::steady_clock::now()) {}

void CachedH264Encoder::serve_codec(std::uint8_t codec) {
  if (codec != codec_) {
    codec_ = codec;
    encoder_.reset();
  }
}

bool CachedH264Encoder::serves(std::uint8_t codec) const {
  if (!encoder_) return false;
  switch (encoder_->index()) {
    case 0:
      return codec == kCodecH264;  // VideoToolbox H.264
    case 1:
      return codec == kCodecAv1;  // VideoToolbox AV1
    case 2:
      return codec == kCodecH264;  // openh264
    default:
      return codec == kCodecVp9 || codec == kCodecAv1;  // VP9, also AV1's fall-back
  }
}

std::uint64_t CachedH264Encoder::timestamp_ms() {
  const std::uint64_t ts =
      frame_count_ == 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started_at_)
                                           .count());
  ++frame_count_;
  return ts;
}

base::Result<bool> CachedH264Encoder::ensure_backend(std::uint32_t ew, std::uint32_t eh,
                                                     std::uint32_t bps, std::uint32_t fps,
                                                     std::uint32_t bitrate) {
  if (ew == encoder_width_ && eh == encoder_height_ && serves(codec_)) {
    if (bps != encoder_bitrate_bps_ || fps != encoder_fps_) {
      std::visit([&](auto& enc) { enc.update_rate_control(fps, bitrate); }, *encoder_);
      encoder_bitrate_bps_ = bps;
      encoder_fps_ = fps;
    }
    return false;
  }
  const auto kbps = bitrate / 1000;
  std::optional<ActiveH264Encoder> created;
  if (codec_ == kCodecVp9) {
    auto vp9 = TunedVp9Encoder::create(ew, eh, fps, bitrate);
    if (!vp9) return std::unexpected(vp9.error());
    base::log::eventf(base::log::Level::kInfo, kLog,
                      "VP9 Screen-Content encoder active: {}x{} @ {}fps, {} kbps", ew, eh, fps,
                      kbps);
    created.emplace(std::move(*vp9));
  } else if (codec_ == kCodecAv1) {
    if (mac_capture::PHYSICAL_GPU_PRESENT() && HW_AV1_SUPPORTED.load()) {
      auto hw = VtAv1HardwareEncoder::try_new(ew, eh, fps, bitrate);
      if (hw) {
        base::log::eventf(base::log::Level::kInfo, kLog,
                          "Apple VideoToolbox Hardware AV1 encoder active: {}x{} @ {}fps, {} kbps",
                          ew, eh, fps, kbps);
        created.emplace(std::move(*hw));
      } else {
        HW_AV1_SUPPORTED.store(false);
        base::log::eventf(
            base::log::Level::kInfo, kLog,
            "VideoToolbox AV1 unavailable ({}); falling back to VP9 Screen-Content encoder",
            with_causes(hw.error()));
      }
    }
    if (!created) {
      auto vp9 = TunedVp9Encoder::create(ew, eh, fps, bitrate);
      if (!vp9) return std::unexpected(vp9.error());
      created.emplace(std::move(*vp9));
    }
  } else {
    if (mac_capture::PHYSICAL_GPU_PRESENT() && HW_VT_SUPPORTED.load()) {
      auto hw = VtH264HardwareEncoder::try_new(ew, eh, fps, bitrate);
      if (hw) {
        base::log::eventf(
            base::log::Level::kInfo, kLog,
            "Apple VideoToolbox Hardware H.264 encoder active: {}x{} @ {}fps, {} kbps", ew, eh, fps,
            kbps);
        created.emplace(std::move(*hw));
      } else {
        HW_VT_SUPPORTED.store(false);
        base::log::eventf(base::log::Level::kInfo, kLog,
                          "VideoToolbox H.264 unavailable ({}); using multi-threaded OpenH264",
                          with_causes(hw.error()));
      }
    }
    if (!created) {
      auto sw = TunedOpenH264Encoder::create(ew, eh, fps, bitrate);
      if (!sw) return std::unexpected(sw.error());
      created.emplace(std::move(*sw));
    }
  }
  encoder_ = std::move(created);
  ++encoders_created_;
  encoder_width_ = ew;
  encoder_height_ = eh;
  encoder_bitrate_bps_ = bps;
  encoder_fps_ = fps;
  frame_count_ = 0;
  started_at_ = std::chrono::steady_clock::now();
  return true;
}

void CachedH264Encoder::convert(const mac_capture::FrameView& frame, std::uint32_t ew,
                                std::uint32_t eh, bool nv12) {
  if (nv12) {
    bgra_to_nv12_with_scratch(frame.pixels, frame.width, frame.height, ew, eh, nv12_, i420_,
                              row_scratch_);
  } else {
    bgra_to_i420_with_scratch(frame.pixels, frame.width, frame.height, ew, eh, i420_, row_scratch_);
  }
  converted_generation_ = frame.generation;
  converted_width_ = ew;
  converted_height_ = eh;
}

base::Result<EncoderOutput> CachedH264Encoder::capture_and_encode_target(
    const DiscoveredTarget& target, const VideoQualitySettings& q, bool forced) {
  const mac_capture::FrameView frame = BASE_TRY(capture_.capture_frame(target, q));
  const std::uint32_t ew = std::max<std::uint32_t>(frame.encode_width & ~1u, 2);
  const std::uint32_t eh = std::max<std::uint32_t>(frame.encode_height & ~1u, 2);
  const bool changed = !(frame.generation != 0 && frame.generation == converted_generation_ &&
                         ew == converted_width_ && eh == converted_height_);
  const std::uint32_t bps = q.bitrate_bps();
  const std::uint32_t fps = q.clamped_fps();
  const std::uint32_t bitrate = bitrate_for_size(q, ew, eh);
  const bool created = BASE_TRY(ensure_backend(ew, eh, bps, fps, bitrate));
  const bool hardware = encoder_->index() <= 1;
  // A codec change keeps the encoder's size, so the layout can differ from the last conversion.
  if (changed || created) convert(frame, ew, eh, hardware);

  EncoderOutput out{{}, ew, eh, false};
  if (auto* h264 = std::get_if<VtH264HardwareEncoder>(&*encoder_)) {
    auto bytes = h264->encode_nv12(nv12_, forced);
    if (bytes) {
      out.bytes = std::move(*bytes);
      out.keyframe = forced;
      return out;
    }
    HW_VT_SUPPORTED.store(false);
    base::log::eventf(base::log::Level::kWarn, kLog,
                      "Hardware frame encode failed: {}, falling back to OpenH264",
                      with_causes(bytes.error()));
    auto sw = BASE_TRY(TunedOpenH264Encoder::create(ew, eh, fps, bitrate));
    bgra_to_i420_with_scratch(frame.pixels, frame.width, frame.height, ew, eh, i420_, row_scratch_);
    converted_generation_ = frame.generation;
    auto encoded = BASE_TRY(sw.encode_i420(i420_, 0, forced));
    encoder_.emplace(std::move(sw));
    out.bytes = std::move(encoded.bytes);
    out.keyframe = encoded.keyframe;
    return out;
  }
  if (auto* av1 = std::get_if<VtAv1HardwareEncoder>(&*encoder_)) {
    auto bytes = av1->encode_nv12(nv12_, forced);
    if (bytes) {
      out.keyframe = forced || is_av1_keyframe_bitstream(*bytes);
      out.bytes = std::move(*bytes);
      return out;
    }
    HW_AV1_SUPPORTED.store(false);
    base::log::eventf(base::log::Level::kWarn, kLog,
                      "Hardware AV1 frame encode failed: {}, falling back to VP9",
                      with_causes(bytes.error()));
    auto sw = BASE_TRY(TunedVp9Encoder::create(ew, eh, fps, bitrate));
    bgra_to_i420_with_scratch(frame.pixels, frame.width, frame.height, ew, eh, i420_, row_scratch_);
    converted_generation_ = frame.generation;
    auto encoded = BASE_TRY(sw.encode_i420(i420_, 0, true));
    encoder_.emplace(std::move(sw));
    out.bytes = std::move(encoded.bytes);
    out.keyframe = encoded.keyframe;
    return out;
  }
  if (auto* h264 = std::get_if<TunedOpenH264Encoder>(&*encoder_)) {
    auto encoded = BASE_TRY(h264->encode_i420(i420_, timestamp_ms(), forced));
    out.bytes = std::move(encoded.bytes);
    out.keyframe = encoded.keyframe;
    return out;
  }
  auto& vp9 = std::get<TunedVp9Encoder>(*encoder_);
  const bool first = frame_count_ == 0;
  const std::uint64_t ts = timestamp_ms();
  EncodedBytes encoded;
  if (first || forced || changed) {
    static_repeat_count_ = 0;
    encoded = BASE_TRY(vp9.encode_i420(i420_, ts, forced));
  } else {
    if (static_repeat_count_ != UINT32_MAX) ++static_repeat_count_;
    if (static_repeat_count_ >= 9) {
      encoded = vp9.encode_static_repeat();
    } else {
      encoded = BASE_TRY(vp9.encode_i420(i420_, ts, false));
      if (encoded.keyframe) static_repeat_count_ = 0;
    }
  }
  out.bytes = std::move(encoded.bytes);
  out.keyframe = encoded.keyframe;
  return out;
}

// ---- one tick

base::Result<std::optional<EncodedVideoFrame>> H264CapturePipeline::capture_and_encode_once(
    CachedH264Encoder& holder) {
  if (!lease_->is_video_active()) return std::optional<EncodedVideoFrame>{};
  const auto target = current_target();
  if (!target) return std::optional<EncodedVideoFrame>{};
  const VideoQualitySettings q = effective_quality();
  const std::uint8_t negotiated = negotiated_codec_.load();
  const std::uint8_t codec =
      negotiated == kCodecVp9 || negotiated == kCodecAv1 ? negotiated : kCodecH264;
  holder.serve_codec(codec);
  const bool forced = take_keyframe_decision();
  const auto duration = frame_duration_for(q.clamped_fps());
  auto out = holder.capture_and_encode_target(*target, q, forced);
  if (!out) return std::unexpected(out.error());
  if (out->bytes.empty()) {
    after_encode(forced, false, false);
    return std::optional<EncodedVideoFrame>{};
  }
  after_encode(forced, true, out->keyframe);
  // The frame is labelled with the codec of its bytes: after a hardware AV1 failure the VP9
  // fall-back's frames say VP9, which the session can still send, never AV1.
  std::uint8_t label = codec;
  if (codec == kCodecAv1 && holder.encoder() &&
      std::holds_alternative<TunedVp9Encoder>(*holder.encoder())) {
    label = kCodecVp9;
  }
  EncodedVideoFrame frame;
  frame.duration = duration;
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(out->bytes));
  frame.width = out->width;
  frame.height = out->height;
  frame.is_keyframe = out->keyframe || forced;
  frame.codec = label;
  return std::optional<EncodedVideoFrame>(std::move(frame));
}

// ---- channel

bool FrameChannel::send(EncodedVideoFrame frame) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !slot_ || !receiver_open_; });
  if (!receiver_open_) return false;
  slot_ = std::move(frame);
  changed_.notify_all();
  return true;
}

std::optional<EncodedVideoFrame> FrameChannel::recv() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_.has_value() || !sender_open_ || !receiver_open_; });
  if (!receiver_open_ || !slot_) return std::nullopt;
  std::optional<EncodedVideoFrame> out = std::move(slot_);
  slot_.reset();
  changed_.notify_all();
  return out;
}

void FrameChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_open_ = false;
  changed_.notify_all();
}

void FrameChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  slot_.reset();
  changed_.notify_all();
}

void FrameChannel::pause(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, d, [&] { return !receiver_open_; });
}

CaptureReceiver::CaptureReceiver(std::shared_ptr<FrameChannel> channel,
                                 std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : channel_(std::move(channel)), stop_(std::move(stop)), thread_(std::move(thread)) {}

CaptureReceiver& CaptureReceiver::operator=(CaptureReceiver&& other) {
  if (this != &other) {
    stop_and_join();
    channel_ = std::move(other.channel_);
    stop_ = std::move(other.stop_);
    join_mutex_ = std::move(other.join_mutex_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureReceiver::~CaptureReceiver() { stop_and_join(); }

void CaptureReceiver::stop() {
  if (stop_) stop_->store(true);
  if (channel_) channel_->close_receiver();
}

void CaptureReceiver::stop_and_join() {
  stop();
  if (!join_mutex_) return;  // moved from
  std::lock_guard lock(*join_mutex_);
  if (thread_.joinable()) thread_.join();
}

std::optional<EncodedVideoFrame> CaptureReceiver::recv() { return channel_->recv(); }

// ---- the capture thread

namespace {

void capture_thread(std::shared_ptr<H264CapturePipeline> pipeline,
                    std::shared_ptr<FrameChannel> channel, std::shared_ptr<std::atomic<bool>> stop,
                    CaptureLoopTimings timings) {
  try {
    CachedH264Encoder holder(pipeline->capture_sources());
    while (!stop->load()) {
      const auto t0 = std::chrono::steady_clock::now();
      auto tick = pipeline->capture_and_encode_once(holder);
      if (!tick) {
        base::log::eventf(base::log::Level::kDebug, kLog, "Capture tick skipped: {}",
                          tick.error().text());
        channel->pause(timings.error_pause);
        continue;
      }
      if (!*tick) {
        const bool waiting =
            pipeline->lease().is_video_active() && pipeline->current_target().has_value();
        channel->pause(waiting ? timings.retry_pause : timings.idle_pause);
        continue;
      }
      const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / pipeline->effective_quality().clamped_fps()));
      if (!channel->send(std::move(**tick))) break;
      const auto spent = std::chrono::steady_clock::now() - t0;
      if (spent < period) channel->pause(period - spent);
    }
  } catch (const std::exception& e) {
    // The session's video ends here (its receiver sees the end); the process goes on.
    base::log::eventf(base::log::Level::kWarn, kLog, "Capture thread failed: {}", e.what());
  }
  channel->close_sender();
}

}  // namespace

CaptureReceiver start_capture_thread(std::shared_ptr<H264CapturePipeline> pipeline,
                                     CaptureLoopTimings timings) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<FrameChannel>();
  std::thread thread;
  try {
    thread = std::thread(capture_thread, std::move(pipeline), channel, stop, timings);
    // Linux keeps 15 bytes of a thread name; there the name is cut to "vo_quenby-captu".
    if (pthread_setname_np(thread.native_handle(), "vo_quenby-capture") != 0) {
      pthread_setname_np(thread.native_handle(),
                         std::string("vo_quenby-capture").substr(0, 15).c_str());
    }
  } catch (const std::system_error&) {
    channel->close_sender();  // nothing will ever come
  }
  return CaptureReceiver(channel, stop, std::move(thread));
}

void run_capture_loop(std::shared_ptr<H264CapturePipeline> pipeline,
                      const std::function<void(EncodedVideoFrame)>& sink) {
  CaptureReceiver receiver = start_capture_thread(std::move(pipeline));
  while (auto frame = receiver.recv()) sink(std::move(*frame));
}

}  // namespace quenby_media
