// An uploaded image from a controller: the check an upload gets (under each name a controller may
// give its type), then the decode a paste makes of what passed it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quenby_platform/clipboard.hpp"

using namespace quenby_platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::span<const std::uint8_t> data(bytes, size);
  static constexpr const char* kMimes[] = {"image/png", "image/jpeg",   "image/gif", "image/webp",
                                           "image/bmp", "image/x-icon", "image/tiff"};
  bool passed = false;
  for (const char* mime : kMimes) {
    auto size_of = validate_uploaded_image(mime, data);
    if (!size_of) continue;
    if (size_of->first < 1 || size_of->second < 1 ||
        std::uint64_t{size_of->first} * size_of->second > kMaxImagePixels)
      std::abort();
    passed = true;
  }
  if (passed) {
    auto image = decode_image(data);
    if (image && image->pixels.size() != std::size_t{image->width} * image->height * 4)
      std::abort();
  }
  return 0;
}
