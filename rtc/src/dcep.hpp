// The data-channel establishment protocol (RFC 8832) and the payload identifiers of RFC 8831.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace rtc::dcep {

inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kMessageAck = 0x02;
inline constexpr uint8_t kMessageOpen = 0x03;

inline constexpr uint8_t kChannelReliable = 0x00;
inline constexpr uint8_t kChannelPartialReliableRexmit = 0x01;
inline constexpr uint8_t kChannelPartialReliableTimed = 0x02;
inline constexpr uint8_t kChannelUnorderedBit = 0x80;

struct Open {
  bool ordered = true;
  std::optional<uint32_t> max_retransmits;
  std::optional<uint32_t> max_packet_lifetime;  // milliseconds
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
  friend bool operator==(const Open&, const Open&) = default;
};

struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

using Message = std::variant<Open, Ack>;

base::Result<Message> parse(std::span<const uint8_t> data);
std::vector<uint8_t> serialize(const Open& open);
std::vector<uint8_t> serialize(const Ack&);

}  // namespace rtc::dcep
