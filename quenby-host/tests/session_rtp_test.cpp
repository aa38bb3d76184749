// VP9 and AV1 packetisers: descriptors, chunking, wrap-around and the OBU walk.
#include <gtest/gtest.h>

#include <vector>

#include "quenby_host/peer_session.hpp"

namespace ps = quenby_host::peer_session;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds k30Fps{33'333'333};

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (n) v[0] = first;
  return v;
}

std::vector<std::uint8_t> head(const rtc::rtp::Packet& p, std::size_t n) {
  return {p.payload.begin(), p.payload.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Every packet: version 2, no padding, extension or CSRC, SSRC 0, payload at most 1200 bytes.
void expect_plain_headers(const std::vector<rtc::rtp::Packet>& packets, std::uint8_t pt) {
  for (const auto& p : packets) {
    EXPECT_EQ(p.header.version, 2);
    EXPECT_FALSE(p.header.padding);
    EXPECT_FALSE(p.header.extension);
    EXPECT_TRUE(p.header.csrc.empty());
    EXPECT_EQ(p.header.ssrc, 0u);
    EXPECT_EQ(p.header.payload_type, pt);
    EXPECT_LE(p.payload.size(), ps::kMaxRtpPayload);
  }
}

// An OBU with a size field and `size` payload bytes (LEB128 size, up to two bytes here).
std::vector<std::uint8_t> obu(int type, std::size_t size) {
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>(type << 3 | 0x02)};
  if (size >= 0x80) v.push_back(static_cast<std::uint8_t>(0x80 | (size & 0x7F)));
  v.push_back(static_cast<std::uint8_t>(size >> (size >= 0x80 ? 7 : 0)));
  // Frames and frame headers start as inter frames (show_existing 0, frame type 1).
  for (std::size_t i = 0; i < size; ++i)
    v.push_back(static_cast<std::uint8_t>(i == 0 ? 0x30 : i * 13 + type));
  return v;
}

// The element as sent: size flag cleared, size bytes gone.
std::vector<std::uint8_t> element_of(const std::vector<std::uint8_t>& o) {
  std::vector<std::uint8_t> e{static_cast<std::uint8_t>(o[0] & 0x7D)};
  std::size_t p = 1;
  while (o[p] & 0x80) ++p;
  e.insert(e.end(), o.begin() + static_cast<std::ptrdiff_t>(p + 1), o.end());
  return e;
}

// Reads one frame's packets the way the AV1 payload format defines them, back into elements.
std::vector<std::vector<std::uint8_t>> depacketize(const std::vector<rtc::rtp::Packet>& packets) {
  std::vector<std::vector<std::uint8_t>> out;
  bool open = false;
  for (const auto& packet : packets) {
    const auto& b = packet.payload;
    const bool z = (b[0] & 0x80) != 0;
    const int w = (b[0] >> 4) & 3;
    EXPECT_EQ(z, open) << "a fragment must continue exactly where the last packet left off";
    std::size_t pos = 1;
    int index = 0;
    while (pos < b.size()) {
      std::size_t length = 0;
      if (w != 0 && index == w - 1) {
        length = b.size() - pos;
      } else {
        for (int shift = 0;; shift += 7) {
          const std::uint8_t byte = b.at(pos++);
          length |= static_cast<std::size_t>(byte & 0x7F) << shift;
          if ((byte & 0x80) == 0) break;
        }
      }
      if (pos + length > b.size()) {
        ADD_FAILURE() << "element runs past the packet";
        return out;
      }
      std::vector<std::uint8_t> piece(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                      b.begin() + static_cast<std::ptrdiff_t>(pos + length));
      if (index == 0 && z && !out.empty()) {
        out.back().insert(out.back().end(), piece.begin(), piece.end());
      } else {
        out.push_back(std::move(piece));
      }
      pos += length;
      ++index;
    }
    if (w != 0) {
      EXPECT_EQ(index, w);
    }
    open = (b[0] & 0x40) != 0;
  }
  EXPECT_FALSE(open);
  return out;
}

}  // namespace

