#include <gtest/gtest.h>

#include "quenby_media/lib.hpp"

namespace quenby_media {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1)};
  std::uint64_t wall = 1'700'000'000'000;
  bool before_epoch = false;
  std::shared_ptr<const PipelineClock> handle() {
    auto c = std::make_shared<PipelineClock>();
    c->monotonic = [this] { return mono; };
    c->wall_ms = [this] { return before_epoch ? std::uint64_t{0} : wall; };
    c->before_epoch = [this] { return before_epoch; };
    return c;
  }
};

struct PipelineTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<VideoActivityLease> lease =
      std::make_shared<VideoActivityLease>(true, 30000, clock.handle());
  H264CapturePipeline pipeline{VideoQualitySettings{}, lease, clock.handle()};
};

TEST_F(PipelineTest, FirstFrameIsForcedThenCooldownDefersRequests) {
  EXPECT_TRUE(pipeline.take_keyframe_decision());  // the first frame ever
  pipeline.after_encode(true, true, false);
  EXPECT_FALSE(pipeline.take_keyframe_decision());
  clock.mono += 100ms;
  pipeline.request_keyframe();
  EXPECT_TRUE(pipeline.keyframe_deferred());
  EXPECT_FALSE(pipeline.keyframe_now());
  clock.mono += 150ms;  // T + 250: still inside 300 ms
  EXPECT_FALSE(pipeline.take_keyframe_decision());
  clock.mono += 50ms;  // T + 300
  EXPECT_TRUE(pipeline.take_keyframe_decision());
  EXPECT_FALSE(pipeline.keyframe_deferred());
  clock.mono += 400ms;
  pipeline.request_keyframe();
  EXPECT_TRUE(pipeline.keyframe_now());
  pipeline.request_keyframe();  // pending: nothing changes
  EXPECT_FALSE(pipeline.keyframe_deferred());
}

TEST_F(PipelineTest, EmptyForcedEncodeIsForcedAgainAndEncoderKeyframeEndsAWait) {
  ASSERT_TRUE(pipeline.take_keyframe_decision());
  pipeline.after_encode(true, false, false);
  EXPECT_TRUE(pipeline.keyframe_now());
  ASSERT_TRUE(pipeline.take_keyframe_decision());
  pipeline.after_encode(true, true, true);
  clock.mono += 50ms;
  pipeline.request_keyframe();
  ASSERT_TRUE(pipeline.keyframe_deferred());
  clock.mono += 10ms;
  pipeline.after_encode(false, true, true);  // the encoder chose a keyframe itself
  EXPECT_FALSE(pipeline.keyframe_deferred());
  EXPECT_EQ(pipeline.last_keyframe(), clock.mono);
}

TEST_F(PipelineTest, RateControlSteps) {
  EXPECT_EQ(pipeline.effective_quality().max_bitrate, 6000.0);
  EXPECT_EQ(pipeline.effective_keyframe_cooldown(), 300ms);
  pipeline.report_network_feedback(300, std::nullopt, 0.0);  // severe
  auto q = pipeline.effective_quality();
  EXPECT_EQ(q.max_bitrate, 4500.0);
  EXPECT_EQ(q.max_framerate, 24u);
  EXPECT_EQ(pipeline.effective_keyframe_cooldown(), 900ms);
  for (int i = 0; i < 6; ++i) pipeline.report_network_feedback(std::nullopt, std::nullopt, 0.5);
  EXPECT_DOUBLE_EQ(pipeline.abr().bitrate_factor, 0.15);
  EXPECT_DOUBLE_EQ(pipeline.abr().fps_factor, 0.25);
  q = pipeline.effective_quality();
  EXPECT_EQ(q.max_bitrate, 900.0);
  EXPECT_EQ(q.max_framerate, 15u);
  pipeline.report_network_feedback(200, std::nullopt, 0.0);  // moderate lifts to its floors
  EXPECT_DOUBLE_EQ(pipeline.abr().bitrate_factor, 0.25);
  EXPECT_DOUBLE_EQ(pipeline.abr().fps_factor, 0.5);
  pipeline.report_network_feedback(120, 5'000'000, 0.015);  // neither: factors stay, cap is set
  EXPECT_DOUBLE_EQ(pipeline.abr().bitrate_factor, 0.25);
  EXPECT_EQ(pipeline.abr().bandwidth_cap_bps, 5'000'000u);
  pipeline.update_quality([](VideoQualitySettings& s) { s.max_bitrate = 6000.0; });  // unchanged
  EXPECT_DOUBLE_EQ(pipeline.abr().bitrate_factor, 0.25);
  pipeline.update_quality([](VideoQualitySettings& s) { s.max_framerate = 60; });
  EXPECT_DOUBLE_EQ(pipeline.abr().bitrate_factor, 1.0);
  EXPECT_EQ(pipeline.effective_keyframe_cooldown(), 300ms);
}

