#include "rtc/track.hpp"

#include <gtest/gtest.h>

namespace rtc {
namespace {

const std::vector<RtcpFeedback> kFeedback = {
    {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
const std::string kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
const std::string kH264BaselineFmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";

RtpCodecParameters codec(uint8_t pt, std::string mime, std::string fmtp) {
  return {{std::move(mime), 90000, 0, std::move(fmtp), kFeedback}, pt, ""};
}

struct Written {
  rtp::Header header;
  std::vector<uint8_t> payload;
};

class RecordingWriter : public TrackLocalWriter {
 public:
  base::Result<void> write_rtp(const rtp::Header& h, std::span<const uint8_t> payload) override {
    packets.push_back({h, {payload.begin(), payload.end()}});
    if (fail) return base::fail("closed");
    return {};
  }
  std::vector<Written> packets;
  bool fail = false;
};

TEST(MediaEngine, KeepsTheCallersOrderAndRefusesBadCodecs) {
  MediaEngine engine;
  for (auto c :
       {codec(96, "video/AV1", ""), codec(102, "video/H264", kH264Fmtp),
        codec(104, "video/H264", kH264BaselineFmtp), codec(98, "video/VP9", "profile-id=0")})
    ASSERT_TRUE(engine.register_codec(c, MediaKind::Video));
  std::vector<uint8_t> pts;
  for (const auto& c : engine.codecs(MediaKind::Video)) pts.push_back(c.payload_type);
  EXPECT_EQ(pts, (std::vector<uint8_t>{96, 102, 104, 98}));
  EXPECT_EQ(engine.codecs(MediaKind::Video)[1].capability.rtcp_feedback, kFeedback);
  EXPECT_TRUE(engine.codecs(MediaKind::Audio).empty());

  EXPECT_FALSE(engine.register_codec(codec(102, "video/VP8", ""), MediaKind::Video));   // taken
  EXPECT_FALSE(engine.register_codec(codec(128, "video/VP8", ""), MediaKind::Video));   // range
  EXPECT_FALSE(engine.register_codec(codec(111, "audio/opus", ""), MediaKind::Video));  // kind
  EXPECT_FALSE(engine.register_codec(codec(111, "video/", ""), MediaKind::Video));
  EXPECT_TRUE(engine.register_codec(codec(111, "audio/opus", ""), MediaKind::Audio));
  EXPECT_EQ(engine.codecs(MediaKind::Video).size(), 4u);
}

TEST(MediaEngine, TellsCodecsApart) {
  struct Case {
    RtpCodecParameters a, b;
    bool same;
  };
  std::vector<Case> cases = {
      {codec(0, "video/H264", kH264Fmtp),
       codec(0, "VIDEO/h264", "profile-level-id=42E034;packetization-mode=1"), true},
      {codec(0, "video/H264", kH264Fmtp), codec(0, "video/H264", kH264BaselineFmtp), false},
      {codec(0, "video/H264", kH264Fmtp), codec(0, "video/H264", "profile-level-id=42e01f"),
       false},  // mode 0
      {codec(0, "video/H264", kH264Fmtp),
       codec(0, "video/H264", "packetization-mode=1;profile-level-id=640c1f"), false},
      {codec(0, "video/VP9", "profile-id=0"), codec(0, "video/vp9", ""), true},
      {codec(0, "video/VP9", "profile-id=0"), codec(0, "video/VP9", "profile-id=2"), false},
      {codec(0, "video/AV1", ""), codec(0, "video/AV1", "level-idx=5;profile=0;tier=0"), true},
      {codec(0, "video/AV1", ""), codec(0, "video/VP9", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_codec(c.a.capability, c.b.capability), c.same)
        << c.a.capability.sdp_fmtp_line << " / " << c.b.capability.sdp_fmtp_line;
  }
}

TEST(Tracks, RtpTrackSendsOnlyWhenBoundWithTheBindingsSsrcAndPayloadType) {
  TrackLocalStaticRtp track({"video/H264", 90000, 0, kH264Fmtp, kFeedback}, "vo-video",
                            "vo-stream");
  EXPECT_EQ(track.id(), "vo-video");
  EXPECT_EQ(track.stream_id(), "vo-stream");
  EXPECT_EQ(track.kind(), MediaKind::Video);
  EXPECT_EQ(track.rid(), std::nullopt);
  rtp::Packet p;
  p.header.payload_type = 33;
  p.header.ssrc = 0;
  p.header.sequence_number = 7;
  p.header.timestamp = 99;
  p.header.marker = true;
  p.payload = {1, 2, 3};
  EXPECT_TRUE(track.write_rtp(p));  // unbound: accepted, nothing sent

  auto writer = std::make_shared<RecordingWriter>();
  TrackLocalContext ctx{
      "b1",
      {codec(98, "video/VP9", "profile-id=0"), codec(104, "video/H264", kH264BaselineFmtp),
       codec(102, "video/H264", kH264Fmtp)},
      0x1234,
      writer};
  auto bound = track.bind(ctx);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->payload_type, 102);  // same profile wins over the earlier baseline entry
  ASSERT_TRUE(track.write_rtp(p));
  ASSERT_EQ(writer->packets.size(), 1u);
  const auto& w = writer->packets[0];
  EXPECT_EQ(w.header.ssrc, 0x1234u);
  EXPECT_EQ(w.header.payload_type, 102);
  EXPECT_EQ(w.header.sequence_number, 7);
  EXPECT_EQ(w.header.timestamp, 99u);
  EXPECT_TRUE(w.header.marker);
  EXPECT_EQ(w.payload, p.payload);

  writer->fail = true;
  EXPECT_FALSE(track.write_rtp(p));
  EXPECT_TRUE(track.unbind(ctx));
  EXPECT_FALSE(track.unbind(ctx));
  EXPECT_TRUE(track.write_rtp(p));
  EXPECT_EQ(writer->packets.size(), 2u);

  // Only the MIME type matches: the first such entry is used.
  TrackLocalContext baseline{"b2", {codec(104, "video/H264", kH264BaselineFmtp)}, 1, writer};
  EXPECT_EQ(track.bind(baseline)->payload_type, 104);
  TrackLocalContext none{"b3", {codec(98, "video/VP9", "profile-id=0")}, 1, writer};
  EXPECT_FALSE(track.bind(none));
  EXPECT_FALSE(track.bind(TrackLocalContext{"b4", {}, 1, writer}));
}

TEST(Tracks, SampleTrackPacketisesH264OnANinetyKilohertzClock) {
  TrackLocalStaticSample track({"video/H264", 90000, 0, kH264Fmtp, kFeedback}, "v", "s");
  auto frame = std::make_shared<std::vector<uint8_t>>(
      std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65});
  frame->resize(frame->size() + 2000, 0x11);
  MediaSample sample{frame, std::chrono::nanoseconds(33333333)};
  EXPECT_TRUE(track.write_sample(sample));  // unbound

  auto writer = std::make_shared<RecordingWriter>();
  ASSERT_TRUE(track.bind({"b", {codec(102, "video/H264", kH264Fmtp)}, 77, writer}));
  ASSERT_TRUE(track.write_sample(sample));
  ASSERT_TRUE(track.write_sample(MediaSample{frame, std::chrono::seconds(1)}));
  ASSERT_TRUE(track.write_sample(sample));
  ASSERT_EQ(writer->packets.size(), 9u);  // per frame: STAP-A and two FU-A
  for (size_t i = 0; i < writer->packets.size(); ++i) {
    const auto& h = writer->packets[i].header;
    EXPECT_EQ(h.ssrc, 77u);
    EXPECT_EQ(h.payload_type, 102);
    EXPECT_EQ(h.sequence_number,
              static_cast<uint16_t>(writer->packets[0].header.sequence_number + i));
    EXPECT_EQ(h.marker, i % 3 == 2);
    EXPECT_LE(writer->packets[i].payload.size(), 1200u);
  }
  uint32_t t0 = writer->packets[0].header.timestamp;
  EXPECT_EQ(writer->packets[2].header.timestamp, t0);
  EXPECT_EQ(writer->packets[3].header.timestamp, t0 + 2999);  // 1/30 s, truncated
  EXPECT_EQ(writer->packets[6].header.timestamp, t0 + 2999 + 90000);

  TrackLocalStaticSample vp9({"video/VP9", 90000, 0, "profile-id=0", kFeedback}, "v", "s");
  EXPECT_FALSE(vp9.bind({"b", {codec(98, "video/VP9", "profile-id=0")}, 1, writer}));
}

}  // namespace
}  // namespace rtc
