#include <gtest/gtest.h>
#include <sys/resource.h>
#include <vpx/vpx_encoder.h>

#include <cstdlib>

#include "base/memory.hpp"
#include "quenby_media/lib.hpp"
#include "support.hpp"

namespace quenby_media {
namespace {

using testing::Frames;

Bytes i420_of(std::uint32_t w, std::uint32_t h, int step) {
  const auto px = testing::screen_like_bgra(w, h, step);
  Bytes out, scratch;
  bgra_to_i420_with_scratch(px, w, h, w, h, out, scratch);
  return out;
}

Bytes nv12_of(std::uint32_t w, std::uint32_t h, int step) {
  const auto px = testing::screen_like_bgra(w, h, step);
  Bytes out, chroma, scratch;
  bgra_to_nv12_with_scratch(px, w, h, w, h, out, chroma, scratch);
  return out;
}

TEST(OpenH264, ParameterTable) {
  auto p = TunedOpenH264Encoder::plan(640, 360, 30, 0, 8);
  EXPECT_EQ(p.threads, 4);
  EXPECT_TRUE(p.fixed_slices);
  EXPECT_EQ(p.slice_num, 4);
  EXPECT_EQ(p.bitrate, 300000u);
  EXPECT_EQ(p.max_bitrate, 400000u);
  p = TunedOpenH264Encoder::plan(638, 360, 0, 30'000'000, 8);
  EXPECT_EQ(p.threads, 1);
  EXPECT_FALSE(p.fixed_slices);
  EXPECT_EQ(p.fps, 1u);
  EXPECT_EQ(p.bitrate, 25'000'000u);
  EXPECT_EQ(p.max_bitrate, 32'500'000u);
  EXPECT_EQ(TunedOpenH264Encoder::plan(1920, 1080, 200, 1, 0).threads, 2);  // parallelism unknown
  EXPECT_EQ(TunedOpenH264Encoder::plan(1920, 1080, 200, 1, 3).threads, 3);
  EXPECT_EQ(TunedOpenH264Encoder::plan(3, 3, 200, 1, 3).width, 2u);
}

TEST(OpenH264, EncodesDecodableAnnexBWithForcedKeyframesAndRateChanges) {
  auto enc = TunedOpenH264Encoder::create(640, 360, 30, 1'000'000);
  ASSERT_TRUE(enc) << enc.error().text();
  Frames frames;
  for (int i = 0; i < 12; ++i) {
    const bool force = i == 0 || i == 7;
    auto out = enc->encode_i420(i420_of(640, 360, i), i == 0 ? 0 : 33u * i, force);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_FALSE(out->bytes.empty());
    const auto types = testing::h264_nal_types(out->bytes);
    if (force) {
      EXPECT_TRUE(out->keyframe) << i;
      // SPS, PPS and an IDR slice on keyframes.
      EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
      EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
    } else {
      EXPECT_FALSE(out->keyframe) << i;
    }
    frames.push_back(out->bytes);
    if (i == 3) enc->update_rate_control(60, 40'000'000);
  }
  EXPECT_EQ(enc->bitrate(), 40'000'000u);
  EXPECT_EQ(enc->max_bitrate(), 50'000'000u);
  EXPECT_EQ(enc->fps(), 60u);
  const auto decoded = testing::decode_h264(frames);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 12);
  EXPECT_EQ(decoded.width, 640);
  EXPECT_EQ(decoded.height, 360);
  Bytes small(640 * 360 * 3 / 2 - 1);
  auto err = enc->encode_i420(small, 1, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "I420 buffer too small for 640x360");
}

TEST(Vp9, ParameterTable) {
  EXPECT_EQ(vp9_encoder::quantiser_ceiling(4000, 1920, 1080), 42u);
  EXPECT_EQ(vp9_encoder::quantiser_ceiling(4000, 2560, 1440), 48u);
  EXPECT_EQ(vp9_encoder::quantiser_ceiling(300, 640, 360), 52u);
  EXPECT_EQ(vp9_encoder::quantiser_ceiling(1000, 640, 360), 50u);
  EXPECT_EQ(vp9_encoder::plan_for(1920, 1080, 8).speed, 7);
  EXPECT_EQ(vp9_encoder::plan_for(2560, 1440, 8).speed, 8);
  const auto p = vp9_encoder::plan_for(640, 360, 8);
  EXPECT_EQ(p.threads, 4u);
  EXPECT_EQ(p.tile_columns_log2, 2);
  EXPECT_EQ(vp9_encoder::plan_for(640, 360, 2).tile_columns_log2, 1);
  EXPECT_EQ(vp9_encoder::plan_for(638, 360, 8).threads, 1u);
  EXPECT_EQ(vp9_encoder::frame_duration(30), 3000);
  EXPECT_EQ(vp9_encoder::frame_duration(120), 750);
  EXPECT_EQ(vp9_encoder::frame_duration(0), 90000);
}

TEST(Vp9, EncodesDecodableFramesRepeatsAndRateControl) {
  auto enc = TunedVp9Encoder::create(1920, 1080, 30, 4'000'000);
  ASSERT_TRUE(enc) << enc.error().text();
  EXPECT_EQ(enc->target_kbps(), 4000u);
  EXPECT_EQ(enc->max_quantizer(), 42u);
  // The library takes the ABI of its own header (25 for Debian's 1.12), which the old fixed list
  // lacks.
  EXPECT_EQ(enc->abi_version(), VPX_ENCODER_ABI_VERSION);
  Frames frames;
  auto first = enc->encode_i420(i420_of(1920, 1080, 0), 0, true);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->keyframe);
  frames.push_back(first->bytes);
  EXPECT_EQ(enc->encode_static_repeat().bytes, std::vector<std::uint8_t>{0x88});
  EXPECT_EQ(enc->next_pts(), 3000);
  for (int i = 1; i < 6; ++i) {
    auto out = enc->encode_i420(i420_of(1920, 1080, i), 0, false);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_FALSE(out->keyframe);
    frames.push_back(out->bytes);
  }
  // The one-byte repeat shows the last picture again: the decoder yields one more frame.
  frames.push_back(enc->encode_static_repeat().bytes);
  auto forced = enc->encode_i420(i420_of(1920, 1080, 9), 0, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->keyframe);
  frames.push_back(forced->bytes);
  const auto decoded = testing::decode_vp9(frames);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 8);
  EXPECT_EQ(decoded.width, 1920);
  EXPECT_EQ(decoded.height, 1080);
  // 49 kbit/s away changes nothing; 50 is applied.
  enc->update_rate_control(30, 4'049'000);
  EXPECT_EQ(enc->config_updates(), 0u);
  enc->update_rate_control(30, 4'050'000);
  EXPECT_EQ(enc->config_updates(), 1u);
  EXPECT_EQ(enc->target_kbps(), 4050u);
  enc->update_rate_control(0, 4'050'000);
  const auto before = enc->next_pts();
  ASSERT_TRUE(enc->encode_i420(i420_of(1920, 1080, 10), 0, false));
  EXPECT_EQ(enc->next_pts() - before, 90000);
}

