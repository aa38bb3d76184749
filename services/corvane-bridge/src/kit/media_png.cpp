#include "corvane_bridge/media_png.hpp"

#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace corvane_bridge::media::png {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Everything libpng may jump over lives here, behind a pointer, so a longjmp back into decode()
// finds it intact and the destructor frees it.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  std::string message;
  Image image;
  std::vector<png_bytep> rows;

  ~Reader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void on_error(png_structp png, png_const_charp text) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  r->message = text != nullptr ? text : "PNG decoding failed";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->data.size() - r->at < length) png_error(png, "PNG data ends early");
  std::memcpy(out, r->data.data() + r->at, length);
  r->at += length;
}

// Runs libpng; kept free of objects with destructors so the longjmp skips none.
bool run(Reader* r, const char** fault) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, r, on_read);
  png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
  png_read_info(r->png, r->info);
  png_set_expand(r->png);
  png_set_scale_16(r->png);
  png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);

  const png_uint_32 width = png_get_image_width(r->png, r->info);
  const png_uint_32 height = png_get_image_height(r->png, r->info);
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (width == 0 || height == 0 || pixels > kPixelLimit) {
    *fault = "截图像素超过上限。";
    return false;
  }
  const std::size_t row_bytes = png_get_rowbytes(r->png, r->info);
  if (std::uint64_t{row_bytes} * height > kDecodeMemoryLimit) {
    *fault = "PNG image exceeds the decoder's memory limit";
    return false;
  }
  r->image.width = width;
  r->image.height = height;
  r->image.channels = png_get_channels(r->png, r->info);
  if (png_get_bit_depth(r->png, r->info) != 8 || r->image.channels < 1 || r->image.channels > 4 ||
      row_bytes != std::size_t{width} * r->image.channels) {
    *fault = "截图像素格式无效。";
    return false;
  }
  r->image.pixels.resize(row_bytes * height);
  r->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) r->rows[y] = r->image.pixels.data() + y * row_bytes;
  png_read_image(r->png, r->rows.data());
  png_read_end(r->png, nullptr);
  return true;
}

}  // namespace

base::Result<Image> decode(std::span<const std::uint8_t> data) {
  // The header's size is judged before the decoder sees it, so an empty or oversized image is
  // reported as such rather than as whatever the decoder makes of it.
  if (data.size() >= 24 && std::memcmp(data.data(), kSignature, 8) == 0 &&
      std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
    const std::uint64_t w = be32(data.data() + 16);
    const std::uint64_t h = be32(data.data() + 20);
    if (w == 0 || h == 0 || w * h > kPixelLimit) return base::fail("截图像素超过上限。");
  }

  auto r = std::make_unique<Reader>();
  r->data = data;
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r.get(), on_error, on_warning);
  if (r->png == nullptr) return base::fail("PNG decoder could not be created");
  r->info = png_create_info_struct(r->png);
  if (r->info == nullptr) return base::fail("PNG decoder could not be created");
  const char* fault = nullptr;
  if (!run(r.get(), &fault)) return base::fail(fault != nullptr ? fault : r->message);
  return std::move(r->image);
}

base::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> pixels,
                                               std::uint32_t width, std::uint32_t height,
                                               int channels) {
  const std::size_t row = std::size_t{width} * static_cast<std::size_t>(std::max(channels, 0));
  if (pixels.size() < row * height) return base::fail(spng_strerror(SPNG_EBUFSIZ));
  return encode(pixels.data(), row, width, height, channels);
}

base::Result<std::vector<std::uint8_t>> encode(const std::uint8_t* first, std::size_t stride,
                                               std::uint32_t width, std::uint32_t height,
                                               int channels) {
  static constexpr std::uint8_t kColour[5] = {
      0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, SPNG_COLOR_TYPE_TRUECOLOR,
      SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  if (channels < 1 || channels > 4) return base::fail("截图像素格式无效。");
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  if (!ctx) return base::fail("PNG encoder could not be created");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Each row as differences from its left neighbour, then runs only: on gradients and noise
  // about 3x faster than plain level-1 deflate and smaller; on flat pictures a little slower
  // (a few ms for eight 400x250 patches) and still smaller.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = kColour[channels];
  if (int e = spng_set_ihdr(ctx.get(), &ihdr); e != 0) return base::fail(spng_strerror(e));
  // Rows apart are gathered first: one call over a whole buffer costs less than row by row.
  const std::size_t row = std::size_t{width} * static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> gathered;
  const std::uint8_t* pixels = first;
  if (stride != row && height > 1) {
    gathered.resize(row * height);
    for (std::uint32_t y = 0; y < height; ++y)
      std::memcpy(gathered.data() + y * row, first + y * stride, row);
    pixels = gathered.data();
  }
  if (int e =
          spng_encode_image(ctx.get(), pixels, row * height, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
      e != 0)
    return base::fail(spng_strerror(e));
  std::size_t length = 0;
  int e = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &e);
  if (buffer == nullptr) return base::fail(spng_strerror(e));
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer),
                                static_cast<std::uint8_t*>(buffer) + length);
  std::free(buffer);
  return out;
}

}  // namespace corvane_bridge::media::png
