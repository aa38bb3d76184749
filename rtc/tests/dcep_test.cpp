#include "dcep.hpp"

#include <gtest/gtest.h>

namespace rtc::dcep {
namespace {

TEST(Dcep, OpenRoundTripsEveryChannelType) {
  const Open cases[] = {
      {.ordered = true,
       .max_retransmits = {},
       .max_packet_lifetime = {},
       .priority = 256,
       .label = "cv-control-v1",
       .protocol = ""},
      {.ordered = false,
       .max_retransmits = {},
       .max_packet_lifetime = {},
       .priority = 0,
       .label = "u",
       .protocol = "p"},
      {.ordered = true,
       .max_retransmits = 3,
       .max_packet_lifetime = {},
       .priority = 0,
       .label = "r",
       .protocol = ""},
      {.ordered = false,
       .max_retransmits = 0,
       .max_packet_lifetime = {},
       .priority = 0,
       .label = "",
       .protocol = ""},
      {.ordered = true,
       .max_retransmits = {},
       .max_packet_lifetime = 150,
       .priority = 0,
       .label = "t",
       .protocol = ""},
      {.ordered = false,
       .max_retransmits = {},
       .max_packet_lifetime = 0,
       .priority = 0,
       .label = "\xe4\xb8\xad",
       .protocol = ""},
  };
  for (const auto& o : cases) {
    auto bytes = serialize(o);
    auto back = parse(bytes);
    ASSERT_TRUE(back) << o.label;
    EXPECT_EQ(std::get<Open>(*back), o) << o.label;
  }
}

TEST(Dcep, WireLayoutOfOpenAndAck) {
  Open o{.ordered = false,
         .max_retransmits = 5,
         .max_packet_lifetime = {},
         .priority = 0,
         .label = "ab",
         .protocol = "c"};
  EXPECT_EQ(serialize(o),
            (std::vector<uint8_t>{0x03, 0x81, 0, 0, 0, 0, 0, 5, 0, 2, 0, 1, 'a', 'b', 'c'}));
  EXPECT_EQ(serialize(Ack{}), (std::vector<uint8_t>{0x02}));
  EXPECT_TRUE(std::holds_alternative<Ack>(*parse(std::vector<uint8_t>{0x02})));
}

TEST(Dcep, RefusesMalformedMessages) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x07},
      {0x03, 0x00, 0, 0},
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a'},  // label longer than the message
      {0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       // unknown channel type
  };
  for (const auto& b : bad) EXPECT_FALSE(parse(b)) << b.size();
}

}  // namespace
}  // namespace rtc::dcep
