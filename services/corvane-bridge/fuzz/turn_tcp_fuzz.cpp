// Bytes from a TURN server over TCP, taken apart into STUN and ChannelData messages as the relay
// reads them; each message, framed again for TCP, reads back as itself. The input also goes in
// as a datagram of the WebRTC stack to be framed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/turn_tcp.hpp"

namespace {

namespace tt = rtc::turn_tcp;

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(std::span<const std::uint8_t> message) {
  auto framed = tt::encode_turn_tcp(message);
  check(framed.has_value() && framed->size() % 4 == 0);
  auto pending = *framed;
  auto again = tt::read_turn_tcp(pending);
  check(again.status == tt::ReadStatus::Message && pending.empty());
  check(std::vector<std::uint8_t>(message.begin(), message.end()) == again.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::vector<std::uint8_t> pending(bytes, bytes + size);
  for (;;) {
    const std::size_t before = pending.size();
    auto read = tt::read_turn_tcp(pending);
    if (read.status != tt::ReadStatus::Message) {
      check(pending.size() == before);
      break;
    }
    check(pending.size() < before && !read.message.empty());
    round_trip(read.message);
  }

  if (auto framed = tt::encode_turn_tcp(std::span(bytes, size))) {
    auto again = tt::read_turn_tcp(*framed);
    check(again.status == tt::ReadStatus::Message && framed->empty());
  }
  return 0;
}
