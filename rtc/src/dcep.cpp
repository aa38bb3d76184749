#include "dcep.hpp"

namespace rtc::dcep {

base::Result<Message> parse(std::span<const uint8_t> d) {
  if (d.empty()) return base::fail("datachannel: empty control message");
  if (d[0] == kMessageAck) return Ack{};
  if (d[0] != kMessageOpen) return base::fail("datachannel: unknown control message type");
  if (d.size() < 12) return base::fail("datachannel: short DATA_CHANNEL_OPEN");
  uint8_t type = d[1];
  Open o;
  o.priority = static_cast<uint16_t>(d[2] << 8 | d[3]);
  uint32_t param = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
  size_t label_len = static_cast<size_t>(d[8] << 8 | d[9]);
  size_t protocol_len = static_cast<size_t>(d[10] << 8 | d[11]);
  if (d.size() < 12 + label_len + protocol_len)
    return base::fail("datachannel: truncated DATA_CHANNEL_OPEN");
  o.ordered = (type & kChannelUnorderedBit) == 0;
  switch (type & ~kChannelUnorderedBit) {
    case kChannelReliable:
      break;
    case kChannelPartialReliableRexmit:
      o.max_retransmits = param;
      break;
    case kChannelPartialReliableTimed:
      o.max_packet_lifetime = param;
      break;
    default:
      return base::fail("datachannel: unknown channel type");
  }
  o.label.assign(reinterpret_cast<const char*>(d.data() + 12), label_len);
  o.protocol.assign(reinterpret_cast<const char*>(d.data() + 12 + label_len), protocol_len);
  return o;
}

std::vector<uint8_t> serialize(const Open& o) {
  uint8_t type = kChannelReliable;
  uint32_t param = 0;
  if (o.max_retransmits) {
    type = kChannelPartialReliableRexmit;
    param = *o.max_retransmits;
  } else if (o.max_packet_lifetime) {
    type = kChannelPartialReliableTimed;
    param = *o.max_packet_lifetime;
  }
  if (!o.ordered) type |= kChannelUnorderedBit;
  auto label_len = static_cast<uint16_t>(std::min<size_t>(o.label.size(), 0xffff));
  auto protocol_len = static_cast<uint16_t>(std::min<size_t>(o.protocol.size(), 0xffff));
  std::vector<uint8_t> out{kMessageOpen,
                           type,
                           static_cast<uint8_t>(o.priority >> 8),
                           static_cast<uint8_t>(o.priority),
                           static_cast<uint8_t>(param >> 24),
                           static_cast<uint8_t>(param >> 16),
                           static_cast<uint8_t>(param >> 8),
                           static_cast<uint8_t>(param),
                           static_cast<uint8_t>(label_len >> 8),
                           static_cast<uint8_t>(label_len),
                           static_cast<uint8_t>(protocol_len >> 8),
                           static_cast<uint8_t>(protocol_len)};
  out.insert(out.end(), o.label.begin(), o.label.begin() + label_len);
  out.insert(out.end(), o.protocol.begin(), o.protocol.begin() + protocol_len);
  return out;
}

std::vector<uint8_t> serialize(const Ack&) { return {kMessageAck}; }

}  // namespace rtc::dcep
