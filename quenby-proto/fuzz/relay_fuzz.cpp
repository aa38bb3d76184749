// A signalling payload for the relay and session records, as the signalling client hands it
// over (a generic JSON value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "quenby_proto/signaling.hpp"

using namespace quenby_proto::signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto parsed = base::json::parse(text, {.collapse_duplicates = true});
  if (!parsed) return 0;
  nlohmann::json payload = parsed->to_json();

  if (auto relay = WebRtcSignalRelayData::from_event_payload(payload)) {
    // What the host writes reads back as the same record.
    auto again = WebRtcSignalRelayData::from_json(relay->to_json());
    if (!again) std::abort();
    if (again->session_id != relay->session_id || again->sdp != relay->sdp ||
        again->candidate != relay->candidate || again->max_framerate != relay->max_framerate ||
        again->is_remote_desk != relay->is_remote_desk)
      std::abort();
  }
  (void)VoQuenbySessionEndedEvent::from_event_payload(payload);
  (void)VoQuenbyStartRemoteResult::from_json(payload);
  (void)WsEnvelope(VoQuenbyJoinData::for_user("u", "p")).to_json().dump();
  return 0;
}
