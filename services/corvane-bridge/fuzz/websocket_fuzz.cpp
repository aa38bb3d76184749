// Bytes a WebSocket server sends after its answer to the upgrade (the DevTools endpoints and the
// command channel), read as a connection reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/websocket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  // A small limit, so that messages over it are within the fuzzer's reach.
  constexpr std::size_t kLimit = 1024;
  auto replay = base::replay_websocket(text, kLimit);
  // The reader ends every replay with a reason, and never hands out more than the limit.
  if (!replay.upgraded || replay.end.text().empty()) std::abort();
  for (const auto& message : replay.messages)
    if (message.data.size() > kLimit) std::abort();
  return 0;
}
