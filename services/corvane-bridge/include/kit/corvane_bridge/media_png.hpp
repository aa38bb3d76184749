// PNG decoding (libpng) and encoding (libspng) for the screenshot patches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace corvane_bridge::media::png {

// A decoded screenshot's size, in pixels and in decoder memory.
inline constexpr std::uint64_t kPixelLimit = 67'108'864;
inline constexpr std::size_t kDecodeMemoryLimit = 268'435'456;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;                  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 8 bits per sample
};

// Decodes to 8-bit samples: palettes and low bit depths expanded, 16-bit samples reduced.
// Fails with the decoder's text, "截图像素超过上限。" for an empty or too large image and
// "截图像素格式无效。" when the output is not 8 bits per sample.
base::Result<Image> decode(std::span<const std::uint8_t> data);

// 8-bit, not interlaced, one cheap row filter, fast compression: patches are sent at once and
// their size matters less than the time spent on them.
base::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> pixels,
                                               std::uint32_t width, std::uint32_t height,
                                               int channels);

// The same from `height` rows of `width` pixels, `stride` bytes apart, the first at `first`: a
// part of a larger image is encoded where it lies.
base::Result<std::vector<std::uint8_t>> encode(const std::uint8_t* first, std::size_t stride,
                                               std::uint32_t width, std::uint32_t height,
                                               int channels);

}  // namespace corvane_bridge::media::png