TEST(RtpTimestamp, AdvanceFollowsDuration) {
  EXPECT_EQ(ps::rtp_timestamp_advance(k30Fps), 2999u);
  EXPECT_EQ(ps::rtp_timestamp_advance(40ms), 3600u);
  EXPECT_EQ(ps::rtp_timestamp_advance(1s), 90000u);
  EXPECT_EQ(ps::rtp_timestamp_advance(0ns), 1u);
  EXPECT_EQ(ps::rtp_timestamp_advance(std::chrono::hours(24 * 365)), 4294967295u);
}

TEST(Vp9Packetizer, KeyframeSplitsIntoThreeWithWrappingSequence) {
  ps::Vp9RtpPacketizerState state{
      .timestamp = 4294967000u, .sequence_number = 65535, .picture_id = 0x1234};
  const auto frame = bytes_of(2500, 0x00);
  const auto packets = ps::packetize_vp9_frame(state, frame, k30Fps, true);
  ASSERT_EQ(packets.size(), 3u);
  expect_plain_headers(packets, 98);
  EXPECT_EQ(packets[0].payload.size(), 1200u);
  EXPECT_EQ(packets[1].payload.size(), 1200u);
  EXPECT_EQ(packets[2].payload.size(), 109u);
  EXPECT_EQ(head(packets[0], 3), (std::vector<std::uint8_t>{0x98, 0x92, 0x34}));
  EXPECT_EQ(head(packets[1], 3), (std::vector<std::uint8_t>{0x90, 0x92, 0x34}));
  EXPECT_EQ(head(packets[2], 3), (std::vector<std::uint8_t>{0x94, 0x92, 0x34}));
  EXPECT_EQ(packets[0].header.sequence_number, 65535);
  EXPECT_EQ(packets[1].header.sequence_number, 0);
  EXPECT_EQ(packets[2].header.sequence_number, 1);
  EXPECT_FALSE(packets[0].header.marker);
  EXPECT_FALSE(packets[1].header.marker);
  EXPECT_TRUE(packets[2].header.marker);
  for (const auto& p : packets) EXPECT_EQ(p.header.timestamp, 4294967000u);
  // The chunks put back together are the frame.
  std::vector<std::uint8_t> joined;
  for (const auto& p : packets) joined.insert(joined.end(), p.payload.begin() + 3, p.payload.end());
  EXPECT_EQ(joined, frame);
  EXPECT_EQ(state.picture_id, 0x1235);
  EXPECT_EQ(state.sequence_number, 2);
  EXPECT_EQ(state.timestamp, static_cast<std::uint32_t>(4294967000u + 2999u));
}

TEST(Vp9Packetizer, DescriptorFollowsTheUncompressedHeader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool keyframe;
    std::vector<std::uint8_t> descriptor;  // of the single packet, picture id 0x0105
  };
  const std::vector<Case> cases = {
      {"inter frame", bytes_of(100, 0x86), false, {0xDC, 0x81, 0x05, 0x02}},
      {"key frame type", bytes_of(100, 0x82), false, {0x9C, 0x81, 0x05}},
      {"show existing (one byte)", {0x88 | 0x03}, false, {0xDC, 0x81, 0x05, 0x02}},
      {"bad frame marker", bytes_of(100, 0x42), false, {0xDC, 0x81, 0x05, 0x02}},
      {"profile 3 key frame", bytes_of(100, 0xB0), false, {0x9C, 0x81, 0x05}},
      {"profile 3 show existing", bytes_of(100, 0xB4), false, {0xDC, 0x81, 0x05, 0x02}},
      {"keyframe flag wins", bytes_of(100, 0x86), true, {0x9C, 0x81, 0x05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ps::Vp9RtpPacketizerState state{.timestamp = 0, .sequence_number = 10, .picture_id = 0x0105};
    const auto packets = ps::packetize_vp9_frame(state, c.frame, k30Fps, c.keyframe);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(head(packets[0], c.descriptor.size()), c.descriptor);
    EXPECT_EQ(packets[0].payload.size(), c.descriptor.size() + c.frame.size());
    EXPECT_TRUE(packets[0].header.marker);
  }
}

TEST(Vp9Packetizer, DependentFramesUseSmallerChunksAndPictureIdWraps) {
  ps::Vp9RtpPacketizerState state{.timestamp = 5, .sequence_number = 0, .picture_id = 0x7FFF};
  const auto packets = ps::packetize_vp9_frame(state, bytes_of(1196 * 2 + 1, 0x86), k30Fps, false);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].payload.size(), 1200u);
  EXPECT_EQ(packets[2].payload.size(), 5u);
  EXPECT_EQ(head(packets[0], 4), (std::vector<std::uint8_t>{0xD8, 0xFF, 0xFF, 0x02}));
  EXPECT_EQ(head(packets[1], 4), (std::vector<std::uint8_t>{0xD0, 0xFF, 0xFF, 0x02}));
  EXPECT_EQ(head(packets[2], 4), (std::vector<std::uint8_t>{0xD4, 0xFF, 0xFF, 0x02}));
  EXPECT_EQ(state.picture_id, 0);
}

