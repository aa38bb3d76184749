#include "h264_packetizer.hpp"

#include <gtest/gtest.h>

namespace rtc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes nal(uint8_t header, size_t size) {
  Bytes b{header};
  for (size_t i = 1; i < size; ++i) b.push_back(static_cast<uint8_t>(i % 251 + 1));
  return b;
}

Bytes annex_b(const std::vector<Bytes>& nals, bool long_codes = true) {
  Bytes out;
  for (const auto& n : nals) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Out {
  Bytes payload;
  bool last;
};

std::vector<Out> packetize(const Bytes& au, size_t mtu = 1200) {
  H264Packetizer p(mtu);
  std::vector<Out> out;
  p.packetize(au, [&](std::span<const uint8_t> payload, bool last) {
    out.push_back({{payload.begin(), payload.end()}, last});
  });
  return out;
}

TEST(H264, SplitsAnnexBStreams) {
  Bytes a = nal(0x67, 10), b = nal(0x68, 4), c = nal(0x65, 30);
  for (bool long_codes : {true, false}) {
    auto stream = annex_b({a, b, c}, long_codes);
    auto units = split_annex_b(stream);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), a);
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), b);
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), c);
  }
  // Mixed start codes, empty units, trailing zero bytes.
  Bytes mixed = {0, 0, 1, 0, 0, 0, 1, 0x41, 7, 0, 0, 0, 0, 1, 0x41, 8, 0, 0};
  auto units = split_annex_b(mixed);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x41, 7}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x41, 8}));
  // No start code: the whole buffer is one unit.
  EXPECT_EQ(split_annex_b(Bytes{0x41, 1, 2}).size(), 1u);
  EXPECT_TRUE(split_annex_b(Bytes{}).empty());
}

TEST(H264, KeyframeBecomesStapAThenFuA) {
  Bytes aud = {0x09, 0xF0}, sps = nal(0x67, 12), pps = nal(0x68, 5), idr = nal(0x65, 3000);
  auto out = packetize(annex_b({aud, sps, pps, idr}));
  ASSERT_EQ(out.size(), 4u);  // STAP-A, then 2999 bytes in FU-A chunks of 1198
  // STAP-A: NRI of the parameter sets, sizes before each unit.
  Bytes stap = {0x78, 0, 12};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 5});
  stap.insert(stap.end(), pps.begin(), pps.end());
  EXPECT_EQ(out[0].payload, stap);
  EXPECT_FALSE(out[0].last);
  Bytes rebuilt = {static_cast<uint8_t>((out[1].payload[0] & 0xE0) | (out[1].payload[1] & 0x1F))};
  for (size_t i = 1; i < 4; ++i) {
    const auto& p = out[i].payload;
    EXPECT_LE(p.size(), 1200u);
    EXPECT_EQ(p[0], 0x7C);  // NRI 3, FU-A
    EXPECT_EQ(p[1] & 0x80, i == 1 ? 0x80 : 0) << i;
    EXPECT_EQ(p[1] & 0x40, i == 3 ? 0x40 : 0) << i;
    EXPECT_EQ(p[1] & 0x1F, 5);
    EXPECT_EQ(out[i].last, i == 3);
    rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(out[1].payload.size(), 1200u);
  EXPECT_EQ(rebuilt, idr);
}

TEST(H264, SizesAtThePayloadLimit) {
  struct Case {
    size_t nal_size;
    size_t packets;
  };
  for (auto c : {Case{1, 1}, Case{1200, 1}, Case{1201, 2}, Case{2397, 2}, Case{2398, 3}}) {
    auto out = packetize(annex_b({nal(0x41, c.nal_size)}));
    ASSERT_EQ(out.size(), c.packets) << c.nal_size;
    EXPECT_TRUE(out.back().last);
    for (const auto& o : out) EXPECT_LE(o.payload.size(), 1200u);
  }
}

TEST(H264, SingleUnitsAndLoneParameterSets) {
  Bytes sei = nal(0x06, 20), slice = nal(0x41, 500), sps = nal(0x67, 10), filler = nal(0x0C, 50);
  auto out = packetize(annex_b({sei, sps, slice, filler}));
  ASSERT_EQ(out.size(), 3u);  // filler data is not sent
  EXPECT_EQ(out[0].payload, sei);
  EXPECT_EQ(out[1].payload, sps);  // alone: no aggregation
  EXPECT_EQ(out[2].payload, slice);
  EXPECT_TRUE(out[2].last);
  EXPECT_FALSE(out[1].last);
  // Parameter sets at the end of an access unit carry the marker.
  out = packetize(annex_b({nal(0x67, 10), nal(0x68, 4)}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].last);
  EXPECT_TRUE(packetize({}).empty());
}

}  // namespace
}  // namespace rtc