// libvpx sizes its token buffer for the worst picture (about 100 MB at 1080p). Its own calloc
// wrote all of it at creation, a page fault for each 4 KiB: most of a viewer's wait for the first
// frame. Its allocations now come to ours, which leaves fresh pages untouched until used.
TEST(Vp9, CreationLeavesUnusedMemoryUntouched) {
  const auto faults = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt;
  };
  const long before = faults();
  auto enc = TunedVp9Encoder::create(1920, 1080, 30, 4'000'000);
  const long touched_kib = (faults() - before) * 4;
  ASSERT_TRUE(enc) << enc.error().text();
  EXPECT_LT(touched_kib, 48 * 1024);
}

// What an encoder allocates as it is made and codes its first pictures comes from an arena of its
// own, which goes back to the system with the encoder: from the heap, some 70 MB at 1080p stayed
// with the process after each session's encoder.
TEST(Vp9, AnEncoderGivesItsArenaBackWithItself) {
  const std::size_t before = base::PageArena::mapped();
  {
    auto enc = TunedVp9Encoder::create(1280, 720, 30, 2'000'000);
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(base::PageArena::mapped(), before + 1);
    Frames frames;
    for (int i = 0; i < 4; ++i) {
      auto out = enc->encode_i420(i420_of(1280, 720, i), 0, i == 0);
      ASSERT_TRUE(out) << out.error().text();
      frames.push_back(out->bytes);
    }
    // Closed after the first pictures, mapped while the encoder holds blocks from it.
    EXPECT_EQ(base::PageArena::mapped(), before + 1);
    // Replaced by another encoder: the old one's arena goes with it, the new one's stays.
    auto other = TunedVp9Encoder::create(640, 360, 30, 1'000'000);
    ASSERT_TRUE(other);
    EXPECT_EQ(base::PageArena::mapped(), before + 2);
    TunedVp9Encoder moved = std::move(*enc);
    moved = std::move(*other);
    EXPECT_EQ(base::PageArena::mapped(), before + 1);
    ASSERT_TRUE(moved.encode_i420(i420_of(640, 360, 0), 0, true));
    const auto decoded = testing::decode_vp9(frames);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.frames, 4);
  }
  EXPECT_EQ(base::PageArena::mapped(), before);
}

