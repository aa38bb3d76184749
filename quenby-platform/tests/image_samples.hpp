// Small encoded images of every upload format, made with the codec libraries (or by hand for
// BMP and ICO).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenby_platform::testing {

using Bytes = std::vector<std::uint8_t>;

// An RGBA test pattern.
Bytes pattern_rgba(std::uint32_t w, std::uint32_t h);
Bytes make_png(std::uint32_t w, std::uint32_t h);
Bytes make_jpeg(std::uint32_t w, std::uint32_t h);
Bytes make_webp(std::uint32_t w, std::uint32_t h);
Bytes make_gif(std::uint32_t w, std::uint32_t h);
// A GIF whose frames have sizes of their own on a w x h screen: each frame's pixels are
// (x + y) & 1, its rows interlaced when asked; `transparent` (0 or 1) marks that index clear
// in the first frame, and `cut` drops that many bytes before the trailer.
struct GifFrame {
  std::uint32_t w, h;
  bool interlaced = false;
};
Bytes make_gif_frames(std::uint32_t w, std::uint32_t h, const std::vector<GifFrame>& frames,
                      int transparent = -1, std::size_t cut = 0);
// A progressive greyscale JPEG of the test pattern coded in 1 + 63 * (bits + 1) scans: each AC
// coefficient by itself, first at `bits` bits of precision less, then refined one bit a scan.
Bytes make_jpeg_scans(std::uint32_t w, std::uint32_t h, int bits);
Bytes make_tiff(std::uint32_t w, std::uint32_t h);
Bytes make_bmp(std::uint32_t w, std::uint32_t h, int bits);
Bytes make_ico(std::uint32_t w, std::uint32_t h);
// A PNG signature and IHDR that declare a size, and nothing else.
Bytes png_header_only(std::uint32_t w, std::uint32_t h);

}  // namespace quenby_platform::testing
