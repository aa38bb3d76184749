#include "rtc/rtcp.hpp"

#include <gtest/gtest.h>

#include <random>

namespace rtc::rtcp {
namespace {

// SR with one report block, then SDES with a CNAME, as a sender would put them together.
const std::vector<uint8_t> kSrSdes = {
    0x81, 0xC8, 0x00, 0x0C,                          // SR, one block, 13 words
    0x11, 0x22, 0x33, 0x44,                          // sender SSRC
    0xE0, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00,  // NTP
    0x00, 0x00, 0x10, 0x00,                          // RTP time
    0x00, 0x00, 0x00, 0x0A,                          // packets
    0x00, 0x00, 0x04, 0x00,                          // octets
    0xAA, 0xBB, 0xCC, 0xDD,                          // block: SSRC
    0x40, 0x00, 0x00, 0x05,                          // fraction 64, lost 5
    0x00, 0x01, 0x00, 0x10,                          // extended highest
    0x00, 0x00, 0x00, 0x20,                          // jitter
    0x12, 0x34, 0x56, 0x78,                          // LSR
    0x00, 0x00, 0x0E, 0x10,                          // DLSR 3600
    0x81, 0xCA, 0x00, 0x03,                          // SDES, one chunk, 4 words
    0x11, 0x22, 0x33, 0x44, 0x01, 0x04, 'a',  'b',  'c', 'd', 0x00, 0x00,
};

TEST(Rtcp, ReadsACompoundPacket) {
  auto packets = parse(kSrSdes);
  ASSERT_TRUE(packets) << packets.error().text();
  ASSERT_EQ(packets->size(), 2u);
  const auto& sr = std::get<SenderReport>((*packets)[0]);
  EXPECT_EQ(sr.ssrc, 0x11223344u);
  EXPECT_EQ(sr.ntp_time, 0xE000000180000000ULL);
  EXPECT_EQ(sr.rtp_time, 0x1000u);
  EXPECT_EQ(sr.packet_count, 10u);
  EXPECT_EQ(sr.octet_count, 1024u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0], (ReceptionReport{0xAABBCCDD, 64, 5, 0x10010, 0x20, 0x12345678, 3600}));
  const auto& sdes = std::get<SourceDescription>((*packets)[1]);
  ASSERT_EQ(sdes.chunks.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].source, 0x11223344u);
  EXPECT_EQ(sdes.chunks[0].items, (std::vector<SdesItem>{{kSdesCname, "abcd"}}));
  EXPECT_EQ(marshal(*packets), kSrSdes);
}

TEST(Rtcp, RoundTripsEveryKind) {
  std::vector<Packet> all = {
      SenderReport{1, 2, 3, 4, 5, {}},
      ReceiverReport{9, {{1, 255, 0xFFFFFF, 7, 8, 9, 10}, {2, 0, 0, 0, 0, 0, 0}}},
      ReceiverReport{9, {}},
      SourceDescription{{{1, {{kSdesCname, "x"}}}, {2, {{kSdesCname, "longer-name"}, {2, "n"}}}}},
      Goodbye{{1, 2}, "done"},
      Goodbye{{3}, ""},
      TransportLayerNack{1, 2, {{100, 0x8001}, {200, 0}}},
      PictureLossIndication{5, 6},
      FullIntraRequest{5, 0, {{6, 3}, {7, 255}}},
      ReceiverEstimatedMaximumBitrate{5, 1000000, {6, 7}},
      RawPacket{204, 1, {0x81, 0xCC, 0x00, 0x02, 0, 0, 0, 1, 'n', 'a', 'm', 'e'}},
  };
  auto bytes = marshal(all);
  auto back = parse(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, all);
}

TEST(Rtcp, RembKeepsEighteenBitsOfMantissa) {
  for (auto [in, out] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 0},
                                                                   {150000, 150000},
                                                                   {1000001, 1000000},
                                                                   {25000000, 24999936},
                                                                   {1ULL << 40, 1ULL << 40}}) {
    std::vector<Packet> p = {ReceiverEstimatedMaximumBitrate{1, in, {2}}};
    auto back = parse(marshal(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<ReceiverEstimatedMaximumBitrate>((*back)[0]).bitrate, out) << in;
  }
  // Exponent 63 with a full mantissa does not fit 64 bits: saturates.
  std::vector<uint8_t> huge = {0x8F, 0xCE, 0,   4,   0,   0,   0, 1,    0,    0,
                               0,    0,    'R', 'E', 'M', 'B', 0, 0xFF, 0xFF, 0xFF};
  auto back = parse(huge);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ReceiverEstimatedMaximumBitrate>((*back)[0]).bitrate, UINT64_MAX);
}