TEST(Vp9, ReferenceSlotFollowsRefreshFlags) {
  auto enc = TunedVp9Encoder::create(640, 360, 30, 1'000'000);
  ASSERT_TRUE(enc);
  enc->track_reference(std::vector<std::uint8_t>{0x87, 0x04}, false);
  EXPECT_EQ(enc->encode_static_repeat().bytes, std::vector<std::uint8_t>{0x8A});
  enc->track_reference(std::vector<std::uint8_t>{0x87, 0x00}, false);
  EXPECT_EQ(enc->reference_slot(), 2);
  enc->track_reference(std::vector<std::uint8_t>{0x82, 0x01}, true);
  EXPECT_EQ(enc->reference_slot(), 0);
}

TEST(VideoToolbox, ClampedParameters) {
  auto p = vt_encoder::clamp_params(3, 3, 0, 0);
  EXPECT_EQ(p.width, 2u);
  EXPECT_EQ(p.height, 2u);
  EXPECT_EQ(p.fps, 1u);
  EXPECT_EQ(p.bitrate, 300000u);
  EXPECT_EQ(p.max_keyframe_interval, 60);
  p = vt_encoder::clamp_params(1920, 1080, 60, 80'000'000);
  EXPECT_EQ(p.bitrate, 50'000'000u);
  EXPECT_EQ(p.max_keyframe_interval, 120);
}

TEST(VideoToolbox, AbsentByDefault) {
  unsetenv("CORVANE_VIDEOTOOLBOX");
  auto h264 = VtH264HardwareEncoder::try_new(640, 360, 30, 2'000'000);
  ASSERT_FALSE(h264);
  EXPECT_EQ(h264.error().text(), "VTCompressionSessionCreate failed with status -12908");
  auto av1 = VtAv1HardwareEncoder::try_new(640, 360, 30, 2'000'000);
  ASSERT_FALSE(av1);
  EXPECT_EQ(av1.error().text(), "VTCompressionSessionCreate(AV1) failed with status -12908");
  if (mac_capture::PHYSICAL_GPU_PRESENT()) GTEST_SKIP() << "probe already answered in this process";
  EXPECT_TRUE(should_prefer_vp9_by_default());
  EXPECT_FALSE(has_hardware_av1());
  EXPECT_EQ(macos::video_toolbox::live_sessions(), 0u);
}

TEST(VideoToolbox, StandInH264GivesAnnexBWithParameterSetsOnSyncFrames) {
  setenv("CORVANE_VIDEOTOOLBOX", "present", 1);
  auto enc = VtH264HardwareEncoder::try_new(1280, 720, 30, 3'000'000);
  ASSERT_TRUE(enc) << enc.error().text();
  Frames frames;
  for (int i = 0; i < 10; ++i) {
    auto out = enc->encode_nv12(nv12_of(1280, 720, i), i == 0 || i == 6);
    ASSERT_TRUE(out) << out.error().text();
    const auto types = testing::h264_nal_types(*out);
    ASSERT_FALSE(types.empty());
    if (i == 0 || i == 6) {
      EXPECT_EQ(types[0], 7) << i;
      EXPECT_EQ(types[1], 8) << i;
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << i;
    } else {
      EXPECT_EQ(std::find(types.begin(), types.end(), 7), types.end()) << i;
    }
    frames.push_back(*out);
    if (i == 2) enc->update_rate_control(15, 1'000'000);
  }
  EXPECT_EQ(enc->bitrate(), 1'000'000u);
  EXPECT_EQ(enc->fps(), 15u);
  EXPECT_EQ(enc->frame_counter(), 10u);
  const auto decoded = testing::decode_h264(frames);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 10);
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
  auto small = enc->encode_nv12(Bytes(1280 * 720 * 3 / 2 - 1), false);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "NV12 buffer too small for 1280x720");
}

