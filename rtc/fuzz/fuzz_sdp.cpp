// Session descriptions from the network: never crash, and what we read we can write and read again.
#include <cstdlib>
#include <string_view>

#include "sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = rtc::sdp::parse(text);
  if (!s) return 0;
  auto again = rtc::sdp::parse(rtc::sdp::write(*s));
  if (!again) std::abort();
  if (rtc::sdp::write(*again) != rtc::sdp::write(*s)) std::abort();
  return 0;
}
