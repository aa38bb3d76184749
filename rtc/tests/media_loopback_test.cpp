// Two of our peer connections in one process: a video track offered, negotiated, bound, sent over
// SRTP, and the receiver's reports coming back through the sender's RTCP read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "no_threads_left.hpp"
#include "sdp.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

const std::vector<RtcpFeedback> kFeedback = {
    {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
const std::string kH264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
const std::string kH264Baseline =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";

RtpCodecParameters codec(uint8_t pt, std::string mime, std::string fmtp) {
  return {{std::move(mime), 90000, 0, std::move(fmtp), kFeedback}, pt, ""};
}

Api media_api(const std::vector<RtpCodecParameters>& codecs) {
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({"127.0.0.1"});
  MediaEngine media;
  for (const auto& c : codecs) EXPECT_TRUE(media.register_codec(c, MediaKind::Video));
  InterceptorRegistry interceptors;
  EXPECT_TRUE(register_default_interceptors(media, interceptors));
  return Api(settings, media, interceptors);
}

// A sample track that remembers how the stack bound it.
class RecordingTrack : public TrackLocal {
 public:
  RecordingTrack() : inner_({"video/H264", 90000, 0, kH264, kFeedback}, "vo-video", "vo-stream") {}
  base::Result<RtpCodecParameters> bind(const TrackLocalContext& c) override {
    binds->push(c);
    return inner_.bind(c);
  }
  base::Result<void> unbind(const TrackLocalContext& c) override {
    unbinds->push(c.id);
    return inner_.unbind(c);
  }
  std::string id() const override { return inner_.id(); }
  std::string stream_id() const override { return inner_.stream_id(); }
  MediaKind kind() const override { return MediaKind::Video; }
  base::Result<void> write(const MediaSample& s) { return inner_.write_sample(s); }

  std::shared_ptr<Inbox<TrackLocalContext>> binds = std::make_shared<Inbox<TrackLocalContext>>();
  std::shared_ptr<Inbox<std::string>> unbinds = std::make_shared<Inbox<std::string>>();

 private:
  TrackLocalStaticSample inner_;
};

std::shared_ptr<const std::vector<uint8_t>> access_unit(int n) {
  std::vector<uint8_t> au = {0, 0,    0,    1,    0x67, 0x42, 0xE0, 0x1F, 0, 0,   0,
                             1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1, 0x65};
  au.resize(au.size() + 3000 + n % 7, static_cast<uint8_t>(n));
  return std::make_shared<const std::vector<uint8_t>>(std::move(au));
}

TEST(MediaLoopback, OfferCarriesTheCodecsInRegistrationOrder) {
  Runtime rt{2};
  Api api = media_api({codec(98, "video/VP9", "profile-id=0"), codec(102, "video/H264", kH264),
                       codec(104, "video/H264", kH264Baseline)});
  Peer a = make_peer(rt, api);
  auto track = std::make_shared<RecordingTrack>();
  auto sender = a.pc->add_track(track);
  ASSERT_TRUE(sender) << sender.error().text();
  ASSERT_TRUE(a.pc->create_data_channel("MessageChannel"));
  auto offer = rt.run(a.pc->create_offer());
  ASSERT_TRUE(offer && *offer);
  auto s = sdp::parse((*offer)->sdp);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->media.size(), 2u);
  const auto& v = s->media[1];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(v.formats, (std::vector<std::string>{"98", "102", "104"}));
  EXPECT_EQ(v.direction, "sendrecv");
  EXPECT_EQ(v.mid, "1");
  EXPECT_EQ(s->groups, (std::vector<std::vector<std::string>>{{"BUNDLE", "0", "1"}}));
  EXPECT_EQ(v.ice_ufrag, s->media[0].ice_ufrag);
  EXPECT_EQ(v.fingerprints.size(), 1u);
  std::vector<std::string> lines;
  for (const auto& at : v.attributes) lines.push_back(at.key + (at.value ? ":" + *at.value : ""));
  auto has = [&](const std::string& l) { return std::ranges::find(lines, l) != lines.end(); };
  EXPECT_TRUE(has("rtcp-mux"));
  EXPECT_TRUE(has("rtpmap:102 H264/90000"));
  EXPECT_TRUE(has("fmtp:102 " + kH264));
  EXPECT_TRUE(has("fmtp:104 " + kH264Baseline));
  EXPECT_TRUE(has("fmtp:98 profile-id=0"));
  EXPECT_TRUE(has("rtcp-fb:104 goog-remb"));
  EXPECT_TRUE(has("rtcp-fb:104 ccm fir"));
  EXPECT_TRUE(has("rtcp-fb:104 nack"));
  EXPECT_TRUE(has("rtcp-fb:104 nack pli"));
  EXPECT_TRUE(has("msid:vo-stream vo-video"));
  EXPECT_TRUE(has(fmt::format("ssrc:{} msid:vo-stream vo-video", (*sender)->ssrc())));
  // A second offer keeps the mids and the SSRC.
  auto again = rt.run(a.pc->create_offer());
  ASSERT_TRUE(again && *again);
  auto s2 = sdp::parse((*again)->sdp);
  EXPECT_EQ(s2->media[1].mid, "1");
  EXPECT_NE((*again)->sdp.find(fmt::format("a=ssrc:{} cname:", (*sender)->ssrc())),
            std::string::npos);

  // No codecs registered: no track can be added.
  Peer bare = make_peer(rt, media_api({}));
  EXPECT_FALSE(bare.pc->add_track(std::make_shared<RecordingTrack>()));
}

TEST(MediaLoopback, BindsToTheAcceptedCodecsSendsAndReadsReports) {
  Runtime rt{3};
  Api api_a = media_api({codec(98, "video/VP9", "profile-id=0"), codec(102, "video/H264", kH264),
                         codec(104, "video/H264", kH264Baseline)});
  // The answerer knows only H.264, baseline first.
  Api api_b = media_api({codec(104, "video/H264", kH264Baseline), codec(102, "video/H264", kH264)});
  Peer a = make_peer(rt, api_a);
  Peer b = make_peer(rt, api_b);
  forward_candidates(rt, a, b.pc);
  forward_candidates(rt, b, a.pc);
  auto track = std::make_shared<RecordingTrack>();
  auto sender = a.pc->add_track(track);
  ASSERT_TRUE(sender);
  auto b_track = std::make_shared<RecordingTrack>();
  ASSERT_TRUE(b.pc->add_track(b_track));
  ASSERT_TRUE(track->write(
      MediaSample{access_unit(0), std::chrono::milliseconds(33)}));  // unbound: dropped
  ASSERT_TRUE(a.pc->create_data_channel("MessageChannel"));

  auto r = rt.run(negotiate(a.pc, b.pc));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r, "");
  ASSERT_TRUE(a.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }));

  auto ctx = track->binds->pop();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->ssrc, (*sender)->ssrc());
  std::vector<int> pts;
  for (const auto& c : ctx->codecs) pts.push_back(c.payload_type);
  EXPECT_EQ(pts, (std::vector<int>{102, 104}));  // the offer's order, VP9 refused
  auto answer = b.pc->local_description();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 102 104"), std::string::npos)
      << answer->sdp;

  // Frames flow; the answerer's receiver reports come back about our SSRC.
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int n = 1; !stop; ++n) {
      (void)track->write(MediaSample{access_unit(n), std::chrono::nanoseconds(33333333)});
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  std::optional<rtcp::ReceptionReport> block;
  for (int i = 0; i < 20 && !block; ++i) {
    auto batch = rt.run((*sender)->read_rtcp(), std::chrono::seconds(10));
    ASSERT_TRUE(batch && *batch);
    for (const auto& p : **batch)
      if (auto* rr = std::get_if<rtcp::ReceiverReport>(&p))
        for (const auto& rb : rr->reports)
          // Once it has had one of our sender reports, LSR names it.
          if (rb.ssrc == (*sender)->ssrc() && rb.last_sequence_number > 0 &&
              rb.last_sender_report != 0)
            block = rb;
  }
  stop = true;
  writer.join();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->total_lost, 0u);
  EXPECT_EQ(block->fraction_lost, 0);

  // Closing stops the sender: the RTCP read fails and the track is unbound.
  ASSERT_TRUE(rt.run(a.pc->close()));
  auto after = rt.run((*sender)->read_rtcp(), std::chrono::seconds(10));
  ASSERT_TRUE(after);
  // Reports may still be queued; the read fails once they are read.
  for (int i = 0; i < 100 && *after; ++i)
    after = rt.run((*sender)->read_rtcp(), std::chrono::seconds(10));
  EXPECT_FALSE(*after);
  EXPECT_TRUE(track->unbinds->pop(std::chrono::seconds(5)));
  EXPECT_TRUE(track->write(MediaSample{access_unit(0), std::chrono::milliseconds(33)}));
  ASSERT_TRUE(rt.run(b.pc->close()));
}

}  // namespace
}  // namespace rtc::test
