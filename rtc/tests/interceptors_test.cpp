#include "interceptors.hpp"

#include <gtest/gtest.h>

namespace rtc {
namespace {

using namespace std::chrono;

TEST(Interceptors, NtpTime) {
  EXPECT_EQ(ntp_time(system_clock::time_point{}), 2208988800ULL << 32);
  EXPECT_EQ(ntp_time(system_clock::time_point{milliseconds(1500)}),
            ((2208988801ULL) << 32) | 0x80000000ULL);
  EXPECT_EQ(ntp_middle(0x0001000200030004ULL), 0x00020003u);
}

TEST(Interceptors, SendHistoryKeepsTheLatestWindow) {
  SendHistory h(4);
  for (uint16_t s : {65534, 65535, 0, 1, 2})
    h.add(s, std::vector<uint8_t>{static_cast<uint8_t>(s)});
  EXPECT_FALSE(h.find(65534));  // pushed out by 2
  EXPECT_EQ(h.find(65535), (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(h.find(2), (std::vector<uint8_t>{2}));
  EXPECT_FALSE(h.find(6));  // same slot as 2, other sequence number
  EXPECT_FALSE(h.find(3));
}

TEST(Interceptors, SendHistoryResendsOncePerRoundTrip) {
  // A receiver repeating its NACK every 100 ms over a 400 ms round trip gets one copy per
  // round trip, not one per NACK: the copies it asked for again are still on their way.
  SendHistory h(8);
  h.add(7, std::vector<uint8_t>{7});
  const auto t0 = steady_clock::time_point{seconds(50)};
  const auto rtt = milliseconds(400);
  EXPECT_EQ(h.take_for_resend(7, t0, rtt), (std::vector<uint8_t>{7}));
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(h.take_for_resend(7, t0 + i * milliseconds(100), rtt));
  EXPECT_TRUE(h.take_for_resend(7, t0 + rtt, rtt));
  EXPECT_FALSE(h.take_for_resend(7, t0 + rtt + milliseconds(1), rtt));
  // Without a measured round trip every NACK is answered.
  EXPECT_TRUE(h.take_for_resend(7, t0 + rtt + milliseconds(1), steady_clock::duration::zero()));
  // A new packet in the slot starts afresh; one never held gives nothing.
  h.add(15, std::vector<uint8_t>{15});
  EXPECT_EQ(h.take_for_resend(15, t0 + rtt, rtt), (std::vector<uint8_t>{15}));
  EXPECT_FALSE(h.take_for_resend(7, t0 + seconds(5), rtt));
  EXPECT_FALSE(h.take_for_resend(3, t0, rtt));
}

TEST(Interceptors, RoundTripFromAReportBlock) {
  auto block = [](uint32_t lsr, uint32_t dlsr) {
    rtcp::ReceptionReport r;
    r.last_sender_report = lsr;
    r.delay = dlsr;
    return r;
  };
  const uint32_t now = 0x00108000;  // 16.5 s in 1/65536 s
  // Sent at 16 s, held 0.25 s by the receiver: 250 ms on the way.
  EXPECT_EQ(round_trip(block(0x00100000, 0x4000), now), microseconds(250000));
  // Across the wrap of the 32-bit clock.
  EXPECT_EQ(round_trip(block(0xFFFF8000, 0x4000), 0x00004000), microseconds(500000));
  EXPECT_FALSE(round_trip(block(0, 0), now));                // no sender report echoed yet
  EXPECT_FALSE(round_trip(block(0x00100000, 0x9000), now));  // held longer than since sent
  EXPECT_FALSE(round_trip(block(now - 6 * 65536, 0), now));  // 6 s: not believed
  EXPECT_EQ(round_trip(block(0x00100000, 0x8000), now), microseconds(0));
}

TEST(Interceptors, SenderReportCountsAndExtrapolates) {
  SenderStats s(0xABC, 90000);
  auto t0 = system_clock::time_point{seconds(1000)};
  EXPECT_FALSE(s.report(t0));
  rtp::Header h;
  h.timestamp = 4294967000u;
  s.on_sent(h, 1000, t0);
  s.on_sent(h, 200, t0);
  auto sr = s.report(t0 + milliseconds(500));
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->ssrc, 0xABCu);
  EXPECT_EQ(sr->packet_count, 2u);
  EXPECT_EQ(sr->octet_count, 1200u);
  EXPECT_EQ(sr->rtp_time, static_cast<uint32_t>(4294967000u + 45000u));  // wraps
  EXPECT_EQ(sr->ntp_time, ntp_time(t0 + milliseconds(500)));
}

TEST(Interceptors, ReceiverReportLossJitterAndDelay) {
  ReceiverStats r(0x55, 90000);
  auto t0 = steady_clock::time_point{seconds(100)};
  EXPECT_FALSE(r.report(t0));
  // 65530 .. 9 across the wrap, 65533 and 3 lost; perfectly paced, so no jitter.
  int received = 0;
  for (int i = 0; i < 16; ++i) {
    uint16_t seq = static_cast<uint16_t>(65530 + i);
    if (seq == 65533 || seq == 3) continue;
    rtp::Header h;
    h.sequence_number = seq;
    h.timestamp = 3000u * i;
    r.on_received(h, t0 + microseconds(33333 * i + (i > 0 ? 1 : 0) * 0));
    ++received;
  }
  rtcp::SenderReport sr;
  sr.ntp_time = 0x1111222233334444ULL;
  r.on_sender_report(sr, t0);
  auto rep = r.report(t0 + milliseconds(250));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->ssrc, 0x55u);
  EXPECT_EQ(rep->total_lost, 2u);
  EXPECT_EQ(rep->fraction_lost, 2 * 256 / 16);
  EXPECT_EQ(rep->last_sequence_number, (1u << 16) | 9u);
  EXPECT_LE(rep->jitter, 2u);
  EXPECT_EQ(rep->last_sender_report, 0x22223333u);
  EXPECT_EQ(rep->delay, 65536u / 4);
  // The next interval had no loss; a late duplicate does not count as a new packet.
  rtp::Header h;
  h.sequence_number = 10;
  h.timestamp = 3000u * 16;
  r.on_received(h, t0 + microseconds(33333 * 16));
  h.sequence_number = 5;
  r.on_received(h, t0 + microseconds(33333 * 17));
  rep = r.report(t0 + seconds(1));
  EXPECT_EQ(rep->fraction_lost, 0);
  EXPECT_EQ(rep->last_sequence_number, (1u << 16) | 10u);
}

TEST(Interceptors, JitterGrowsWithUnevenArrival) {
  ReceiverStats r(1, 90000);
  auto t0 = steady_clock::time_point{seconds(5)};
  for (int i = 0; i < 100; ++i) {
    rtp::Header h;
    h.sequence_number = static_cast<uint16_t>(i);
    h.timestamp = 3000u * i;
    // Every other frame arrives 10 ms late: a transit difference of 900 units.
    r.on_received(h, t0 + milliseconds(i * 100 / 3 + (i % 2 ? 10 : 0)));
  }
  auto rep = r.report(t0 + seconds(4));
  ASSERT_TRUE(rep);
  EXPECT_GT(rep->jitter, 700u);
  EXPECT_LT(rep->jitter, 950u);
}

}  // namespace
}  // namespace rtc
