// RTP packets (RFC 3550) with header extensions (RFC 8285), CSRCs and padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace rtc::rtp {

inline constexpr uint16_t kOneByteProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteProfile = 0x1000;

struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  uint16_t extension_profile = 0;
  // For the one- and two-byte profiles, one entry per element; for any other profile a single
  // entry with id 0 holding the raw extension words.
  std::vector<Extension> extensions;

  bool operator==(const Header&) const = default;

  size_t marshal_size() const;
  // Writes the header into `out` (at least marshal_size() bytes); returns the bytes written.
  size_t marshal_to(std::span<uint8_t> out) const;
  // Reads a header; `size` receives the header length including extensions.
  static base::Result<Header> parse(std::span<const uint8_t> data, size_t& size);
};

struct Packet {
  Header header;
  std::vector<uint8_t> payload;
  uint8_t padding_size = 0;  // bytes of padding after the payload, the last one included

  bool operator==(const Packet&) const = default;

  size_t marshal_size() const { return header.marshal_size() + payload.size() + padding_size; }
  std::vector<uint8_t> marshal() const;
  static base::Result<Packet> parse(std::span<const uint8_t> data);
};

// RTP or RTCP in one datagram (RFC 5761): RTCP packet types 192..223 sit where RTP puts the marker
// bit and payload type.
bool is_rtcp(std::span<const uint8_t> datagram);

}  // namespace rtc::rtp
