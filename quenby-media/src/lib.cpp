// Pipeline state: target, quality, rate control, keyframe pacing and the activity lease.
#include "quenby_media/lib.hpp"

#include <algorithm>
#include <cmath>

#include "quenby_media/encoded.hpp"

namespace quenby_media {

std::shared_ptr<const PipelineClock> system_pipeline_clock() {
  static const auto clock = [] {
    auto c = std::make_shared<PipelineClock>();
    c->monotonic = [] { return std::chrono::steady_clock::now(); };
    c->wall_ms = [] {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      if (since.count() < 0) return std::uint64_t{0};
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    };
    c->before_epoch = [] {
      return std::chrono::system_clock::now().time_since_epoch().count() < 0;
    };
    return std::shared_ptr<const PipelineClock>(std::move(c));
  }();
  return clock;
}

// ---- lease

VideoActivityLease::VideoActivityLease(bool enabled, std::uint64_t lease_ms,
                                       std::shared_ptr<const PipelineClock> clock)
    : lease_ms_(lease_ms),
      deadline_ms_(0),
      active_(true),
      enabled_(enabled),
      clock_(std::move(clock)) {
  deadline_ms_.store(clock_->wall_ms() + lease_ms_);
}

void VideoActivityLease::touch() {
  active_.exchange(true);
  deadline_ms_.exchange(clock_->wall_ms() + lease_ms_);
}

bool VideoActivityLease::is_video_active() const {
  if (!enabled_) return true;
  if (!active_.load()) return false;
  if (clock_->before_epoch()) return true;
  return clock_->wall_ms() <= deadline_ms_.load();
}

bool VideoActivityLease::update_controller_state(bool visible, bool video) {
  if (visible && video) {
    active_.exchange(true);
    deadline_ms_.exchange(clock_->wall_ms() + lease_ms_);
    return true;
  }
  active_.exchange(false);
  deadline_ms_.exchange(0);
  return false;
}

// ---- rate control

void AbrController::report(std::optional<std::uint32_t> rtt_ms,
                           std::optional<std::uint32_t> estimate_bps, double loss) {
  loss = std::isnan(loss) ? 0.0 : std::clamp(loss, 0.0, 1.0);
  const std::uint32_t rtt = rtt_ms.value_or(0);
  const bool good = loss <= 0.01 && rtt < 100;
  if (estimate_bps) {
    if (*estimate_bps >= 200000) bandwidth_cap_bps = *estimate_bps;
  } else if (good && bandwidth_cap_bps) {
    const std::uint64_t grown =
        round_clamp_u64(static_cast<double>(*bandwidth_cap_bps) * 1.1 + 150000.0, 0, UINT64_MAX);
    if (grown < 25000000) {
      bandwidth_cap_bps = static_cast<std::uint32_t>(grown);
    } else {
      bandwidth_cap_bps.reset();
    }
  }
  if (loss > 0.08 || rtt > 260) {
    bitrate_factor = std::max(bitrate_factor * 0.75, 0.15);
    fps_factor = std::max(fps_factor * 0.8, 0.25);
  } else if (loss > 0.02 || rtt > 150) {
    bitrate_factor = std::max(bitrate_factor * 0.9, 0.25);
    fps_factor = std::max(fps_factor * 0.9, 0.5);
  } else if (good) {
    bitrate_factor = std::min(bitrate_factor + 0.05, 1.0);
    fps_factor = std::min(fps_factor + 0.1, 1.0);
  }
}

// ---- pipeline

H264CapturePipeline::H264CapturePipeline(VideoQualitySettings quality,
                                         std::shared_ptr<VideoActivityLease> lease,
                                         std::shared_ptr<const PipelineClock> clock,
                                         std::shared_ptr<const mac_capture::CaptureSources> sources)
    : quality_(std::move(quality)),
      lease_(std::move(lease)),
      clock_(std::move(clock)),
      sources_(std::move(sources)) {}

void H264CapturePipeline::set_target(DiscoveredTarget target) {
  {
    std::lock_guard lock(target_mutex_);
    target_ = std::move(target);
  }
  force_keyframe_immediate();
  lease_->touch();
}

void H264CapturePipeline::clear_target() {
  std::lock_guard lock(target_mutex_);
  target_.reset();
}

std::optional<DiscoveredTarget> H264CapturePipeline::current_target() const {
  std::lock_guard lock(target_mutex_);
  return target_;
}

std::chrono::milliseconds H264CapturePipeline::effective_keyframe_cooldown() const {
  std::lock_guard lock(abr_mutex_);
  return std::chrono::milliseconds(abr_.bitrate_factor < 0.85 ? 900 : 300);
}

void H264CapturePipeline::request_keyframe() {
  if (keyframe_now_.load()) return;
  const auto cooldown = effective_keyframe_cooldown();
  const auto now = clock_->monotonic();
  {
    std::lock_guard lock(last_keyframe_mutex_);
    if (last_keyframe_) {
      const auto elapsed =
          std::max(now - *last_keyframe_, std::chrono::steady_clock::duration::zero());
      if (elapsed < cooldown) {
        keyframe_deferred_.exchange(true);
        return;
      }
    }
    last_keyframe_ = now;
  }
  keyframe_deferred_.exchange(false);
  keyframe_now_.exchange(true);
}

void H264CapturePipeline::force_keyframe_immediate() {
  {
    std::lock_guard lock(last_keyframe_mutex_);
    last_keyframe_ = clock_->monotonic();
  }
  keyframe_deferred_.exchange(false);
  keyframe_now_.exchange(true);
}

void H264CapturePipeline::set_negotiated_codec(Codec codec) {
  if (negotiated_codec_.exchange(codec) != codec) force_keyframe_immediate();
}

void H264CapturePipeline::report_network_feedback(std::optional<std::uint32_t> rtt_ms,
                                                  std::optional<std::uint32_t> estimate_bps,
                                                  double loss) {
  std::lock_guard lock(abr_mutex_);
  abr_.report(rtt_ms, estimate_bps, loss);
}

VideoQualitySettings H264CapturePipeline::effective_quality() const {
  VideoQualitySettings q;
  {
    std::lock_guard lock(quality_mutex_);
    q = quality_;
  }
  std::lock_guard lock(abr_mutex_);
  const std::uint32_t bps = q.bitrate_bps();
  std::uint64_t x = round_clamp_u64(abr_.bitrate_factor * bps, 300000, 25000000);
  if (abr_.bandwidth_cap_bps) {
    x = std::min<std::uint64_t>(x, std::max<std::uint64_t>(*abr_.bandwidth_cap_bps, 300000));
    x = std::min<std::uint64_t>(x, bps);
  }
  q.max_bitrate = std::max(static_cast<double>(x) / 1000.0, 300.0);
  const std::uint32_t fps = q.clamped_fps();
  const std::uint32_t floor = std::min<std::uint32_t>(fps, 15);
  const std::uint64_t m = round_clamp_u64(fps * abr_.fps_factor, 0, 4294967295u);
  q.max_framerate = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(m, floor, fps));
  return q;
}

