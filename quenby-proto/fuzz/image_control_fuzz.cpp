// An "ImageTransfer" text message from a controller.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quenby_proto/datachannel.hpp"

using namespace quenby_proto::datachannel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto control = ImageTransferClientControl::from_text(text);
  if (!control) return 0;
  // Answer it the way the host would, to run the writer on whatever id came in.
  const std::string* id = std::visit([](const auto& c) { return &c.id; }, control->value);
  (void)ImageTransferServerControl{ImageTransferServerControl::Ready{*id}}.to_text();
  (void)ImageTransferServerControl{ImageTransferServerControl::Error{*id, "x"}}.to_text();
  return 0;
}
