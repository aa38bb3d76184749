// One decrypted media datagram from the peer, read as the media session reads it: RTCP (RFC 5761
// demultiplexing) as a compound packet whose sender reports reach the receive statistics, RTP as
// a packet whose header feeds them. What reads also writes back and reads again as itself.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <variant>

#include "interceptors.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"

namespace {

// A REMB at the top of the range saturates on reading and is rounded on writing.
bool saturated(const std::vector<rtc::rtcp::Packet>& packets) {
  for (const auto& p : packets)
    if (const auto* remb = std::get_if<rtc::rtcp::ReceiverEstimatedMaximumBitrate>(&p);
        remb && remb->bitrate == std::numeric_limits<uint64_t>::max())
      return true;
  return false;
}

void read_rtcp(std::span<const uint8_t> bytes) {
  auto packets = rtc::rtcp::parse(bytes);
  if (!packets) return;
  auto again = rtc::rtcp::parse(rtc::rtcp::marshal(*packets));
  if (!again || (!saturated(*packets) && *again != *packets)) std::abort();
  rtc::ReceiverStats stats(1, 90000);
  auto now = std::chrono::steady_clock::now();
  for (const auto& p : *packets) {
    if (const auto* sr = std::get_if<rtc::rtcp::SenderReport>(&p)) stats.on_sender_report(*sr, now);
    if (const auto* nack = std::get_if<rtc::rtcp::TransportLayerNack>(&p))
      (void)nack->sequence_numbers();
  }
}

void read_rtp(std::span<const uint8_t> bytes) {
  auto packet = rtc::rtp::Packet::parse(bytes);
  if (!packet) return;
  auto again = rtc::rtp::Packet::parse(packet->marshal());
  if (!again || *again != *packet) std::abort();
  // The same header twice and then a step on: the statistics see a repeat and an advance.
  rtc::ReceiverStats stats(packet->header.ssrc, 90000);
  auto now = std::chrono::steady_clock::now();
  stats.on_received(packet->header, now);
  stats.on_received(packet->header, now);
  auto next = packet->header;
  next.sequence_number = static_cast<uint16_t>(next.sequence_number + 0x8001);
  next.timestamp += 0x80000000u;
  stats.on_received(next, now + std::chrono::milliseconds(20));
  (void)stats.report(now + std::chrono::seconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (rtc::rtp::is_rtcp(bytes))
    read_rtcp(bytes);
  else
    read_rtp(bytes);
  return 0;
}
