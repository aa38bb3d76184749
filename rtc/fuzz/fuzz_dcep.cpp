// Data-channel control messages from the peer.
#include <cstdlib>
#include <span>

#include "dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = rtc::dcep::parse(std::span(data, size));
  if (!m) return 0;
  if (auto* open = std::get_if<rtc::dcep::Open>(&*m)) {
    auto back = rtc::dcep::parse(rtc::dcep::serialize(*open));
    if (!back || std::get<rtc::dcep::Open>(*back) != *open) std::abort();
  }
  return 0;
}
