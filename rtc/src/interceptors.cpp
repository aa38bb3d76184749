#include "interceptors.hpp"

#include <algorithm>
#include <cmath>

namespace rtc {

uint64_t ntp_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  uint64_t s = static_cast<uint64_t>(secs.count()) + 2208988800ULL;
  uint64_t frac = (static_cast<uint64_t>(nanos) << 32) / 1000000000ULL;
  return (s << 32) | frac;
}

std::optional<std::chrono::microseconds> round_trip(const rtcp::ReceptionReport& block,
                                                    uint32_t now_middle) {
  if (block.last_sender_report == 0) return std::nullopt;
  const uint32_t since = now_middle - block.last_sender_report;
  if (since < block.delay) return std::nullopt;
  const uint64_t units = since - block.delay;  // 1/65536 s
  if (units >= 5 * 65536) return std::nullopt;
  return std::chrono::microseconds(static_cast<int64_t>(units * 1000000 / 65536));
}

SendHistory::SendHistory(size_t size) : slots_(std::max<size_t>(size, 1)) {}

void SendHistory::add(uint16_t seq, std::span<const uint8_t> packet) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[seq % slots_.size()];
  slot.used = true;
  slot.sequence_number = seq;
  slot.packet.assign(packet.begin(), packet.end());
  slot.resent.reset();
}

std::optional<std::vector<uint8_t>> SendHistory::find(uint16_t seq) const {
  std::lock_guard lock(mutex_);
  const auto& slot = slots_[seq % slots_.size()];
  if (!slot.used || slot.sequence_number != seq) return std::nullopt;
  return slot.packet;
}

std::optional<std::vector<uint8_t>> SendHistory::take_for_resend(uint16_t seq,
                                                                 Clock::time_point now,
                                                                 Clock::duration spacing) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[seq % slots_.size()];
  if (!slot.used || slot.sequence_number != seq) return std::nullopt;
  if (slot.resent && now - *slot.resent < spacing) return std::nullopt;
  slot.resent = now;
  return slot.packet;
}

void SenderStats::on_sent(const rtp::Header& h, size_t payload_size,
                          std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  sent_ = true;
  ++packets_;
  octets_ += static_cast<uint32_t>(payload_size);
  last_rtp_time_ = h.timestamp;
  last_sent_ = now;
}

std::optional<rtcp::SenderReport> SenderStats::report(
    std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!sent_) return std::nullopt;
  rtcp::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = ntp_time(now);
  // The RTP clock advanced since the last packet at the codec's rate.
  double elapsed = std::chrono::duration<double>(now - last_sent_).count();
  sr.rtp_time = last_rtp_time_ + static_cast<uint32_t>(static_cast<int64_t>(elapsed * clock_rate_));
  sr.packet_count = packets_;
  sr.octet_count = octets_;
  return sr;
}

void ReceiverStats::on_received(const rtp::Header& h,
                                std::chrono::steady_clock::time_point arrival) {
  std::lock_guard lock(mutex_);
  uint16_t seq = h.sequence_number;
  if (!started_) {
    started_ = true;
    max_seq_ = seq;
    base_seq_ = seq;
  } else {
    uint16_t delta = static_cast<uint16_t>(seq - max_seq_);
    if (delta != 0 && delta < 0x8000) {
      if (seq < max_seq_) ++cycles_;  // wrapped
      max_seq_ = seq;
    }
  }
  ++received_;
  // Interarrival jitter (RFC 3550 A.8) in timestamp units.
  int64_t arrival_units =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count() *
      int64_t{clock_rate_} / 1000000;
  int64_t transit = arrival_units - int64_t{h.timestamp};
  if (last_transit_) {
    double d = std::fabs(static_cast<double>(static_cast<int32_t>(transit - *last_transit_)));
    jitter_ += (d - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceiverStats::on_sender_report(const rtcp::SenderReport& sr,
                                     std::chrono::steady_clock::time_point arrival) {
  std::lock_guard lock(mutex_);
  last_sr_ = ntp_middle(sr.ntp_time);
  last_sr_arrival_ = arrival;
}

std::optional<rtcp::ReceptionReport> ReceiverStats::report(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!started_) return std::nullopt;
  rtcp::ReceptionReport r;
  r.ssrc = ssrc_;
  uint64_t extended_max = (uint64_t{cycles_} << 16) | max_seq_;
  uint64_t expected = extended_max - base_seq_ + 1;
  int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  r.total_lost = static_cast<uint32_t>(std::clamp<int64_t>(lost, 0, 0x7FFFFF));
  r.last_sequence_number = static_cast<uint32_t>(extended_max);
  uint64_t expected_interval = expected - expected_prior_;
  uint64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected;
  received_prior_ = received_;
  int64_t lost_interval =
      static_cast<int64_t>(expected_interval) - static_cast<int64_t>(received_interval);
  r.fraction_lost = expected_interval == 0 || lost_interval <= 0
                        ? 0
                        : static_cast<uint8_t>(std::min<int64_t>(
                              255, (lost_interval << 8) / int64_t(expected_interval)));
  r.jitter = static_cast<uint32_t>(jitter_);
  if (last_sr_ != 0) {
    r.last_sender_report = last_sr_;
    auto delay =
        std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_arrival_).count();
    r.delay = static_cast<uint32_t>(std::max<int64_t>(0, delay) * 65536 / 1000000);
  }
  return r;
}

}  // namespace rtc
