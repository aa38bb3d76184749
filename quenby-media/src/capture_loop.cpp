// The capture thread, the encoder holder with its fall-backs, and the codec capability queries.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "quenby_media/encoded.hpp"
#include "quenby_media/lib.hpp"

namespace quenby_media {

namespace {
constexpr std::string_view kLog = "quenby_media";
}  // namespace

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

// An encoder in the making on a helper thread, with the planar buffer it will be fed, already
// sized (its pages touched there too, not in the first conversion).
struct CachedH264Encoder::Prepared {
  Codec codec = Codec::kH264;
  EncoderConfig config;
  base::Result<std::unique_ptr<VideoEncoder>> made = base::fail("not made");
  Bytes planar;
  // Set once the capture beside it has its picture: from then on the encoder is waited for.
  std::atomic<bool> captured{false};
  // The encoder has encoded a throwaway picture, so its next frame is forced as a keyframe.
  bool warmed = false;
  // The helper has done its work.
  std::atomic<bool> ready{false};
  // Declared last: joined before what it writes is dropped.
  base::OwnedThread thread;
};

namespace {

// The planar buffer as it is, in whichever layout is asked for (both are the same size).
class BlankPicture final : public PlanarPicture {
 public:
  explicit BlankPicture(Bytes& planar) : planar_(planar) {}
  std::span<const std::uint8_t> planes(PixelLayout) override { return planar_; }

 private:
  Bytes& planar_;
};

// An encoder's first encode is slow mostly because it first touches the encoder's memory (a
// 1080p AV1 keyframe took 324 ms). While the capture still runs, that is spent on a blank picture
// whose bytes are dropped. False when the encode failed: the encoder is then not used.
bool warm_up(VideoEncoder& encoder, Bytes& planar) {
  BlankPicture blank(planar);
  return encoder.encode(blank, {.timestamp_ms = 0, .force_keyframe = true, .fresh = true})
      .has_value();
}

}  // namespace

CachedH264Encoder::~CachedH264Encoder() = default;

void CachedH264Encoder::prepare_encoder(const DiscoveredTarget& target,
                                        const VideoQualitySettings& q) {
  if (encoder_ || prepared_ || last_capture_failed_) return;
  const auto size = capture_.expected_size(target, q);
  if (!size) return;
  auto prepared = std::make_unique<Prepared>();
  prepared->codec = codec_;
  prepared->config = {size->first, size->second, q.clamped_fps(),
                      bitrate_for_size(q, size->first, size->second)};
  auto thread = base::OwnedThread::start("encoder-prepare", [p = prepared.get()] {
    try {
      p->made = create_video_encoder(p->codec, p->config);
      if (p->made && *p->made) {
        const std::size_t luma = std::size_t{p->config.width} * p->config.height;
        const std::size_t planar =
            (*p->made)->layout() == PixelLayout::kNv12 ? luma + luma / 2 : luma + 2 * (luma / 4);
        p->planar.reserve(planar);
        base::make_resident(p->planar.data(), planar);
        p->planar.resize(planar);
        if (!p->captured.load()) {
          p->warmed = warm_up(**p->made, p->planar);
          if (!p->warmed) p->made = base::fail("warm-up encode failed");
        }
      }
    } catch (const std::exception& e) {
      p->made = base::fail(e.what());  // the capture thread makes its own
    }
    p->ready.store(true);
  });
  if (!thread) return;  // no helper: the encoder is made after the capture, as without one
  prepared->thread = std::move(*thread);
  prepared_ = std::move(prepared);
}

bool CachedH264Encoder::prepared_encoder_ready() const {
  return prepared_ && prepared_->ready.load();
}

std::unique_ptr<VideoEncoder> CachedH264Encoder::take_prepared(std::uint32_t ew, std::uint32_t eh,
                                                               std::uint32_t fps,
                                                               std::uint32_t bitrate) {
  if (!prepared_) return nullptr;
  const std::unique_ptr<Prepared> prepared = std::move(prepared_);
  prepared->thread.join();
  if (prepared->codec != codec_ || prepared->config.width != ew || prepared->config.height != eh ||
      !prepared->made || !*prepared->made) {
    // Freed here, before another encoder is made in its place.
    if (prepared->made && *prepared->made) ++encoders_discarded_;
    return nullptr;
  }
  std::unique_ptr<VideoEncoder> encoder = std::move(*prepared->made);
  if (prepared->warmed) {
    keyframe_after_warm_up_ = true;
    ++encoders_warmed_;
  }
  // Made with the settings of the tick that started it; a later tick (after a failed capture)
  // may have moved them.
  if (prepared->config.fps != fps || prepared->config.bitrate != bitrate)
    encoder->update_rate_control(fps, bitrate);
  Bytes& planar = encoder->layout() == PixelLayout::kNv12 ? nv12_ : i420_;
  if (planar.size() != prepared->planar.size()) planar.swap(prepared->planar);
  ++encoders_prepared_;
  return encoder;
}

// The tick's frame in planar form: converted on the first request when the frame changed or the
// encoder is new, and whenever a layout other than the last conversion's is asked for (a hardware
// encoder's software stand-in); otherwise the last conversion is encoded again.
class CachedH264Encoder::Picture final : public PlanarPicture {
 public:
  Picture(CachedH264Encoder& holder, const mac_capture::FrameView& frame, std::uint32_t ew,
          std::uint32_t eh, bool convert)
      : holder_(holder), frame_(frame), ew_(ew), eh_(eh), convert_(convert) {}

