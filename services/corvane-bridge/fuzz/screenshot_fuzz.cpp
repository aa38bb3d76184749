// A page's screenshot as DevTools hands it over (PNG bytes): decoded, then cut into the patches
// of two surfaces of a 64 x 48 view, as a capture tick does.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvane_bridge/media.hpp"
#include "corvane_bridge/media_png.hpp"

namespace {

namespace media = corvane_bridge::media;

const media::View& view() {
  static const media::View v{
      64,
      48,
      {media::Surface{1, {0, 0, 64, 48}, {0, 0, 64, 48}, std::nullopt},
       media::Surface{2, {10.5, 4, 20, 30}, {12, 4, 16, 28}, media::Size{40, 60}}}};
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  media::Bytes png(bytes, bytes + size);
  if (auto image = media::png::decode(png); !image) return 0;
  if (auto patches = media::patches(view(), png, {})) (void)patches->frames.dump();
  return 0;
}
