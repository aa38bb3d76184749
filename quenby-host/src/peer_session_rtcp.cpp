// The RTCP feedback reader: picture-loss and full-intra requests become keyframe requests,
// receiver reports and REMB become one rate-control step per batch.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "quenby_host/peer_session.hpp"
#include "quenby_media/lib.hpp"

namespace quenby_host::peer_session {

namespace {

constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;
constexpr std::uint32_t kMinRemb = 150000;
constexpr std::uint32_t kCongestedRttMs = 151;
constexpr double kCongestedLoss = 0.02;
// RTT samples of 5 s or more are not believed.
constexpr std::uint64_t kMaxRttUnits = 327680;

}  // namespace

std::uint32_t ntp_middle_32(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t seconds = static_cast<std::uint64_t>(ns / 1'000'000'000) + kNtpUnixOffset;
  const std::uint64_t nanos = static_cast<std::uint64_t>(ns % 1'000'000'000);
  const std::uint32_t high = static_cast<std::uint32_t>(seconds % 65536);
  const std::uint32_t low = static_cast<std::uint32_t>(nanos * 65536 / 1'000'000'000);
  return (high << 16) | low;
}

RtcpBatchOutcome RtcpFeedbackState::handle_batch(std::span<const rtc::rtcp::Packet> packets,
                                                 std::uint32_t now_ntp_middle) {
  bool keyframe_wanted = false;
  bool loss_seen = false;
  double batch_loss = 0.0;
  bool rtt_seen = false;
  std::uint32_t batch_rtt = 0;
  bool remb_seen = false;
  std::uint32_t remb = 0;

  for (const auto& packet : packets) {
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, rtc::rtcp::PictureLossIndication> ||
                        std::is_same_v<T, rtc::rtcp::FullIntraRequest>) {
            keyframe_wanted = true;
          } else if constexpr (std::is_same_v<T, rtc::rtcp::ReceiverReport>) {
            for (const auto& block : p.reports) {
              const double loss = static_cast<double>(block.fraction_lost) / 256.0;
              batch_loss = loss_seen ? std::max(batch_loss, loss) : loss;
              loss_seen = true;
              if (block.last_sender_report != 0 && block.delay != 0) {
                const std::uint32_t since = now_ntp_middle - block.last_sender_report;
                const std::uint64_t units = since < block.delay ? 0 : since - block.delay;
                const std::uint64_t rtt_ms = units * 1000 / 65536;
                if (rtt_ms >= 1 && units < kMaxRttUnits) {
                  batch_rtt = rtt_seen ? std::max(batch_rtt, static_cast<std::uint32_t>(rtt_ms))
                                       : static_cast<std::uint32_t>(rtt_ms);
                  rtt_seen = true;
                }
              }
            }
          } else if constexpr (std::is_same_v<T, rtc::rtcp::ReceiverEstimatedMaximumBitrate>) {
            remb = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                p.bitrate, kMinRemb, std::numeric_limits<std::uint32_t>::max()));
            remb_seen = true;
          }
        },
        packet);
  }

  RtcpBatchOutcome outcome;
  if (loss_seen) last_loss_ = batch_loss;
  if (rtt_seen) {
    has_rtt_ = true;
    last_rtt_ms_ = batch_rtt;
  }
  if (loss_seen || remb_seen) {
    const bool congested =
        (has_rtt_ && last_rtt_ms_ >= kCongestedRttMs) || last_loss_ > kCongestedLoss;
    outcome.feedback = NetworkFeedback{
        .rtt_ms = last_rtt_ms(),
        .estimate_bps = congested && remb_seen ? std::optional<std::uint32_t>(remb) : std::nullopt,
        .loss = last_loss_,
    };
  }
  // The first picture-loss request always counts; later ones only while loss is reported.
  if (keyframe_wanted && (!keyframe_requested_ || last_loss_ > 0)) {
    keyframe_requested_ = true;
    outcome.request_keyframe = true;
  }
  return outcome;
}

base::Awaitable<void> run_rtcp_reader(std::shared_ptr<rtc::RtpSender> sender,
                                      std::shared_ptr<quenby_media::H264CapturePipeline> pipeline) {
  RtcpFeedbackState state;
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) co_return;
    if (batch->empty()) continue;
    const auto outcome =
        state.handle_batch(*batch, ntp_middle_32(std::chrono::system_clock::now()));
    if (outcome.feedback) {
      pipeline->report_network_feedback(outcome.feedback->rtt_ms, outcome.feedback->estimate_bps,
                                        outcome.feedback->loss);
    }
    if (outcome.request_keyframe) pipeline->request_keyframe();
  }
}

}  // namespace quenby_host::peer_session