  std::span<const std::uint8_t> planes(PixelLayout layout) override {
    if (convert_ || layout != holder_.converted_layout_) {
      holder_.convert(frame_, ew_, eh_, layout);
      convert_ = false;
    }
    return layout == PixelLayout::kNv12 ? holder_.nv12_ : holder_.i420_;
  }

 private:
  CachedH264Encoder& holder_;
  const mac_capture::FrameView& frame_;
  std::uint32_t ew_, eh_;
  bool convert_;
};

void CachedH264Encoder::serve_codec(Codec codec) {
  if (codec != codec_) {
    codec_ = codec;
    encoder_.reset();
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
  if (encoder_ && ew == encoder_width_ && eh == encoder_height_ && encoder_->serves(codec_)) {
    if (bps != encoder_bitrate_bps_ || fps != encoder_fps_) {
      encoder_->update_rate_control(fps, bitrate);
      encoder_bitrate_bps_ = bps;
      encoder_fps_ = fps;
    }
    return false;
  }
  keyframe_after_warm_up_ = false;
  if (auto prepared = take_prepared(ew, eh, fps, bitrate)) {
    encoder_ = std::move(prepared);
  } else {
    encoder_ = BASE_TRY(create_video_encoder(codec_, {ew, eh, fps, bitrate}));
  }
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
                                std::uint32_t eh, PixelLayout layout) {
  if (layout == PixelLayout::kNv12) {
    bgra_to_nv12_with_scratch(frame.pixels, frame.width, frame.height, ew, eh, nv12_, i420_,
                              row_scratch_);
  } else {
    bgra_to_i420_with_scratch(frame.pixels, frame.width, frame.height, ew, eh, i420_, row_scratch_);
  }
  converted_layout_ = layout;
  converted_generation_ = frame.generation;
  converted_width_ = ew;
  converted_height_ = eh;
}

base::Result<EncoderOutput> CachedH264Encoder::capture_and_encode_target(
    const DiscoveredTarget& target, const VideoQualitySettings& q, bool forced) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  // A first encoder (or one for a new codec) is made while the picture is taken.
  prepare_encoder(target, q);
  auto captured = capture_.capture_frame(target, q);
  if (prepared_) prepared_->captured.store(true);
  const auto t1 = Clock::now();
  if (!captured) {
    // No encoder is kept for a target that gives no picture; after a picture, the next one is
    // made as it was before there were helpers.
    prepared_.reset();
    last_capture_failed_ = true;
    return std::unexpected(std::move(captured).error());
  }
  last_capture_failed_ = false;
  const mac_capture::FrameView& frame = *captured;
  const std::uint32_t ew = std::max<std::uint32_t>(frame.encode_width & ~1u, 2);
  const std::uint32_t eh = std::max<std::uint32_t>(frame.encode_height & ~1u, 2);
  const bool changed = !(frame.generation != 0 && frame.generation == converted_generation_ &&
                         ew == converted_width_ && eh == converted_height_);
  const std::uint32_t bps = q.bitrate_bps();
  const std::uint32_t fps = q.clamped_fps();
  const std::uint32_t bitrate = bitrate_for_size(q, ew, eh);
  // A codec change keeps the encoder's size, so a new encoder always gets a fresh conversion.
  const std::uint64_t prepared_before = encoders_prepared_;
  const std::uint64_t warmed_before = encoders_warmed_;
  const bool created = BASE_TRY(ensure_backend(ew, eh, bps, fps, bitrate));
  const auto t2 = Clock::now();
  Picture picture(*this, frame, ew, eh, changed || created);
  // A warmed encoder has coded its blank picture first: the viewer's first frame must not refer
  // to it.
  EncodeRequest request{
      .timestamp_ms = 0, .force_keyframe = forced || keyframe_after_warm_up_, .fresh = true};
  // Software encoders run on their own clock; the hardware ones count frames themselves.
  if (!encoder_->hardware()) {
    request.fresh = frame_count_ == 0 || changed;
    request.timestamp_ms = timestamp_ms();
  }
  EncodedBytes encoded = BASE_TRY(encoder_->encode(picture, request));
  if (!encoded.bytes.empty()) keyframe_after_warm_up_ = false;
  if (created && base::log::enabled(base::log::Level::kDebug, kLog)) {
    // Where a new encoder's first frame spent its time (the first frame of a session above all).
    const auto t3 = Clock::now();
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    base::log::eventf(base::log::Level::kDebug, kLog,
                      "New encoder's first frame: capture {} ms, then the encoder {} ms ({}), then "
                      "conversion and encode {} ms",
                      ms(t1 - t0), ms(t2 - t1),
                      encoders_warmed_ > warmed_before       ? "made and warmed beside the capture"
                      : encoders_prepared_ > prepared_before ? "made beside the capture"
                                                             : "made after it",
                      ms(t3 - t2));
  }
  return EncoderOutput{std::move(encoded.bytes), ew, eh, encoded.keyframe};
}

// ---- one tick

base::Result<std::optional<EncodedVideoFrame>> H264CapturePipeline::capture_and_encode_once(
    CachedH264Encoder& holder) {
  if (!lease_->is_video_active()) return std::optional<EncodedVideoFrame>{};
  const auto target = current_target();
  if (!target) return std::optional<EncodedVideoFrame>{};
  const VideoQualitySettings q = effective_quality();
  holder.serve_codec(negotiated_codec_.load());
  const bool forced = take_keyframe_decision();
  const auto duration = frame_duration_for(q.clamped_fps());
  auto out = holder.capture_and_encode_target(*target, q, forced);
  if (!out) return std::unexpected(out.error());
  if (out->bytes.empty()) {
    after_encode(forced, false, false);
    return std::optional<EncodedVideoFrame>{};
  }
  after_encode(forced, true, out->keyframe);
  EncodedVideoFrame frame;
  frame.duration = duration;
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(out->bytes));
  frame.width = out->width;
  frame.height = out->height;
  frame.is_keyframe = out->keyframe || forced;
  // The codec of the bytes: after a hardware AV1 failure the VP9 fall-back's frames say VP9,
  // which the session can still send, never AV1.
  frame.codec = holder.encoder()->codec();
  return std::optional<EncodedVideoFrame>(std::move(frame));
}