TEST(Vp9Packetizer, EmptyFrameLeavesStateAlone) {
  ps::Vp9RtpPacketizerState state{.timestamp = 7, .sequence_number = 8, .picture_id = 9};
  EXPECT_TRUE(ps::packetize_vp9_frame(state, {}, k30Fps, true).empty());
  EXPECT_EQ(state.timestamp, 7u);
  EXPECT_EQ(state.sequence_number, 8);
  EXPECT_EQ(state.picture_id, 9);
}

TEST(Av1Packetizer, TemporalDelimiterDroppedAndSizeFieldRemoved) {
  // Temporal delimiter, then a sequence header (type 1) with a size field of 3.
  const std::vector<std::uint8_t> frame = {0x12, 0x00, 0x0A, 0x03, 0xAA, 0xBB, 0xCC};
  ps::Av1RtpPacketizerState state{.timestamp = 100, .sequence_number = 1};
  const auto packets = ps::packetize_av1_frame(state, frame, k30Fps, true);
  ASSERT_EQ(packets.size(), 1u);
  expect_plain_headers(packets, 96);
  EXPECT_EQ(packets[0].payload, (std::vector<std::uint8_t>{0x18, 0x08, 0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(packets[0].header.marker);
  EXPECT_EQ(state.sequence_number, 2);
  EXPECT_EQ(state.timestamp, 100u + 2999u);
}

TEST(Av1Packetizer, ElementSizesAroundTheChunkLimit) {
  struct Case {
    std::size_t element_size;
    bool keyframe;
    std::vector<std::uint8_t> headers;
    std::vector<std::size_t> payload_sizes;
  };
  const std::vector<Case> cases = {
      {1199, false, {0x10}, {1200}},
      {1200, false, {0x50, 0x90}, {1200, 2}},
      {1200, true, {0x58, 0x90}, {1200, 2}},
      {1199 * 2 + 5, false, {0x50, 0xD0, 0x90}, {1200, 1200, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element_size);
    // A frame OBU (type 6) without a size field: the element is the header and the rest.
    std::vector<std::uint8_t> frame(c.element_size, 0x55);
    frame[0] = 0x30;
    ps::Av1RtpPacketizerState state{.timestamp = 0, .sequence_number = 65535};
    const auto packets = ps::packetize_av1_frame(state, frame, k30Fps, c.keyframe);
    ASSERT_EQ(packets.size(), c.headers.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].payload[0], c.headers[i]);
      EXPECT_EQ(packets[i].payload.size(), c.payload_sizes[i]);
      EXPECT_EQ(packets[i].header.marker, i + 1 == packets.size());
    }
    EXPECT_EQ(packets[0].header.sequence_number, 65535);
    EXPECT_EQ(packets[1 % packets.size()].header.sequence_number, packets.size() > 1 ? 0 : 65535);
  }
}

TEST(Av1Packetizer, MalformedAndDegenerateBitstreams) {
  ps::Av1RtpPacketizerState state{};
  // Only a temporal delimiter: the whole frame goes out as one element, size bit cleared.
  auto packets =
      ps::packetize_av1_frame(state, std::vector<std::uint8_t>{0x12, 0x00}, k30Fps, false);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, (std::vector<std::uint8_t>{0x10, 0x10, 0x00}));

  // The second OBU's size runs past the end: only the first is sent (an inter frame: its
  // first payload byte marks no key frame).
  packets = ps::packetize_av1_frame(
      state, std::vector<std::uint8_t>{0x32, 0x02, 0x41, 0x02, 0x32, 0x09, 0x41}, k30Fps, false);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, (std::vector<std::uint8_t>{0x10, 0x30, 0x41, 0x02}));

  // Two OBUs share one packet (W = 2, the first with a length field); the extension byte stays.
  packets = ps::packetize_av1_frame(
      state, std::vector<std::uint8_t>{0x32, 0x01, 0x07, 0x36, 0xE8, 0x01, 0x09}, k30Fps, true);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload,
            (std::vector<std::uint8_t>{0x28, 0x02, 0x30, 0x07, 0x34, 0xE8, 0x09}));
  EXPECT_TRUE(packets[0].header.marker);

  // A forbidden bit at the start: nothing walks, the frame is sent whole.
  packets = ps::packetize_av1_frame(state, std::vector<std::uint8_t>{0x82, 0x01}, k30Fps, false);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload, (std::vector<std::uint8_t>{0x10, 0x80, 0x01}));

  const auto before = state;
  EXPECT_TRUE(ps::packetize_av1_frame(state, {}, k30Fps, true).empty());
  EXPECT_EQ(state.sequence_number, before.sequence_number);
  EXPECT_EQ(state.timestamp, before.timestamp);
}

