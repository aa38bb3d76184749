// The stack's default RTP/RTCP helpers: the send history that answers NACKs, the counters behind
// sender reports, and the receive statistics behind receiver-report blocks (RFC 3550 A.3, A.8).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"

namespace rtc {

// NTP time (RFC 3550: seconds since 1900 in the upper 32 bits, fraction in the lower 32).
uint64_t ntp_time(std::chrono::system_clock::time_point t);
// The middle 32 bits, as LSR and DLSR use them.
inline uint32_t ntp_middle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// The round trip a report block about our stream shows (RFC 3550 6.4.1), from its echo of our
// last sender report and `now_middle` (ntp_middle of now); none without an echo or beyond 5 s.
std::optional<std::chrono::microseconds> round_trip(const rtcp::ReceptionReport& block,
                                                    uint32_t now_middle);

// Recently sent packets of one SSRC, by sequence number, as they went out before SRTP.
class SendHistory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SendHistory(size_t size = 1024);
  void add(uint16_t sequence_number, std::span<const uint8_t> packet);
  // The packet if it is still held.
  std::optional<std::vector<uint8_t>> find(uint16_t sequence_number) const;
  // The packet for a NACK, marked resent at `now`; none when it is not held or was resent less
  // than `spacing` (a round trip) ago. A receiver repeats its NACK on its own clock, which knows
  // nothing of a queue on the way: answering every repeat sends copies that are still in that
  // queue, and on a narrow link they crowd out the new packets.
  std::optional<std::vector<uint8_t>> take_for_resend(uint16_t sequence_number,
                                                      Clock::time_point now,
                                                      Clock::duration spacing);

 private:
  struct Slot {
    bool used = false;
    uint16_t sequence_number = 0;
    std::vector<uint8_t> packet;
    std::optional<Clock::time_point> resent;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
};

// What a sender report says about one outgoing stream.
class SenderStats {
 public:
  explicit SenderStats(uint32_t ssrc, uint32_t clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}
  void on_sent(const rtp::Header& header, size_t payload_size,
               std::chrono::system_clock::time_point now);
  // None before the first packet.
  std::optional<rtcp::SenderReport> report(std::chrono::system_clock::time_point now) const;
  uint32_t ssrc() const { return ssrc_; }

 private:
  mutable std::mutex mutex_;
  uint32_t ssrc_;
  uint32_t clock_rate_;
  bool sent_ = false;
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;
  uint32_t last_rtp_time_ = 0;
  std::chrono::system_clock::time_point last_sent_;
};

// Receive statistics of one incoming stream, for the report block about it.
class ReceiverStats {
 public:
  explicit ReceiverStats(uint32_t ssrc, uint32_t clock_rate)
      : ssrc_(ssrc), clock_rate_(clock_rate) {}
  void on_received(const rtp::Header& header, std::chrono::steady_clock::time_point arrival);
  void on_sender_report(const rtcp::SenderReport& sr,
                        std::chrono::steady_clock::time_point arrival);
  // The block for an RR or SR; the fraction lost covers the time since the previous block.
  std::optional<rtcp::ReceptionReport> report(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  uint32_t ssrc_;
  uint32_t clock_rate_;
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;
  uint32_t base_seq_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  double jitter_ = 0;
  std::optional<int64_t> last_transit_;
  uint32_t last_sr_ = 0;
  std::chrono::steady_clock::time_point last_sr_arrival_;
};

}  // namespace rtc
