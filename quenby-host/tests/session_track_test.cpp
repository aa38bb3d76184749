// Codec order and registration, and the tiered track's bind, unbind and frame writes.
#include <gtest/gtest.h>

#include <mutex>

#include "quenby_host/peer_session.hpp"
#include "quenby_media/lib.hpp"

namespace ps = quenby_host::peer_session;
using quenby_media::Codec;

namespace {

struct Written {
  rtc::rtp::Header header;
  std::vector<std::uint8_t> payload;
};

class RecordingWriter : public rtc::TrackLocalWriter {
 public:
  base::Result<void> write_rtp(const rtc::rtp::Header& header,
                               std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex);
    if (fail_after && written.size() >= *fail_after) return base::fail("transport closing");
    written.push_back({header, {payload.begin(), payload.end()}});
    return {};
  }
  std::mutex mutex;
  std::vector<Written> written;
  std::optional<std::size_t> fail_after;
};

rtc::RtpCodecParameters codec(std::string mime, std::uint8_t pt, std::string fmtp = "") {
  return {.capability = {.mime_type = std::move(mime),
                         .clock_rate = 90000,
                         .channels = 0,
                         .sdp_fmtp_line = std::move(fmtp),
                         .rtcp_feedback = {}},
          .payload_type = pt,
          .stats_id = ""};
}

ps::HardwareQuestions hardware(bool prefer_vp9, bool av1, int* asked_av1 = nullptr) {
  return {.should_prefer_vp9_by_default = [prefer_vp9] { return prefer_vp9; },
          .has_hardware_av1 =
              [av1, asked_av1] {
                if (asked_av1) ++*asked_av1;
                return av1;
              }};
}

struct TrackFixture {
  std::vector<Codec> codecs_told;
  std::shared_ptr<ps::TieredVideoTrack> track = std::make_shared<ps::TieredVideoTrack>(
      ps::default_video_rtcp_feedback(), nullptr, [this](Codec c) { codecs_told.push_back(c); });
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  rtc::TrackLocalContext context(std::vector<rtc::RtpCodecParameters> codecs) {
    return {.id = "binding-1", .codecs = std::move(codecs), .ssrc = 0xCAFE, .write_stream = writer};
  }
};

quenby_media::EncodedVideoFrame frame(Codec codec, std::size_t size, bool keyframe = true) {
  std::vector<std::uint8_t> bytes(size, 0x55);
  if (codec == quenby_media::Codec::kAv1) bytes[0] = 0x30;
  return {.duration = std::chrono::nanoseconds(33'333'333),
          .data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)),
          .width = 64,
          .height = 64,
          .is_keyframe = keyframe,
          .codec = codec};
}

}  // namespace

