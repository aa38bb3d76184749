// Reading codecs from a remote media section, and which sender an RTCP packet is about.
#include "media_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace rtc::detail {
namespace {

TEST(MediaSession, ReadsCodecsOfARemoteSection) {
  // A Chromium-style answer section: codecs we know, RTX and FEC we do not, a bad payload type.
  auto session = sdp::parse(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 104 102 103 127 x 200\r\nc=IN IP4 "
      "0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:104 h264/90000\r\na=rtcp-fb:104 transport-cc\r\n"
      "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
      "a=rtpmap:127 ulpfec\r\n");
  ASSERT_TRUE(session) << session.error().text();
  auto codecs = codecs_of(session->media[0]);
  ASSERT_EQ(codecs.size(), 3u);  // 104, 102, 103 in the section's order; 127 has no clock rate
  EXPECT_EQ(codecs[0].payload_type, 104);
  EXPECT_EQ(codecs[0].capability.mime_type, "video/h264");
  EXPECT_EQ(codecs[0].capability.rtcp_feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  EXPECT_EQ(codecs[1].payload_type, 102);
  EXPECT_EQ(codecs[1].capability.clock_rate, 90000u);
  EXPECT_EQ(codecs[1].capability.sdp_fmtp_line,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(codecs[1].capability.rtcp_feedback,
            (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_EQ(codecs[2].capability.mime_type, "video/rtx");
}

TEST(MediaSession, TellsWhichStreamsRtcpIsAbout) {
  std::vector<std::pair<rtcp::Packet, std::vector<uint32_t>>> cases = {
      {rtcp::ReceiverReport{1, {{7, 0, 0, 0, 0, 0, 0}, {8, 0, 0, 0, 0, 0, 0}}}, {7, 8}},
      {rtcp::SenderReport{1, 0, 0, 0, 0, {{9, 0, 0, 0, 0, 0, 0}}}, {9}},
      {rtcp::PictureLossIndication{1, 7}, {7}},
      {rtcp::TransportLayerNack{1, 7, {}}, {7}},
      {rtcp::FullIntraRequest{1, 0, {{7, 1}}}, {7}},
      {rtcp::ReceiverEstimatedMaximumBitrate{1, 100, {7, 9}}, {7, 9}},
      {rtcp::SourceDescription{{{1, {}}}}, {}},
      {rtcp::RawPacket{205, 15, {0x8F, 0xCD, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7}}, {7}},
  };
  for (const auto& [packet, want] : cases)
    EXPECT_EQ(destination_ssrcs(packet), want) << packet.index();
}

TEST(MediaSession, OffersTheSendersPreferredCodecsInTheirOrder) {
  boost::asio::io_context io;
  MediaEngine media;
  for (auto [pt, mime] : {std::pair{96, "video/AV1"}, {98, "video/VP9"}, {102, "video/H264"}}) {
    RtpCodecParameters codec;
    codec.capability.mime_type = mime;
    codec.capability.clock_rate = 90000;
    codec.payload_type = static_cast<uint8_t>(pt);
    ASSERT_TRUE(media.register_codec(codec, MediaKind::Video));
  }
  auto session = std::make_shared<MediaSession>(Strand(io.get_executor()), media,
                                                InterceptorRegistry{}, [](auto) { return true; });
  RtpCodecCapability av1;
  av1.mime_type = "video/AV1";
  av1.clock_rate = 90000;
  auto sender = session->add_track(std::make_shared<TrackLocalStaticRtp>(av1, "v", "s"));
  ASSERT_TRUE(sender);
  auto formats = [&] {
    sdp::Session offer;
    offer.media.push_back(sdp::MediaSection{});  // the transport's section
    session->add_offer_sections(offer);
    return offer.media.back().formats;
  };
  const std::vector<std::string> all = {"96", "98", "102"};
  EXPECT_EQ(formats(), all);
  // Order kept, unknown payload types and repeats left out; nothing known left: everything.
  const std::vector<std::pair<std::vector<uint8_t>, std::vector<std::string>>> cases = {
      {{102, 98}, {"102", "98"}}, {{98, 7, 98}, {"98"}}, {{7}, all}, {{}, all}};
  for (const auto& [preferred, want] : cases) {
    (*sender)->set_codec_preferences(preferred);
    EXPECT_EQ(formats(), want);
  }

  // The playout-delay extension is offered once the sender asks for a delay.
  auto extmaps = [&] {
    sdp::Session offer;
    offer.media.push_back(sdp::MediaSection{});
    session->add_offer_sections(offer);
    std::vector<std::string> out;
    for (const auto& a : offer.media.back().attributes)
      if (a.key == "extmap") out.push_back(a.value.value_or(""));
    return out;
  };
  EXPECT_TRUE(extmaps().empty());
  (*sender)->set_playout_delay(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  EXPECT_EQ(extmaps(), std::vector<std::string>{
                           "1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"});
}

}  // namespace
}  // namespace rtc::detail
