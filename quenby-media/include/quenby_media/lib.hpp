#pragma once

// The capture pipeline shared by a peer session and its capture thread: target, quality, rate
// control, keyframe pacing, viewer-activity lease and negotiated codec; the encoder holder and
// the capture loop that turn it into encoded frames.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "quenby_media/convert.hpp"
#include "quenby_media/mac_capture.hpp"
#include "quenby_media/openh264_encoder.hpp"
#include "quenby_media/video_encoder.hpp"
#include "quenby_media/vp9_encoder.hpp"
#include "quenby_media/vt_encoder.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_proto/quality.hpp"

namespace quenby_media {

using quenby_platform::DiscoveredTarget;
using quenby_proto::quality::VideoQualitySettings;
using vt_encoder::VtAv1HardwareEncoder;
using vt_encoder::VtH264HardwareEncoder;

// The two clocks the pipeline reads; tests replace them.
struct PipelineClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Wall clock in milliseconds since the Unix epoch; 0 when the clock reads before it.
  std::function<std::uint64_t()> wall_ms;
  // Whether the wall clock reads before the epoch.
  std::function<bool()> before_epoch;
};
std::shared_ptr<const PipelineClock> system_pipeline_clock();

class VideoActivityLease {
 public:
  VideoActivityLease(bool enabled, std::uint64_t lease_ms,
                     std::shared_ptr<const PipelineClock> clock = system_pipeline_clock());
  void touch();
  bool is_video_active() const;
  bool update_controller_state(bool visible, bool video);

  std::uint64_t lease_ms() const { return lease_ms_; }
  std::uint64_t deadline_ms() const { return deadline_ms_.load(); }
  bool active() const { return active_.load(); }
  bool enabled() const { return enabled_; }

 private:
  std::uint64_t lease_ms_;
  std::atomic<std::uint64_t> deadline_ms_;
  std::atomic<bool> active_;
  bool enabled_;
  std::shared_ptr<const PipelineClock> clock_;
};

struct AbrController {
  std::optional<std::uint32_t> bandwidth_cap_bps;
  double bitrate_factor = 1.0;
  double fps_factor = 1.0;
  void reset() { *this = AbrController{}; }
  // One feedback step (loss clamped to 0..1, a missing RTT counting as 0).
  void report(std::optional<std::uint32_t> rtt_ms, std::optional<std::uint32_t> estimate_bps,
              double loss);
};

// One encoded picture handed to the peer session.
struct EncodedVideoFrame {
  std::chrono::nanoseconds duration{0};
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_keyframe = false;
  // The codec of the bytes.
  Codec codec = Codec::kH264;
};

class CachedH264Encoder;

// What one tick of the encoder holder gives back.
struct EncoderOutput {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  bool keyframe = false;
};

class H264CapturePipeline {
 public:
  H264CapturePipeline(VideoQualitySettings quality, std::shared_ptr<VideoActivityLease> lease,
                      std::shared_ptr<const PipelineClock> clock = system_pipeline_clock(),
                      std::shared_ptr<const mac_capture::CaptureSources> sources =
                          mac_capture::default_capture_sources());

  void set_target(DiscoveredTarget target);
  void clear_target();
  std::optional<DiscoveredTarget> current_target() const;
  void request_keyframe();
  void force_keyframe_immediate();
  void set_negotiated_codec(Codec codec);
  void report_network_feedback(std::optional<std::uint32_t> rtt_ms,
                               std::optional<std::uint32_t> estimate_bps, double loss);
  VideoQualitySettings effective_quality() const;
  std::chrono::milliseconds effective_keyframe_cooldown() const;
  void update_quality(const std::function<void(VideoQualitySettings&)>& mutator);
  // One capture tick: an error, nothing this tick, or one frame.
  base::Result<std::optional<EncodedVideoFrame>> capture_and_encode_once(CachedH264Encoder& holder);

  // The per-tick keyframe decision (consumes the flags) and the after-encode rule.
  bool take_keyframe_decision();
  void after_encode(bool forced, bool produced_bytes, bool encoder_keyframe);

