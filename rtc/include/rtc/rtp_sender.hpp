// The sending side of a transceiver: the track it sends and the RTCP the remote side sends about
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/track.hpp"

namespace rtc {

namespace detail {
class MediaSession;
}

class RtpSender {
 public:
  struct State;
  explicit RtpSender(std::shared_ptr<State> state);
  ~RtpSender();

  std::shared_ptr<TrackLocal> track() const;
  uint32_t ssrc() const;

  // The codecs that later offers carry for this sender, by payload type and in this order (those
  // not registered are left out); empty, or none registered: every registered codec. Takes effect
  // at the next offer, as a browser's setCodecPreferences does.
  void set_codec_preferences(std::vector<uint8_t> payload_types);

  // Asks the receiver to render frames after between `min` and `max` (10 ms steps, at most
  // 40.95 s): later offers carry the playout-delay header extension, and once the remote side has
  // accepted it every packet carries the delay. 0 and 0 render each frame as soon as it decodes.
  void set_playout_delay(std::chrono::milliseconds min, std::chrono::milliseconds max);

  // Waits until the sender has started sending, then returns the packets of the next incoming
  // RTCP compound packet about this sender. Fails once the sender is stopped (connection closed).
  base::Awaitable<base::Result<std::vector<rtcp::Packet>>> read_rtcp();

 private:
  friend class detail::MediaSession;
  std::shared_ptr<State> state_;
};

}  // namespace rtc