// A temporal unit of several OBUs reaches the receiver as one frame: after the first packet
// every packet continues a fragment (Z) and every packet but the last ends in one (Y). Chromium
// starts a frame at a packet without Z and ends it at one without Y, so a key frame sent as one
// element per packet (a lone sequence header, then the frame OBU without N) never decodes.
TEST(Av1Packetizer, TemporalUnitsStayWholeAcrossPackets) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::size_t>> obus;  // type, payload size
    bool keyframe;
    std::size_t packets;
    std::uint8_t first_header;
  };
  const std::vector<Case> cases = {
      // Delimiter, sequence header, then a key frame in several packets: N, W = 2, Y.
      {"key frame", {{2, 0}, {1, 11}, {6, 3000}}, true, 3, 0x68},
      {"small key frame", {{2, 0}, {1, 11}, {6, 300}}, true, 1, 0x28},
      // Four elements: W = 0, every one length-prefixed.
      {"four elements", {{1, 11}, {5, 6}, {3, 40}, {4, 200}}, true, 1, 0x08},
      {"inter frame", {{2, 0}, {6, 2500}}, false, 3, 0x50},
      // The sequence header would end the first packet exactly: one byte is held back.
      {"boundary", {{2, 0}, {1, 1196}, {6, 500}}, true, 2, 0x58},
      {"padding dropped", {{2, 0}, {6, 30}, {15, 4}}, false, 1, 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> frame;
    std::vector<std::vector<std::uint8_t>> expected;
    for (const auto& [type, size] : c.obus) {
      const auto o = obu(type, size);
      frame.insert(frame.end(), o.begin(), o.end());
      if (type != 2 && type != 15) expected.push_back(element_of(o));
    }
    ps::Av1RtpPacketizerState state{.timestamp = 9, .sequence_number = 65534};
    const auto packets = ps::packetize_av1_frame(state, frame, k30Fps, c.keyframe);
    expect_plain_headers(packets, 96);
    ASSERT_EQ(packets.size(), c.packets);
    EXPECT_EQ(packets[0].payload[0], c.first_header);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const std::uint8_t h = packets[i].payload[0];
      EXPECT_EQ((h & 0x80) != 0, i > 0) << i;
      EXPECT_EQ((h & 0x40) != 0, i + 1 < packets.size()) << i;
      EXPECT_EQ((h & 0x08) != 0, c.keyframe && i == 0) << i;
      EXPECT_EQ(packets[i].header.marker, i + 1 == packets.size()) << i;
      EXPECT_EQ(packets[i].header.timestamp, 9u);
      EXPECT_EQ(packets[i].header.sequence_number, static_cast<std::uint16_t>(65534 + i));
    }
    EXPECT_EQ(depacketize(packets), expected);
  }
}