TEST(VideoToolbox, StandInAv1DecodesAndKeyframesAreFound) {
  setenv("CORVANE_VIDEOTOOLBOX", "present", 1);
  auto enc = VtAv1HardwareEncoder::try_new(640, 360, 30, 1'000'000);
  ASSERT_TRUE(enc) << enc.error().text();
  // Keyframes are coded with tools of their own: the first, a forced one, and the one the
  // interval (60 frames at 30 fps) puts after it, with inter frames between them to decode.
  Frames frames;
  for (int i = 0; i < 68; ++i) {
    auto out = enc->encode_nv12(nv12_of(640, 360, i), i == 5);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_FALSE(out->empty());
    EXPECT_EQ(is_av1_keyframe_bitstream(*out), i == 0 || i == 5 || i == 65) << i;
    frames.push_back(*out);
  }
  const auto decoded = testing::decode_av1(frames);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 68);
  EXPECT_EQ(decoded.width, 640);
  EXPECT_EQ(decoded.height, 360);
}

TEST(VideoToolbox, CallbackStatusFailsTheEncodeAndProbesRunOnce) {
  setenv("CORVANE_VIDEOTOOLBOX", "present,fail-encode", 1);
  {
    auto enc = VtH264HardwareEncoder::try_new(640, 360, 30, 1'000'000);
    ASSERT_TRUE(enc);
    auto out = enc->encode_nv12(nv12_of(640, 360, 0), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "VT output callback reported status -12911");
  }
  EXPECT_EQ(macos::video_toolbox::live_sessions(), 0u);
  // The probes run once per process (ctest gives each test its own).
  std::vector<std::thread> readers;
  std::atomic<int> yes{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] { yes += mac_capture::PHYSICAL_GPU_PRESENT() ? 1 : 0; });
  }
  for (auto& t : readers) t.join();
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(yes.load(), 4);  // a fresh process: the stand-in answered the one trial
  } else {
    EXPECT_TRUE(yes.load() == 0 || yes.load() == 4);  // every reader saw the one answer
  }
  EXPECT_EQ(macos::video_toolbox::live_sessions(), 0u);  // the trial session is gone
}

// The length-prefix to Annex B conversion of the H.264 callback.
TEST(VideoToolbox, OutputCallbackWalksLengthPrefixes) {
  namespace vt = macos::video_toolbox;
  auto run = [](int prefix, bool sync, std::vector<std::uint8_t> block) {
    vt_encoder::CallbackOutputSlot slot;
    vt::SampleBuffer sample;
    auto format = std::make_shared<vt::FormatDescription>();
    format->parameter_sets = {{0x67, 1, 2}, {0x68, 3}};
    format->nal_unit_header_length = prefix;
    sample.format_ = format;
    sample.data_ = std::move(block);
    vt::Dictionary attachment;
    if (!sync) attachment.emplace(std::string(vt::kNotSync), true);
    sample.attachments.emplace(1, attachment);
    vt_encoder::vt_output_callback(&slot, nullptr, 0, 0, &sample);
    return slot.bytes;
  };
  const std::vector<std::uint8_t> block = {0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 0, 9, 9};
  EXPECT_EQ(run(4, true, block),
            (std::vector<std::uint8_t>{0,    0, 0, 1, 0x67, 1, 2,    0, 0, 0, 1,
                                       0x68, 3, 0, 0, 0,    1, 0x65, 1, 2, 3, 4}));
  EXPECT_EQ(run(4, false, block), (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 1, 2, 3, 4}));
  EXPECT_EQ(run(3, true, block),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}));
}

}  // namespace
}  // namespace quenby_media

namespace quenby_media {
namespace {

TEST(VideoToolbox, TinySessionsAndFailedCreationsLeaveNothingBehind) {
  setenv("CORVANE_VIDEOTOOLBOX", "present", 1);
  {
    auto tiny = VtH264HardwareEncoder::try_new(3, 3, 0, 0);
    ASSERT_TRUE(tiny) << tiny.error().text();
    EXPECT_EQ(tiny->width(), 2u);
    EXPECT_EQ(tiny->height(), 2u);
    EXPECT_EQ(tiny->fps(), 1u);
    EXPECT_EQ(tiny->bitrate(), 300000u);
    // openh264 behind the stand-in cannot encode a 2x2 picture: the callback's status fails
    // the call cleanly, as a hardware encoder's refusal would.
    auto out = tiny->encode_nv12(Bytes(6, 128), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "VT output callback reported status -12911");
  }
  EXPECT_EQ(macos::video_toolbox::live_sessions(), 0u);
  setenv("CORVANE_VIDEOTOOLBOX", "h264", 1);
  EXPECT_FALSE(VtAv1HardwareEncoder::try_new(640, 360, 30, 1'000'000));
  EXPECT_EQ(macos::video_toolbox::live_sessions(), 0u);
}

}  // namespace
}  // namespace quenby_media
