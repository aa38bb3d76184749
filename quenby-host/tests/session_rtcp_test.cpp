// RTCP feedback: keyframe requests from PLI/FIR, loss, RTT and REMB into rate-control steps.
#include <gtest/gtest.h>

#include "quenby_host/peer_session.hpp"

namespace ps = quenby_host::peer_session;
namespace rtcp = rtc::rtcp;

namespace {

rtcp::ReceiverReport rr(std::vector<rtcp::ReceptionReport> blocks) {
  return {.ssrc = 1, .reports = std::move(blocks)};
}
rtcp::ReceptionReport block(std::uint8_t fraction_lost, std::uint32_t lsr = 0,
                            std::uint32_t dlsr = 0) {
  return {.ssrc = 7, .fraction_lost = fraction_lost, .last_sender_report = lsr, .delay = dlsr};
}
rtcp::ReceiverEstimatedMaximumBitrate remb(std::uint64_t bps) {
  return {.sender_ssrc = 1, .bitrate = bps, .ssrcs = {7}};
}

constexpr std::uint32_t kNow = 0x12345678;

ps::RtcpBatchOutcome handle(ps::RtcpFeedbackState& state, std::vector<rtcp::Packet> packets) {
  return state.handle_batch(packets, kNow);
}

}  // namespace

TEST(RtcpFeedback, NtpMiddleBits) {
  using namespace std::chrono;
  EXPECT_EQ(ps::ntp_middle_32(system_clock::time_point{}), (2208988800u % 65536u) << 16);
  const auto half = system_clock::time_point{} + seconds(1) + milliseconds(500);
  EXPECT_EQ(ps::ntp_middle_32(half), (((2208988801u % 65536u) << 16) | 0x8000u));
  EXPECT_EQ(ps::ntp_middle_32(system_clock::time_point{} - seconds(1)), 0u);
}

TEST(RtcpFeedback, FirstPictureLossAlwaysCountsLaterOnlyWhileLossIsReported) {
  ps::RtcpFeedbackState state;
  auto out = handle(state, {rtcp::PictureLossIndication{1, 7}});
  EXPECT_TRUE(out.request_keyframe);
  EXPECT_FALSE(out.feedback);
  out = handle(state, {rtcp::FullIntraRequest{1, 7, {{7, 1}}}});
  EXPECT_FALSE(out.request_keyframe);

  out = handle(state, {rr({block(64)})});
  ASSERT_TRUE(out.feedback);
  EXPECT_EQ(
      *out.feedback,
      (ps::NetworkFeedback{.rtt_ms = std::nullopt, .estimate_bps = std::nullopt, .loss = 0.25}));
  EXPECT_FALSE(out.request_keyframe);
  out = handle(state, {rtcp::PictureLossIndication{1, 7}});
  EXPECT_TRUE(out.request_keyframe);

  // Loss goes back to 0: picture-loss requests are ignored again.
  handle(state, {rr({block(0)})});
  EXPECT_FALSE(handle(state, {rtcp::PictureLossIndication{1, 7}}).request_keyframe);
}

TEST(RtcpFeedback, RoundTripSamples) {
  struct Case {
    const char* name;
    std::uint32_t lsr, dlsr;
    std::optional<std::uint32_t> rtt;
  };
  const std::vector<Case> cases = {
      {"3600 units", kNow - 10000, 10000 - 3600, 54},
      {"dlsr larger than elapsed", kNow - 100, 200, std::nullopt},
      {"65 units rounds to 0 ms", kNow - 1065, 1000, std::nullopt},
      {"66 units is 1 ms", kNow - 1066, 1000, 1},
      {"5 s is too long", kNow - 327680 - 1, 1, std::nullopt},
      {"just under 5 s", kNow - 327679 - 1, 1, 4999},
      {"no LSR", 0, 1000, std::nullopt},
      {"no DLSR", kNow - 5000, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ps::RtcpFeedbackState state;
    const auto out = handle(state, {rr({block(0, c.lsr, c.dlsr)})});
    ASSERT_TRUE(out.feedback);
    EXPECT_EQ(out.feedback->rtt_ms, c.rtt);
  }
  // LSR above now wraps around 2^32.
  ps::RtcpFeedbackState state;
  const auto out = state.handle_batch(std::vector<rtcp::Packet>{rr({block(0, 0xFFFFFF00u, 0x100)})},
                                      0x00000F00u);
  ASSERT_TRUE(out.feedback);
  EXPECT_EQ(out.feedback->rtt_ms, 0xF00u * 1000 / 65536);
}

TEST(RtcpFeedback, BandwidthEstimatePassedOnlyUnderCongestion) {
  {
    ps::RtcpFeedbackState state;
    const auto out = handle(state, {rr({block(13)}), remb(100000)});
    ASSERT_TRUE(out.feedback);
    EXPECT_EQ(out.feedback->estimate_bps, 150000u);
    EXPECT_DOUBLE_EQ(out.feedback->loss, 13.0 / 256.0);
  }
  {
    ps::RtcpFeedbackState state;
    const auto out = handle(state, {rr({block(2)}), remb(900000)});
    ASSERT_TRUE(out.feedback);
    EXPECT_FALSE(out.feedback->estimate_bps);
  }
  {
    // A high round trip is congestion too; the last REMB of the batch wins; huge values are capped.
    ps::RtcpFeedbackState state;
    const auto out =
        handle(state, {rr({block(0, kNow - 20000, 10000)}), remb(700000), remb(1ULL << 40)});
    ASSERT_TRUE(out.feedback);
    EXPECT_EQ(out.feedback->rtt_ms, 152u);
    EXPECT_EQ(out.feedback->estimate_bps, 4294967295u);
  }
  {
    // A REMB alone uses the loss of an earlier report.
    ps::RtcpFeedbackState state;
    handle(state, {rr({block(8)})});
    const auto out = handle(state, {remb(500000)});
    ASSERT_TRUE(out.feedback);
    EXPECT_DOUBLE_EQ(out.feedback->loss, 0.03125);
    EXPECT_EQ(out.feedback->estimate_bps, 500000u);
  }
}

TEST(RtcpFeedback, BatchLossIsTheMaximumAndEmptyReportsChangeNothing) {
  ps::RtcpFeedbackState state;
  auto out = handle(state, {rr({block(32)}), rr({block(8)})});
  ASSERT_TRUE(out.feedback);
  EXPECT_DOUBLE_EQ(out.feedback->loss, 0.125);

  out = handle(state, {rr({}), rtcp::SourceDescription{}, rtcp::Goodbye{}});
  EXPECT_FALSE(out.feedback);
  EXPECT_FALSE(out.request_keyframe);
  EXPECT_DOUBLE_EQ(state.last_loss(), 0.125);

  // A measured round trip is kept for later steps that bring none.
  handle(state, {rr({block(0, kNow - 10000, 10000 - 3600)})});
  out = handle(state, {rr({block(1)})});
  ASSERT_TRUE(out.feedback);
  EXPECT_EQ(out.feedback->rtt_ms, 54u);
}
