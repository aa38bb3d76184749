// A resume token sent back by a controller.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenby_proto/window.hpp"

using quenby_proto::window::WindowResumeTokenPayload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto payload = WindowResumeTokenPayload::decode(text);
  if (!payload) return 0;
  // A token that decodes re-encodes to one that decodes to the same payload.
  auto again = WindowResumeTokenPayload::decode(payload->encode());
  if (!again || !(*again == *payload)) std::abort();
  return 0;
}