TEST(Rtcp, NackListsAndPairsAgree) {
  std::vector<uint16_t> seqs = {65534, 65535, 0, 15, 16, 40};
  auto pairs = TransportLayerNack::pairs_for(seqs);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (NackPair{65534, 0x0003}));  // 65535 and 0 ride along
  EXPECT_EQ(pairs[1], (NackPair{15, 0x0001}));     // 17 after 65534: a new pair
  EXPECT_EQ(pairs[2], (NackPair{40, 0}));
  TransportLayerNack nack{1, 2, pairs};
  EXPECT_EQ(nack.sequence_numbers(), seqs);
}

TEST(Rtcp, KeepsFeedbackItDoesNotReadAsRaw) {
  // Transport-wide congestion control feedback (RTPFB FMT 15).
  std::vector<uint8_t> twcc = {0x8F, 0xCD, 0x00, 0x04, 0, 0, 0, 1, 0, 0,
                               0,    2,    0,    1,    0, 1, 0, 0, 0, 0};
  auto back = parse(twcc);
  ASSERT_TRUE(back);
  const auto& raw = std::get<RawPacket>((*back)[0]);
  EXPECT_EQ(raw.type, 205);
  EXPECT_EQ(raw.count, 15);
  EXPECT_EQ(raw.data, twcc);
}

TEST(Rtcp, ReadsPaddedPackets) {
  // RR without blocks, padded by 4 bytes.
  std::vector<uint8_t> rr = {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 9, 0, 0, 0, 4};
  auto back = parse(rr);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(std::get<ReceiverReport>((*back)[0]), (ReceiverReport{9, {}}));
}

TEST(Rtcp, RefusesMalformedCompounds) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"short header", {0x80, 0xC9}},
      {"version 1", {0x40, 0xC9, 0, 1, 0, 0, 0, 1}},
      {"length past end", {0x80, 0xC9, 0, 5, 0, 0, 0, 1}},
      {"blocks past packet", {0x81, 0xC9, 0, 1, 0, 0, 0, 1}},
      {"short SR", {0x80, 0xC8, 0, 1, 0, 0, 0, 1}},
      {"SDES item past end", {0x81, 0xCA, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"SDES without end", {0x81, 0xCA, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}},
      {"bad padding", {0xA0, 0xC9, 0, 1, 0, 0, 0, 9}},
      {"short PLI", {0x81, 0xCE, 0, 1, 0, 0, 0, 1}},
      {"REMB ssrcs past end",
       {0x8F, 0xCE, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0, 0, 1}},
      {"trailing bytes", {0x80, 0xC9, 0, 1, 0, 0, 0, 1, 0x80}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(parse(bytes)) << name;
}

}  // namespace
}  // namespace rtc::rtcp

namespace rtc::rtcp {
namespace {

// Mutated and random input: parsing never reads past the buffer (run under ASan) and what parses
// writes back to something that parses and writes the same again (REMB rounds once).
TEST(Rtcp, SurvivesMutatedInput) {
  std::mt19937 rng(12345);
  std::vector<Packet> seed_packets = {SenderReport{1, 2, 3, 4, 5, {{1, 2, 3, 4, 5, 6, 7}}},
                                      SourceDescription{{{1, {{kSdesCname, "abc"}}}}},
                                      TransportLayerNack{1, 2, {{100, 3}}},
                                      ReceiverEstimatedMaximumBitrate{5, 300000, {6}},
                                      Goodbye{{1}, "x"},
                                      FullIntraRequest{1, 0, {{2, 3}}}};
  auto seed = marshal(seed_packets);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> data = seed;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 3 == 0) data.resize(rng() % data.size());
    if (rng() % 10 == 0) {
      data.resize(rng() % 64);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
    }
    auto parsed = parse(data);
    if (!parsed) continue;
    auto bytes = marshal(*parsed);
    auto again = parse(bytes);
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(marshal(*again), bytes) << i;
  }
}

}  // namespace
}  // namespace rtc::rtcp