TEST_F(PipelineTest, BandwidthCapGrowsAndIsRemovedPastTheCeiling) {
  pipeline.report_network_feedback(std::nullopt, 150000, 0.0);
  EXPECT_FALSE(pipeline.abr().bandwidth_cap_bps);
  pipeline.report_network_feedback(std::nullopt, 1'000'000, 0.0);
  EXPECT_EQ(pipeline.effective_quality().max_bitrate, 1000.0);
  pipeline.report_network_feedback(std::nullopt, std::nullopt, 0.0);
  EXPECT_EQ(pipeline.abr().bandwidth_cap_bps, 1'250'000u);
  AbrController abr;
  abr.bandwidth_cap_bps = 23'000'000;
  abr.report(std::nullopt, std::nullopt, 0.0);
  EXPECT_FALSE(abr.bandwidth_cap_bps);
}

TEST(PipelineFrameRate, FloorIsTheSmallerOfFifteenAndTheConfiguredRate) {
  struct Case {
    std::uint32_t fps;
    std::uint32_t floor;
  } cases[] = {{10, 10}, {60, 15}, {0, 1}};
  for (const Case& c : cases) {
    VideoQualitySettings s;
    s.max_framerate = c.fps;
    H264CapturePipeline p(s, std::make_shared<VideoActivityLease>(false, 1000));
    for (int i = 0; i < 10; ++i) p.report_network_feedback(1000, std::nullopt, 1.0);
    EXPECT_EQ(p.effective_quality().max_framerate, c.floor) << c.fps;
  }
}

TEST_F(PipelineTest, QualityTargetAndCodecChanges) {
  ASSERT_TRUE(pipeline.take_keyframe_decision());
  pipeline.set_negotiated_codec(Codec::kH264);
  EXPECT_FALSE(pipeline.keyframe_now());
  pipeline.set_negotiated_codec(Codec::kVp9);
  EXPECT_TRUE(pipeline.keyframe_now());
  ASSERT_TRUE(pipeline.take_keyframe_decision());
  pipeline.update_quality([](VideoQualitySettings& s) { s.resolution_ratio = 0.5; });
  EXPECT_TRUE(pipeline.keyframe_now());
  ASSERT_TRUE(pipeline.take_keyframe_decision());
  lease->update_controller_state(false, false);
  pipeline.clear_target();
  EXPECT_FALSE(pipeline.keyframe_now());
  EXPECT_FALSE(lease->is_video_active());
  quenby_platform::DiscoveredTarget t;
  t.native_id = 7;
  pipeline.set_target(t);
  EXPECT_TRUE(pipeline.keyframe_now());
  EXPECT_TRUE(lease->is_video_active());
  EXPECT_EQ(pipeline.current_target()->native_id, 7u);
}

TEST(ActivityLease, DeadlineWithdrawalDisabledAndClockBeforeEpoch) {
  FakeClock clock;
  VideoActivityLease lease(true, 30000, clock.handle());
  EXPECT_TRUE(lease.is_video_active());
  clock.wall += 30000;
  EXPECT_TRUE(lease.is_video_active());  // now == deadline
  clock.wall += 1;
  EXPECT_FALSE(lease.is_video_active());
  lease.touch();
  EXPECT_TRUE(lease.is_video_active());
  EXPECT_FALSE(lease.update_controller_state(true, false));
  EXPECT_FALSE(lease.is_video_active());
  EXPECT_EQ(lease.deadline_ms(), 0u);
  EXPECT_TRUE(lease.update_controller_state(true, true));
  EXPECT_EQ(lease.deadline_ms(), clock.wall + 30000);
  clock.wall += 100000;
  clock.before_epoch = true;
  EXPECT_TRUE(lease.is_video_active());
  VideoActivityLease off(false, 10, clock.handle());
  off.update_controller_state(false, false);
  EXPECT_TRUE(off.is_video_active());
}

TEST(EncoderSizing, BitrateFromSizeAndDuration) {
  const VideoQualitySettings balanced;
  EXPECT_EQ(bitrate_for_size(balanced, 1920, 1080), 6'000'000u);
  EXPECT_EQ(bitrate_for_size(balanced, 2560, 1440), 6'000'000u);
  EXPECT_EQ(bitrate_for_size(balanced, 1280, 720), 3'000'000u);
  VideoQualitySettings low;
  low.max_bitrate = 500;
  EXPECT_EQ(bitrate_for_size(low, 640, 360), 300'000u);
  EXPECT_EQ(frame_duration_for(30), std::chrono::nanoseconds(33'333'333));
  EXPECT_EQ(frame_duration_for(0), std::chrono::seconds(1));
}

TEST(Av1KeyframeScan, Table) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool want;
  } cases[] = {
      {{}, false},
      {{0x0A, 0x00}, true},
      {{0x12, 0x00, 0x32, 0x01, 0x10}, true},
      {{0x32, 0x01, 0x30}, false},
      {{0x32, 0x05, 0x10}, true},
      {{0x12, 0x05, 0x00}, false},
      {{0x92, 0x00}, false},
      {{0x1A, 0x80}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_av1_keyframe_bitstream(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace quenby_media

namespace quenby_media {
namespace {

TEST(CaptureLoopTimings, DefaultsAreTheDocumentedPauses) {
  const CaptureLoopTimings t;
  EXPECT_EQ(t.error_pause, std::chrono::milliseconds(120));
  EXPECT_EQ(t.retry_pause, std::chrono::milliseconds(12));
  EXPECT_EQ(t.idle_pause, std::chrono::milliseconds(60));
}

}  // namespace
}  // namespace quenby_media