  const VideoActivityLease& lease() const { return *lease_; }
  std::shared_ptr<VideoActivityLease> lease_handle() const { return lease_; }
  Codec negotiated_codec() const { return negotiated_codec_.load(); }
  bool keyframe_now() const { return keyframe_now_.load(); }
  bool keyframe_deferred() const { return keyframe_deferred_.load(); }
  std::optional<std::chrono::steady_clock::time_point> last_keyframe() const;
  AbrController abr() const;
  VideoQualitySettings quality() const;
  const std::shared_ptr<const mac_capture::CaptureSources>& capture_sources() const {
    return sources_;
  }

 private:
  mutable std::mutex target_mutex_;
  std::optional<DiscoveredTarget> target_;
  mutable std::mutex quality_mutex_;
  VideoQualitySettings quality_;
  mutable std::mutex abr_mutex_;
  AbrController abr_;
  std::atomic<bool> keyframe_now_{true};
  std::atomic<bool> keyframe_deferred_{false};
  mutable std::mutex last_keyframe_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_;
  std::shared_ptr<VideoActivityLease> lease_;
  std::atomic<Codec> negotiated_codec_{Codec::kH264};
  std::shared_ptr<const PipelineClock> clock_;
  std::shared_ptr<const mac_capture::CaptureSources> sources_;
};

// Bit rate for an encode size: the settings' rate scaled by area against 1080p (0.5 .. 1.0).
std::uint32_t bitrate_for_size(const VideoQualitySettings& q, std::uint32_t width,
                               std::uint32_t height);
// 1 / fps to the nearest nanosecond.
std::chrono::nanoseconds frame_duration_for(std::uint32_t fps);

// The capture thread's encoder holder: capture engine, active encoder and planar buffers.
class CachedH264Encoder {
 public:
  explicit CachedH264Encoder(std::shared_ptr<const mac_capture::CaptureSources> sources =
                                 mac_capture::default_capture_sources());
  ~CachedH264Encoder();
  CachedH264Encoder(const CachedH264Encoder&) = delete;
  CachedH264Encoder& operator=(const CachedH264Encoder&) = delete;

  base::Result<EncoderOutput> capture_and_encode_target(const DiscoveredTarget& target,
                                                        const VideoQualitySettings& q, bool forced);

  // Drops the encoder when the codec changes (tick step 4).
  void serve_codec(Codec codec);
  Codec codec() const { return codec_; }
  // The encoder doing the work now, if any.
  const VideoEncoder* encoder() const { return encoder_ ? &encoder_->current() : nullptr; }
  template <typename Encoder>
  const Encoder* encoder_as() const {
    return dynamic_cast<const Encoder*>(encoder());
  }
  std::uint64_t frame_count() const { return frame_count_; }
  std::uint32_t encoder_bitrate_bps() const { return encoder_bitrate_bps_; }
  std::uint32_t encoder_fps() const { return encoder_fps_; }
  // Encoders created so far (tests follow rebuilds with it).
  std::uint64_t encoders_created() const { return encoders_created_; }
  // Encoders made beside a capture and then taken into use, and those thrown away because the
  // capture came out at another size.
  std::uint64_t encoders_prepared() const { return encoders_prepared_; }
  std::uint64_t encoders_discarded() const { return encoders_discarded_; }
  // Prepared encoders that encoded a blank picture while the capture ran.
  std::uint64_t encoders_warmed() const { return encoders_warmed_; }
  // An encoder is being made beside the capture and is ready (made, and warmed when it was).
  bool prepared_encoder_ready() const;

