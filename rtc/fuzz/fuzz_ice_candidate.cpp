// A viewer's ICE candidate line as signalling hands it over (with or without "a=", any mid and
// fragment): never crash, and a candidate that reads goes back out as the same record.
#include <cstdlib>
#include <string>

#include "rtc/ice_candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto c = rtc::IceCandidate::parse(line, "0", 0, "ufrag");
  if (!c) return 0;
  if (!c->line().starts_with("candidate:")) std::abort();
  auto init = c->to_init();
  if (!init || init->candidate != c->line() || init->sdp_mid != "0" || init->sdp_mline_index != 0 ||
      init->username_fragment != "ufrag")
    std::abort();
  auto again = rtc::IceCandidate::parse(init->candidate, *init->sdp_mid, *init->sdp_mline_index,
                                        *init->username_fragment);
  if (!again || again->line() != c->line() || again->foundation() != c->foundation() ||
      again->protocol() != c->protocol() || again->priority() != c->priority() ||
      again->address() != c->address() || again->port() != c->port() || again->type() != c->type())
    std::abort();
  return 0;
}
