// RTCP packets (RFC 3550, 4585, 5104) and the REMB message, read from and written to compound
// packets. Kinds the stack does not act on are kept as raw packets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace rtc::rtcp {

inline constexpr uint8_t kTypeSenderReport = 200;
inline constexpr uint8_t kTypeReceiverReport = 201;
inline constexpr uint8_t kTypeSourceDescription = 202;
inline constexpr uint8_t kTypeGoodbye = 203;
inline constexpr uint8_t kTypeTransportFeedback = 205;
inline constexpr uint8_t kTypePayloadFeedback = 206;

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;          // of 256
  uint32_t total_lost = 0;            // 24 bits
  uint32_t last_sequence_number = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t last_sender_report = 0;  // LSR: middle 32 bits of the NTP time of the last SR
  uint32_t delay = 0;               // DLSR, 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const ReceiverReport&) const = default;
};

inline constexpr uint8_t kSdesCname = 1;

struct SdesItem {
  uint8_t type = kSdesCname;
  std::string text;
  bool operator==(const SdesItem&) const = default;
};

struct SdesChunk {
  uint32_t source = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

// Generic NACK (RFC 4585 6.2.1): each pair names one lost packet and up to 16 after it.
struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_packets = 0;  // bit i: packet_id + i + 1 is lost as well
  bool operator==(const NackPair&) const = default;
};

struct TransportLayerNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;
  bool operator==(const TransportLayerNack&) const = default;

  std::vector<uint16_t> sequence_numbers() const;
  static std::vector<NackPair> pairs_for(std::span<const uint16_t> sorted_sequence_numbers);
};

struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};

struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb), an application-layer feedback.
struct ReceiverEstimatedMaximumBitrate {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate = 0;  // bit/s, as exponent and mantissa on the wire (rounded down on write)
  std::vector<uint32_t> ssrcs;
  bool operator==(const ReceiverEstimatedMaximumBitrate&) const = default;
};

// Any other packet, whole (header included).
struct RawPacket {
  uint8_t type = 0;
  uint8_t count = 0;  // the five bits after version and padding (FMT for feedback)
  std::vector<uint8_t> data;
  bool operator==(const RawPacket&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye,
                            TransportLayerNack, PictureLossIndication, FullIntraRequest,
                            ReceiverEstimatedMaximumBitrate, RawPacket>;

// All packets of a compound packet, in order. A compound packet whose length fields do not add up
// is refused as a whole.
base::Result<std::vector<Packet>> parse(std::span<const uint8_t> compound);

void marshal_to(const Packet& packet, std::vector<uint8_t>& out);
std::vector<uint8_t> marshal(std::span<const Packet> packets);

}  // namespace rtc::rtcp