 private:
  class Picture;
  struct Prepared;
  // Without an encoder, starts making one on a helper thread for the size the capture is
  // expected to come out at, so that the encoder's creation runs side by side with the capture
  // (not while the last capture failed: a target without pictures holds no encoder); made
  // before the capture ends, it is warmed up with a blank picture.
  void prepare_encoder(const DiscoveredTarget& target, const VideoQualitySettings& q);
  // The prepared encoder, retuned to these rates, when it was made for this codec and size;
  // else none (and it is freed).
  std::unique_ptr<VideoEncoder> take_prepared(std::uint32_t ew, std::uint32_t eh, std::uint32_t fps,
                                              std::uint32_t bitrate);
  base::Result<bool> ensure_backend(std::uint32_t ew, std::uint32_t eh, std::uint32_t bps,
                                    std::uint32_t fps, std::uint32_t bitrate);
  std::uint64_t timestamp_ms();
  void convert(const mac_capture::FrameView& frame, std::uint32_t ew, std::uint32_t eh,
               PixelLayout layout);

  std::unique_ptr<VideoEncoder> encoder_;
  Bytes i420_;
  Bytes nv12_;
  Bytes row_scratch_;
  mac_capture::MacCaptureEngine capture_;
  std::chrono::steady_clock::time_point started_at_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t converted_generation_ = 0;
  std::uint32_t converted_width_ = 0, converted_height_ = 0;
  PixelLayout converted_layout_ = PixelLayout::kI420;
  std::uint32_t encoder_width_ = 0, encoder_height_ = 0;
  std::uint32_t encoder_bitrate_bps_ = 0;
  std::uint32_t encoder_fps_ = 0;
  Codec codec_ = Codec::kH264;
  std::uint64_t encoders_created_ = 0;
  std::uint64_t encoders_prepared_ = 0;
  std::uint64_t encoders_discarded_ = 0;
  std::uint64_t encoders_warmed_ = 0;
  bool last_capture_failed_ = false;
  // Until the warmed encoder's first frame has given bytes.
  bool keyframe_after_warm_up_ = false;
  // Declared last: dropped (its thread joined) before the buffers and the engine.
  std::unique_ptr<Prepared> prepared_;
};

// The receiving end of a running capture thread, and the thread's owner. Frames come through a
// one-slot queue whose send waits for room, so none is dropped. stop() asks the thread to stop and
// closes the queue, so a send in progress fails and a pause ends; dropping the receiver stops the
// thread and waits for it to end.
class CaptureReceiver {
 public:
  CaptureReceiver(base::Receiver<EncodedVideoFrame> frames, std::stop_source stop,
                  base::OwnedThread thread = {});
  CaptureReceiver(CaptureReceiver&&) = default;
  CaptureReceiver& operator=(CaptureReceiver&& other);
  ~CaptureReceiver();
  // None once the thread has ended or stop() was called.
  std::optional<EncodedVideoFrame> recv();
  // Callable from another thread while recv() waits: recv() returns none at once and the thread
  // ends at its next check. Without a target no frame ever comes, so only this ends a waiting
  // recv().
  void stop();
  // Stops the thread and waits until it has ended (at most one capture tick). Not from the
  // capture thread; safe from several threads.
  void stop_and_join();

 private:
  base::Receiver<EncodedVideoFrame> frames_;
  std::stop_source stop_;
  std::unique_ptr<std::mutex> join_mutex_ = std::make_unique<std::mutex>();
  base::OwnedThread thread_;
};
// Timing of the capture thread's pauses.
struct CaptureLoopTimings {
  std::chrono::milliseconds error_pause{120};
  std::chrono::milliseconds retry_pause{12};
  std::chrono::milliseconds idle_pause{60};
};

// Spawns the thread "vo_quenby-capture" for the pipeline, owned by the receiver returned. A
// failed spawn gives a receiver whose first recv() is none.
CaptureReceiver start_capture_thread(std::shared_ptr<H264CapturePipeline> pipeline,
                                     CaptureLoopTimings timings = {});

// The capture loop: receives each frame and runs the sink on it before receiving again; returns
// once the capture thread has ended. Run it where blocking is allowed.
void run_capture_loop(std::shared_ptr<H264CapturePipeline> pipeline,
                      const std::function<void(EncodedVideoFrame)>& sink);

}  // namespace quenby_media
