// Codecs a peer connection may send, registered in the order they are offered, and the RTP/RTCP
// interceptors that run beside every sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rtc {

enum class MediaKind { Audio, Video };

std::string_view to_string(MediaKind kind);

// One a=rtcp-fb entry: type ("nack", "ccm", "goog-remb") and its parameter ("pli", "fir" or empty).
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodecCapability {
  std::string mime_type;  // "video/H264"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpCodecParameters {
  RtpCodecCapability capability;
  uint8_t payload_type = 0;
  std::string stats_id;
  bool operator==(const RtpCodecParameters&) const = default;
};

// Whether two capabilities name the same codec and format: MIME type (ASCII case ignored), clock
// rate, channels, and the format parameters that tell H.264 profiles and VP9 profiles apart.
bool same_codec(const RtpCodecCapability& a, const RtpCodecCapability& b);

class MediaEngine {
 public:
  // Adds a codec after those already registered. Fails for a payload type outside 0..127, one
  // already used by the same kind, or a MIME type of another kind.
  base::Result<void> register_codec(RtpCodecParameters codec, MediaKind kind);
  const std::vector<RtpCodecParameters>& codecs(MediaKind kind) const {
    return kind == MediaKind::Video ? video_ : audio_;
  }

 private:
  std::vector<RtpCodecParameters> video_;
  std::vector<RtpCodecParameters> audio_;
};

// Which helpers run beside each RTP sender.
class InterceptorRegistry {
 public:
  struct Settings {
    bool nack_responder = false;
    size_t nack_history = 1024;  // packets kept per sender for retransmission
    bool sender_reports = false;
    std::chrono::milliseconds sender_report_interval{1000};
    bool receiver_reports = false;
    std::chrono::milliseconds receiver_report_interval{1000};
    uint32_t simulated_send_loss = 0;  // every n-th RTP packet is kept in the history but not sent
  };

  void add_nack_responder(size_t history = 1024) {
    settings_.nack_responder = true;
    settings_.nack_history = history;
  }
  void add_sender_reports(std::chrono::milliseconds interval = std::chrono::milliseconds(1000)) {
    settings_.sender_reports = true;
    settings_.sender_report_interval = interval;
  }
  void add_receiver_reports(std::chrono::milliseconds interval = std::chrono::milliseconds(1000)) {
    settings_.receiver_reports = true;
    settings_.receiver_report_interval = interval;
  }
  // For loss tests: drops every n-th outgoing RTP packet after the send history has it, so the
  // NACK responder can repair it. 0 sends everything.
  void simulate_send_loss(uint32_t every) { settings_.simulated_send_loss = every; }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// The stack's defaults: NACK responder, sender reports and receiver reports.
void add_default_interceptors(InterceptorRegistry& registry);

}  // namespace rtc