namespace {
bool differs(const VideoQualitySettings& a, const VideoQualitySettings& b) {
  // NaN never equals itself, so it counts as a difference.
  return !(a.max_bitrate == b.max_bitrate) || a.max_framerate != b.max_framerate ||
         !(a.resolution_ratio == b.resolution_ratio) ||
         a.video_content_hint != b.video_content_hint ||
         a.audio_content_hint != b.audio_content_hint;
}
}  // namespace

void H264CapturePipeline::update_quality(
    const std::function<void(VideoQualitySettings&)>& mutator) {
  std::lock_guard lock(quality_mutex_);
  const VideoQualitySettings old = quality_;
  mutator(quality_);
  if (std::abs(quality_.resolution_ratio - old.resolution_ratio) > 2.220446049250313e-16) {
    force_keyframe_immediate();
  }
  if (differs(quality_, old)) {
    std::lock_guard abr_lock(abr_mutex_);
    abr_.reset();
  }
}

bool H264CapturePipeline::take_keyframe_decision() {
  if (keyframe_now_.exchange(false)) {
    keyframe_deferred_.exchange(false);
    std::lock_guard lock(last_keyframe_mutex_);
    last_keyframe_ = clock_->monotonic();
    return true;
  }
  if (keyframe_deferred_.load()) {
    const auto cooldown = effective_keyframe_cooldown();
    const auto now = clock_->monotonic();
    bool fired = false;
    {
      std::lock_guard lock(last_keyframe_mutex_);
      if (!last_keyframe_ || now - *last_keyframe_ >= cooldown) {
        last_keyframe_ = now;
        fired = true;
      }
    }
    if (fired) {
      keyframe_deferred_.exchange(false);
      return true;
    }
  }
  return false;
}

void H264CapturePipeline::after_encode(bool forced, bool produced_bytes, bool encoder_keyframe) {
  if (!produced_bytes) {
    if (forced) keyframe_now_.exchange(true);
    return;
  }
  if (encoder_keyframe && !forced) {
    keyframe_deferred_.exchange(false);
    std::lock_guard lock(last_keyframe_mutex_);
    last_keyframe_ = clock_->monotonic();
  }
}

std::optional<std::chrono::steady_clock::time_point> H264CapturePipeline::last_keyframe() const {
  std::lock_guard lock(last_keyframe_mutex_);
  return last_keyframe_;
}

AbrController H264CapturePipeline::abr() const {
  std::lock_guard lock(abr_mutex_);
  return abr_;
}

VideoQualitySettings H264CapturePipeline::quality() const {
  std::lock_guard lock(quality_mutex_);
  return quality_;
}

}  // namespace quenby_media
