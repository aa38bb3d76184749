#include "rtc/rtp.hpp"

#include <gtest/gtest.h>

#include <random>

namespace rtc::rtp {
namespace {

TEST(RtpPacket, WritesTheWireLayout) {
  Packet p;
  p.header.marker = true;
  p.header.payload_type = 102;
  p.header.sequence_number = 0x1234;
  p.header.timestamp = 0xAABBCCDD;
  p.header.ssrc = 0x01020304;
  p.payload = {0xDE, 0xAD};
  std::vector<uint8_t> want = {0x80, 0xE6, 0x12, 0x34, 0xAA, 0xBB, 0xCC,
                               0xDD, 0x01, 0x02, 0x03, 0x04, 0xDE, 0xAD};
  EXPECT_EQ(p.marshal(), want);
  auto back = Packet::parse(want);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
}

TEST(RtpPacket, RoundTripsCsrcExtensionsAndPadding) {
  struct Case {
    uint16_t profile;
    std::vector<Extension> extensions;
  };
  std::vector<Case> cases = {
      {kOneByteProfile, {{1, {0x11}}, {3, {1, 2, 3, 4, 5}}, {14, std::vector<uint8_t>(16, 7)}}},
      {kTwoByteProfile, {{1, {}}, {200, std::vector<uint8_t>(40, 9)}}},
      {0x1234, {{0, {1, 2, 3, 4, 5, 6, 7, 8}}}},
  };
  for (const auto& c : cases) {
    Packet p;
    p.header.payload_type = 96;
    p.header.sequence_number = 65535;
    p.header.timestamp = 1;
    p.header.ssrc = 42;
    p.header.csrc = {7, 8};
    p.header.extension = true;
    p.header.extension_profile = c.profile;
    p.header.extensions = c.extensions;
    p.payload = std::vector<uint8_t>(300, 0x5A);
    p.padding_size = 5;
    auto bytes = p.marshal();
    EXPECT_EQ(bytes.size() % 4, 1u);  // 12 + 8 + ext (word aligned) + 300 + 5
    EXPECT_EQ(bytes.back(), 5);
    auto back = Packet::parse(bytes);
    ASSERT_TRUE(back) << back.error().text();
    p.header.padding = true;  // set on the wire by the padding
    EXPECT_EQ(*back, p) << "profile " << c.profile;
  }
}

TEST(RtpPacket, RefusesMalformedPackets) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"too short", {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"csrc past end", {0x82, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"extension header past end", {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE}},
      {"extension body past end",
       {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}},
      {"element past block",
       {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}},
      {"zero padding", {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0}},
      {"padding longer than payload", {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 3}},
      {"padding without payload", {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(Packet::parse(bytes)) << name;
}

TEST(RtpPacket, TellsRtcpFromRtp) {
  std::vector<uint8_t> rtp = {0x80, 0xE6, 0, 0};   // marker + PT 102
  std::vector<uint8_t> rtcp = {0x81, 0xC9, 0, 1};  // RR
  std::vector<uint8_t> psfb = {0x81, 0xCE, 0, 2};  // PLI
  EXPECT_FALSE(is_rtcp(rtp));
  EXPECT_TRUE(is_rtcp(rtcp));
  EXPECT_TRUE(is_rtcp(psfb));
}

}  // namespace
}  // namespace rtc::rtp

namespace rtc::rtp {
namespace {

TEST(RtpPacket, SurvivesMutatedInput) {
  std::mt19937 rng(777);
  Packet p;
  p.header.extension = true;
  p.header.extension_profile = kOneByteProfile;
  p.header.extensions = {{1, {1, 2}}, {2, {3}}};
  p.header.csrc = {9};
  p.payload.assign(40, 1);
  p.padding_size = 3;
  auto seed = p.marshal();
  for (int i = 0; i < 20000; ++i) {
    auto data = seed;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 3 == 0) data.resize(rng() % data.size());
    auto parsed = Packet::parse(data);
    if (!parsed) continue;
    auto again = Packet::parse(parsed->marshal());
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->payload, parsed->payload) << i;
    EXPECT_EQ(again->header.sequence_number, parsed->header.sequence_number) << i;
  }
}

}  // namespace
}  // namespace rtc::rtp
