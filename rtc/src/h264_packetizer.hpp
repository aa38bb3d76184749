// H.264 over RTP (RFC 6184, packetization-mode 1): Annex B access units become single NAL unit
// packets, STAP-A for the parameter sets, and FU-A fragments for units larger than a packet.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace rtc {

inline constexpr size_t kDefaultRtpPayloadSize = 1200;

// NAL units of an Annex B byte stream, start codes (3 or 4 bytes) removed, empty units skipped.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream);

class H264Packetizer {
 public:
  explicit H264Packetizer(size_t max_payload = kDefaultRtpPayloadSize)
      : max_payload_(max_payload) {}

  // Calls `emit` once per RTP payload in order; `last` marks the access unit's final payload.
  // Access-unit delimiters and filler data are not sent.
  using Emit = std::function<void(std::span<const uint8_t> payload, bool last)>;
  void packetize(std::span<const uint8_t> access_unit, const Emit& emit);

 private:
  size_t max_payload_;
  std::vector<uint8_t> scratch_;
};

}  // namespace rtc