// ---- the receiver

CaptureReceiver::CaptureReceiver(base::Receiver<EncodedVideoFrame> frames, std::stop_source stop,
                                 base::OwnedThread thread)
    : frames_(std::move(frames)), stop_(std::move(stop)), thread_(std::move(thread)) {}

CaptureReceiver& CaptureReceiver::operator=(CaptureReceiver&& other) {
  if (this != &other) {
    stop_and_join();
    frames_ = std::move(other.frames_);
    stop_ = std::move(other.stop_);
    join_mutex_ = std::move(other.join_mutex_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureReceiver::~CaptureReceiver() { stop_and_join(); }

void CaptureReceiver::stop() {
  if (!stop_.stop_possible()) return;  // moved from
  stop_.request_stop();
  frames_.close();
}

void CaptureReceiver::stop_and_join() {
  stop();
  if (!join_mutex_) return;  // moved from
  std::lock_guard lock(*join_mutex_);
  thread_.join();
}

std::optional<EncodedVideoFrame> CaptureReceiver::recv() {
  if (stop_.stop_requested()) return std::nullopt;
  auto frame = frames_.blocking_recv();
  // A frame still queued when stop() came is not handed out.
  if (!frame || stop_.stop_requested()) return std::nullopt;
  return std::move(*frame);
}

// ---- the capture thread

namespace {

// Waits `d`, or less when the receiver stops the thread meanwhile.
void pause(const std::stop_token& stop, std::chrono::steady_clock::duration d) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait_for(lock, stop, d, [] { return false; });
}

// Ends, dropping its sender (which ends the receiver's recv), on a stop or a failed send.
void capture_thread(std::shared_ptr<H264CapturePipeline> pipeline,
                    base::Sender<EncodedVideoFrame> frames, const std::stop_token& stop,
                    CaptureLoopTimings timings) {
  try {
    CachedH264Encoder holder(pipeline->capture_sources());
    while (!stop.stop_requested()) {
      const auto t0 = std::chrono::steady_clock::now();
      auto tick = pipeline->capture_and_encode_once(holder);
      if (!tick) {
        base::log::eventf(base::log::Level::kDebug, kLog, "Capture tick skipped: {}",
                          tick.error().text());
        pause(stop, timings.error_pause);
        continue;
      }
      if (!*tick) {
        const bool waiting =
            pipeline->lease().is_video_active() && pipeline->current_target().has_value();
        pause(stop, waiting ? timings.retry_pause : timings.idle_pause);
        continue;
      }
      const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / pipeline->effective_quality().clamped_fps()));
      if (!frames.blocking_send(std::move(**tick))) break;
      const auto spent = std::chrono::steady_clock::now() - t0;
      if (spent < period) pause(stop, period - spent);
    }
  } catch (const std::exception& e) {
    // The session's video ends here (its receiver sees the end); the process goes on.
    base::log::eventf(base::log::Level::kWarn, kLog, "Capture thread failed: {}", e.what());
  }
}

}  // namespace

CaptureReceiver start_capture_thread(std::shared_ptr<H264CapturePipeline> pipeline,
                                     CaptureLoopTimings timings) {
  std::stop_source stop;
  auto [tx, rx] = base::bounded<EncodedVideoFrame>(1);
  // Linux keeps 15 bytes of a thread name: there it is "vo_quenby-captu". A failed start drops
  // the body and with it the sender: the first recv() is none.
  auto thread = base::OwnedThread::start(
      "vo_quenby-capture", [pipeline = std::move(pipeline), frames = std::move(tx),
                            stopping = stop.get_token(), timings]() mutable {
        capture_thread(std::move(pipeline), std::move(frames), stopping, timings);
      });
  if (!thread) return CaptureReceiver(std::move(rx), std::move(stop));
  return CaptureReceiver(std::move(rx), std::move(stop), std::move(*thread));
}

void run_capture_loop(std::shared_ptr<H264CapturePipeline> pipeline,
                      const std::function<void(EncodedVideoFrame)>& sink) {
  CaptureReceiver receiver = start_capture_thread(std::move(pipeline));
  while (auto frame = receiver.recv()) sink(std::move(*frame));
}

}  // namespace quenby_media