TEST(Codecs, FeedbackList) {
  EXPECT_EQ(ps::default_video_rtcp_feedback(),
            (std::vector<rtc::RtcpFeedback>{
                {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}));
}

TEST(Codecs, PreferenceOrder) {
  struct Case {
    std::string text;
    bool prefer_vp9, av1;
    std::vector<Codec> order;
  };
  constexpr Codec kH264 = Codec::kH264, kVp9 = Codec::kVp9, kAv1 = Codec::kAv1;
  const std::vector<Case> cases = {
      {"  AV01\t", false, true, {kAv1, kVp9, kH264}},
      {"av1", true, true, {kAv1, kVp9, kH264}},
      {"av1", true, false, {kVp9, kH264}},  // no AV1 encoder: not offered
      {"AV01", false, false, {kVp9, kH264}},
      {"VP9", false, true, {kVp9, kH264}},
      {"H264", true, true, {kH264, kVp9}},
      {"\u3000h264\u00a0", false, false, {kH264, kVp9}},
      {"auto", true, true, {kVp9, kH264}},
      {"hevc", false, true, {kAv1, kH264, kVp9}},
      {"", false, false, {kH264, kVp9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ps::resolve_codec_preference_order(c.text, hardware(c.prefer_vp9, c.av1)), c.order);
  }
  int asked = 0;
  ps::resolve_codec_preference_order("auto", hardware(true, true, &asked));
  ps::resolve_codec_preference_order("vp9", hardware(false, true, &asked));
  EXPECT_EQ(asked, 0);
}

TEST(Codecs, RegistrationFollowsTheOrder) {
  rtc::MediaEngine engine;
  const std::vector<Codec> order = {Codec::kAv1, Codec::kH264, Codec::kVp9};
  ASSERT_TRUE(ps::register_tiered_video_codecs_with_order(engine, order,
                                                          ps::default_video_rtcp_feedback()));
  const auto& codecs = engine.codecs(rtc::MediaKind::Video);
  ASSERT_EQ(codecs.size(), 4u);
  std::vector<int> pts;
  for (const auto& c : codecs) {
    pts.push_back(c.payload_type);
    EXPECT_EQ(c.capability.clock_rate, 90000u);
    EXPECT_EQ(c.capability.rtcp_feedback, ps::default_video_rtcp_feedback());
  }
  EXPECT_EQ(pts, (std::vector<int>{96, 102, 104, 98}));
  EXPECT_EQ(ps::payload_types_of(order), (std::vector<std::uint8_t>{96, 102, 104, 98}));
  EXPECT_EQ(codecs[1].capability.sdp_fmtp_line, ps::kH264Fmtp);
  EXPECT_EQ(codecs[2].capability.sdp_fmtp_line, ps::kH264BaselineFmtp);
  EXPECT_EQ(codecs[3].capability.sdp_fmtp_line, "profile-id=0");

  // A second registration of the same payload types fails with the engine's text; the first
  // codec of the walk is still the only one added before it.
  const std::vector<Codec> again = {Codec::kVp9};
  EXPECT_FALSE(ps::register_tiered_video_codecs_with_order(engine, again, {}));
  EXPECT_EQ(engine.codecs(rtc::MediaKind::Video).size(), 4u);
}

TEST(TieredTrack, IdentifiersAndRandomStart) {
  TrackFixture a, b;
  EXPECT_EQ(a.track->id(), "vo_quenby-video");
  EXPECT_EQ(a.track->stream_id(), "vo_quenby-stream");
  EXPECT_FALSE(a.track->rid());
  EXPECT_EQ(a.track->kind(), rtc::MediaKind::Video);
  EXPECT_EQ(a.track->vp9_track().codec().sdp_fmtp_line, "profile-id=0");
  EXPECT_LE(a.track->vp9_state().picture_id, 0x7FFF);
  // Unrelated random starts (a collision of all four values has odds of 2^-96).
  const bool same = a.track->av1_state().timestamp == b.track->av1_state().timestamp &&
                    a.track->vp9_state().timestamp == b.track->vp9_state().timestamp &&
                    a.track->av1_state().sequence_number == b.track->av1_state().sequence_number &&
                    a.track->vp9_state().sequence_number == b.track->vp9_state().sequence_number;
  EXPECT_FALSE(same);
}

TEST(TieredTrack, BindPicksTheNegotiatedCodec) {
  struct Case {
    const char* name;
    std::vector<rtc::RtpCodecParameters> codecs;
    Codec codec;
  };
  const std::vector<Case> cases = {
      {"vp9 first",
       {codec("video/VP9", 98, "profile-id=0"),
        codec("video/H264", 102, std::string(ps::kH264Fmtp))},
       Codec::kVp9},
      {"mixed case av1", {codec("video/rtx", 97), codec("VIDEO/Av1", 96)}, Codec::kAv1},
      {"h264", {codec("video/H264", 102, std::string(ps::kH264Fmtp))}, Codec::kH264},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackFixture f;
    const auto bound = f.track->bind(f.context(c.codecs));
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ(f.codecs_told, std::vector<Codec>{c.codec});
    EXPECT_EQ(f.track->vp9_track().is_bound(), c.codec == Codec::kVp9);
    EXPECT_EQ(f.track->av1_track().is_bound(), c.codec == Codec::kAv1);
    EXPECT_EQ(f.track->bound_codec(), c.codec);
    ASSERT_TRUE(f.track->unbind(f.context({})));
    EXPECT_FALSE(f.track->bound_codec());
  }
  // Nothing matching: H.264 is told and the H.264 inner bind's error comes back.
  for (auto list : {std::vector<rtc::RtpCodecParameters>{},
                    {codec("video/VP8", 100), codec("video/H265", 101)}}) {
    TrackFixture f;
    EXPECT_FALSE(f.track->bind(f.context(list)));
    EXPECT_EQ(f.codecs_told, std::vector<Codec>{Codec::kH264});
    EXPECT_FALSE(f.track->bound_codec());
  }
}

TEST(TieredTrack, WritesReachOnlyTheBoundInnerTrack) {
  TrackFixture f;
  ASSERT_TRUE(f.track->bind(f.context({codec("video/VP9", 98, "profile-id=0")})));
  // AV1 and H.264 frames before the encoder switches go nowhere, without an error.
  EXPECT_TRUE(f.track->write_frame(frame(quenby_media::Codec::kAv1, 3000)));
  EXPECT_TRUE(f.track->write_frame(frame(quenby_media::Codec::kH264, 100)));
  EXPECT_TRUE(f.writer->written.empty());

  const auto before = f.track->vp9_state();
  ASSERT_TRUE(f.track->write_frame(frame(quenby_media::Codec::kVp9, 2500)));
  ASSERT_EQ(f.writer->written.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.writer->written[i].header.ssrc, 0xCAFEu);
    EXPECT_EQ(f.writer->written[i].header.payload_type, 98);
    EXPECT_EQ(f.writer->written[i].header.sequence_number,
              static_cast<std::uint16_t>(before.sequence_number + i));
  }
  EXPECT_EQ(f.track->vp9_state().picture_id, (before.picture_id + 1) & 0x7FFF);

  // The third packet's write fails: two go out, the frame's error is the result.
  f.writer->written.clear();
  f.writer->fail_after = 2;
  EXPECT_FALSE(f.track->write_frame(frame(quenby_media::Codec::kVp9, 2500)));
  EXPECT_EQ(f.writer->written.size(), 2u);

  // Unbinding a VP9-bound track succeeds although AV1 and H.264 had nothing bound.
  EXPECT_TRUE(f.track->unbind(f.context({})));
  EXPECT_FALSE(f.track->vp9_track().is_bound());
}

TEST(TieredTrack, UnbindWithNothingBoundIsTheH264Result) {
  TrackFixture f;
  const auto h264 = rtc::TrackLocalStaticSample(rtc::RtpCodecCapability{.mime_type = "video/H264",
                                                                        .clock_rate = 90000,
                                                                        .channels = 0,
                                                                        .sdp_fmtp_line = "",
                                                                        .rtcp_feedback = {}},
                                                "x", "y");
  auto expected = const_cast<rtc::TrackLocalStaticSample&>(h264).unbind(f.context({}));
  EXPECT_EQ(f.track->unbind(f.context({})).has_value(), expected.has_value());
}
