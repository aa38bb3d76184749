// Image decoding for uploads (PNG, JPEG, WebP, TIFF and GIF through their libraries; BMP and
// ICO read here), the size a header declares, and PNG encoding for the pasteboard.
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quenby_platform/clipboard.hpp"

namespace quenby_platform {

namespace {

using Bytes = std::span<const std::uint8_t>;
using macos::RgbaImage;

std::uint16_t le16(Bytes d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}
std::uint32_t le32(Bytes d, std::size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}
std::uint16_t be16(Bytes d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}
std::uint32_t be32(Bytes d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

bool prefix(Bytes d, std::string_view p, std::size_t at = 0) {
  return d.size() >= at + p.size() && std::memcmp(d.data() + at, p.data(), p.size()) == 0;
}

bool fits(std::uint64_t w, std::uint64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}

// ---- header sizes ----

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(Bytes d) {
  if (d.size() < 24 || !prefix(d, "IHDR", 12)) return std::nullopt;
  return std::pair{be32(d, 16), be32(d, 20)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(Bytes d) {
  std::size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return std::nullopt;
    std::uint8_t marker = d[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    std::uint16_t len = be16(d, i + 2);
    bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > d.size()) return std::nullopt;
      return std::pair{static_cast<std::uint32_t>(be16(d, i + 7)),
                       static_cast<std::uint32_t>(be16(d, i + 5))};
    }
    if (len < 2) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

struct BmpHeader {
  std::uint32_t header_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows top to bottom
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t colors_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
};

// A DIB header at `at` (after the 14-byte file header in a BMP, at the start of an ICO entry).
std::optional<BmpHeader> dib_header(Bytes d, std::size_t at) {
  if (d.size() < at + 4) return std::nullopt;
  BmpHeader h;
  h.header_size = le32(d, at);
  if (h.header_size == 12) {
    if (d.size() < at + 12) return std::nullopt;
    h.width = le16(d, at + 4);
    h.height = le16(d, at + 6);
    h.bits = le16(d, at + 10);
    return h;
  }
  if (h.header_size < 40 || d.size() < at + 40) return std::nullopt;
  h.width = static_cast<std::int32_t>(le32(d, at + 4));
  h.height = static_cast<std::int32_t>(le32(d, at + 8));
  h.bits = le16(d, at + 14);
  h.compression = le32(d, at + 16);
  h.colors_used = le32(d, at + 32);
  if (h.header_size >= 52 && d.size() >= at + 52) {
    for (int k = 0; k < 3; ++k) h.masks[k] = le32(d, at + 40 + 4 * k);
    if (h.header_size >= 56 && d.size() >= at + 56) h.masks[3] = le32(d, at + 52);
  } else if (h.compression == 3 && d.size() >= at + h.header_size + 12) {
    for (int k = 0; k < 3; ++k) h.masks[k] = le32(d, at + h.header_size + 4 * k);
  }
  return h;
}

struct IcoEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// The largest image of an icon.
std::optional<IcoEntry> ico_best_entry(Bytes d) {
  if (d.size() < 6) return std::nullopt;
  std::uint16_t count = le16(d, 4);
  if (count == 0 || d.size() < 6 + 16u * count) return std::nullopt;
  std::optional<IcoEntry> best;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::size_t at = 6 + 16u * i;
    IcoEntry e{d[at] == 0 ? 256u : d[at], d[at + 1] == 0 ? 256u : d[at + 1], le32(d, at + 8),
               le32(d, at + 12)};
    if (!best || std::uint64_t{e.width} * e.height > std::uint64_t{best->width} * best->height)
      best = e;
  }
  if (best->offset > d.size() || best->size > d.size() - best->offset) return std::nullopt;
  return best;
}

Bytes ico_entry_bytes(Bytes d, const IcoEntry& e) { return d.subspan(e.offset, e.size); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> tiff_size(Bytes d);

// ---- decoders ----

base::Result<RgbaImage> decode_png(Bytes d) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, d.data(), d.size()))
    return base::fail(image.message);
  if (!fits(image.width, image.height)) {
    png_image_free(&image);
    return base::fail("image too large");
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return base::fail(message);
  }
  return out;
}

// Every row of a PNG inflated and unfiltered into one row's buffer. Checking a 25 Mpx upload
// this way needs a few kilobytes instead of 100 MB of pixels, whose allocation and first touch
// cost more than the decoding and hold up the process's other threads on a loaded machine.
// Plain C inside: libpng reports errors by longjmp.
struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  char message[160];
};

void png_check_read(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > src->size - src->at) png_error(png, "Read Error");
  std::memcpy(out, src->data + src->at, n);
  src->at += n;
}

void png_check_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message);
  png_longjmp(png, 1);
}

void png_check_warning(png_structp, png_const_charp) {}

bool png_rows_decode(PngSource* src, std::uint32_t* width, std::uint32_t* height) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, src, png_check_error, png_check_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  std::uint8_t* volatile row = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    std::free(row);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, src, png_check_read);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  if (!fits(*width, *height)) png_error(png, "image too large");
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<std::uint8_t*>(std::malloc(png_get_rowbytes(png, info)));
  if (!row) png_error(png, "out of memory");
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < *height; ++y) png_read_row(png, row, nullptr);
  std::free(row);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

base::Result<std::pair<std::uint32_t, std::uint32_t>> png_decoded_size(Bytes d) {
  PngSource src{d.data(), d.size(), 0, {}};
  std::uint32_t width = 0, height = 0;
  if (!png_rows_decode(&src, &width, &height)) return base::fail(std::string(src.message));
  return std::pair{width, height};
}

base::Result<RgbaImage> decode_jpeg(Bytes d) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return base::fail("turbojpeg unavailable");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  base::Result<RgbaImage> out = base::fail("invalid jpeg");
  if (tjDecompressHeader3(tj, d.data(), static_cast<unsigned long>(d.size()), &w, &h, &subsamp,
                          &colorspace) == 0 &&
      fits(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h))) {
    RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                  std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // Each progressive scan costs a pass over the whole picture however few bytes it takes, so
    // scans are limited (to libjpeg-turbo's 500): a 200 KB upload of thousands of scans took
    // a minute of CPU.
    if (tjDecompress2(tj, d.data(), static_cast<unsigned long>(d.size()), img.pixels.data(), w, 0,
                      h, TJPF_RGBA, TJFLAG_LIMITSCANS) == 0)
      out = std::move(img);
    else
      out = base::fail(tjGetErrorStr2(tj));
  }
  tjDestroy(tj);
  return out;
}

base::Result<RgbaImage> decode_webp(Bytes d) {
  int w = 0, h = 0;
  if (!WebPGetInfo(d.data(), d.size(), &w, &h) ||
      !fits(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
    return base::fail("invalid webp");
  RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  if (!WebPDecodeRGBAInto(d.data(), d.size(), img.pixels.data(), img.pixels.size(), w * 4))
    return base::fail("invalid webp");
  return img;
}

struct MemoryFile {
  Bytes data;
  toff_t pos = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->pos >= f->data.size()) return 0;
  auto n = std::min<toff_t>(static_cast<toff_t>(size), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->data.size() : 0;
  f->pos = base + off;
  return f->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size_of(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::unique_ptr<TIFF, TiffCloser> open_tiff(MemoryFile& f) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return std::unique_ptr<TIFF, TiffCloser>(TIFFClientOpen("upload", "rm", &f, tiff_read, tiff_write,
                                                          tiff_seek, tiff_close, tiff_size_of,
                                                          tiff_map, tiff_unmap));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> tiff_size(Bytes d) {
  MemoryFile f{d};
  auto t = open_tiff(f);
  if (!t) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h))
    return std::nullopt;
  return std::pair{w, h};
}

base::Result<RgbaImage> decode_tiff(Bytes d) {
  MemoryFile f{d};
  auto t = open_tiff(f);
  if (!t) return base::fail("invalid tiff");
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  if (!fits(w, h)) return base::fail("invalid tiff");
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return base::fail("invalid tiff");
  RgbaImage img{w, h, std::vector<std::uint8_t>(raster.size() * 4)};
  for (std::size_t i = 0; i < raster.size(); ++i) {
    img.pixels[i * 4] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    img.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    img.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    img.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return img;
}

int gif_read(GifFileType* gif, GifByteType* buf, int size) {
  auto* f = static_cast<MemoryFile*>(gif->UserData);
  if (f->pos >= f->data.size()) return 0;
  auto n = std::min<toff_t>(static_cast<toff_t>(size), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<int>(n);
}

// The first frame, drawn on the logical screen. Records are read one at a time up to the first
// image, whose size is checked before its pixels are: a frame's size is its own, not the screen's,
// and a few kilobytes of LZW code can unpack into hundreds of megabytes, so a whole-file read
// (every frame kept) would let a small upload take gigabytes.
base::Result<RgbaImage> decode_gif(Bytes d) {
  MemoryFile f{d};
  int error = 0;
  GifFileType* gif = DGifOpen(&f, gif_read, &error);
  if (!gif) return base::fail("invalid gif");
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  auto sw = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  auto sh = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (!fits(sw, sh)) return base::fail("invalid gif");
  int transparent = -1;
  bool control_seen = false;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return base::fail("invalid gif");
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) return base::fail("invalid gif");  // the trailer: no image
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return base::fail("invalid gif");
    if (code == GRAPHICS_EXT_FUNC_CODE && block && !control_seen) {
      GraphicsControlBlock gcb;
      if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
        transparent = gcb.TransparentColor;
        control_seen = true;
      }
    }
    while (block)
      if (DGifGetExtensionNext(gif, &block) != GIF_OK) return base::fail("invalid gif");
  }
  if (DGifGetImageDesc(gif) != GIF_OK) return base::fail("invalid gif");
  const GifImageDesc& desc = gif->Image;
  if (desc.Width < 0 || desc.Height < 0) return base::fail("invalid gif");
  const auto fw = static_cast<std::uint32_t>(desc.Width);
  const auto fh = static_cast<std::uint32_t>(desc.Height);
  if (fw > 0 && fh > 0 && !fits(fw, fh)) return base::fail("invalid gif");
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map) return base::fail("invalid gif");
  std::vector<GifPixelType> raster(std::size_t{fw} * fh);
  if (!raster.empty()) {
    // Interlaced rows come in four passes.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass)
      for (std::uint32_t y = desc.Interlace ? kStart[pass] : 0; y < fh;
           y += desc.Interlace ? kStep[pass] : 1)
        if (DGifGetLine(gif, &raster[std::size_t{y} * fw], desc.Width) != GIF_OK)
          return base::fail("invalid gif");
  }
  RgbaImage img{sw, sh, std::vector<std::uint8_t>(static_cast<std::size_t>(sw) * sh * 4, 0)};
  for (std::uint32_t y = 0; y < fh; ++y) {
    for (std::uint32_t x = 0; x < fw; ++x) {
      std::uint64_t px = std::uint64_t(desc.Left) + x, py = std::uint64_t(desc.Top) + y;
      if (desc.Left < 0 || desc.Top < 0 || px >= sw || py >= sh) continue;
      int index = raster[std::size_t{y} * fw + x];
      if (index == transparent || index >= map->ColorCount) continue;
      std::uint8_t* p = &img.pixels[(py * sw + px) * 4];
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  }
  return img;
}

// Pixel rows of a DIB (BI_RGB, or BI_BITFIELDS for 16 and 32 bits). An icon's DIB has a doubled
// height with a 1-bit transparency mask after the colour rows.
base::Result<RgbaImage> decode_dib(Bytes d, std::size_t header_at,
                                   std::optional<std::size_t> pixels_at, bool icon) {
  auto h = dib_header(d, header_at);
  if (!h) return base::fail("invalid bmp");
  std::int64_t width = h->width;
  std::int64_t height = h->height;
  bool top_down = height < 0;
  if (top_down) height = -height;
  if (icon) height /= 2;
  if (width <= 0 || height <= 0 ||
      !fits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
    return base::fail("invalid bmp");
  bool bitfields = h->compression == 3 || h->compression == 6;
  if (h->compression != 0 && !(bitfields && (h->bits == 16 || h->bits == 32)))
    return base::fail("unsupported bmp compression");
  const std::uint16_t bits = h->bits;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return base::fail("invalid bmp");

  std::size_t palette_at =
      header_at + h->header_size + (h->compression == 3 && h->header_size == 40 ? 12 : 0);
  std::size_t entry = h->header_size == 12 ? 3 : 4;
  std::size_t colors = bits <= 8 ? (h->colors_used ? h->colors_used : (1u << bits)) : 0;
  if (colors > 256) return base::fail("invalid bmp");
  if (palette_at + colors * entry > d.size()) return base::fail("invalid bmp");
  std::size_t data_at = pixels_at ? *pixels_at : palette_at + colors * entry;
  auto w = static_cast<std::size_t>(width);
  auto hgt = static_cast<std::size_t>(height);
  std::size_t stride = (w * bits + 31) / 32 * 4;
  if (data_at > d.size() || stride * hgt > d.size() - data_at) return base::fail("invalid bmp");

  std::uint32_t masks[4] = {h->masks[0], h->masks[1], h->masks[2], h->masks[3]};
  if (!bitfields) {
    if (bits == 16) {
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F, masks[3] = 0;
    } else if (bits == 32) {
      masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
      masks[3] = icon ? 0xFF000000 : 0;
    }
  }
  auto channel = [](std::uint32_t v, std::uint32_t mask) -> std::uint8_t {
    if (!mask) return 0;
    int shift = __builtin_ctz(mask);
    std::uint32_t max = mask >> shift;
    return static_cast<std::uint8_t>(((v & mask) >> shift) * 255 / max);
  };

  RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(hgt),
                std::vector<std::uint8_t>(w * hgt * 4)};
  for (std::size_t row = 0; row < hgt; ++row) {
    const std::uint8_t* src = d.data() + data_at + row * stride;
    std::size_t y = top_down ? row : hgt - 1 - row;
    std::uint8_t* dst = &img.pixels[y * w * 4];
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t r = 0, g = 0, b = 0, a = 255;
      if (bits <= 8) {
        std::size_t bit = x * bits;
        unsigned index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= colors) return base::fail("invalid bmp");
        const std::uint8_t* c = d.data() + palette_at + index * entry;
        b = c[0], g = c[1], r = c[2];
      } else if (bits == 24) {
        b = src[x * 3], g = src[x * 3 + 1], r = src[x * 3 + 2];
      } else {
        std::uint32_t v =
            bits == 16 ? le16(Bytes(src, stride), x * 2) : le32(Bytes(src, stride), x * 4);
        r = channel(v, masks[0]), g = channel(v, masks[1]), b = channel(v, masks[2]);
        a = masks[3] ? channel(v, masks[3]) : 255;
      }
      dst[x * 4] = r, dst[x * 4 + 1] = g, dst[x * 4 + 2] = b, dst[x * 4 + 3] = a;
    }
  }
  if (icon && bits != 32) {
    std::size_t mask_at = data_at + stride * hgt;
    std::size_t mask_stride = (w + 31) / 32 * 4;
    if (mask_at <= d.size() && mask_stride * hgt <= d.size() - mask_at) {
      for (std::size_t row = 0; row < hgt; ++row) {
        const std::uint8_t* src = d.data() + mask_at + row * mask_stride;
        std::size_t y = top_down ? row : hgt - 1 - row;
        for (std::size_t x = 0; x < w; ++x)
          if (src[x / 8] & (0x80 >> (x % 8))) img.pixels[(y * w + x) * 4 + 3] = 0;
      }
    }
  }
  return img;
}

base::Result<RgbaImage> decode_bmp(Bytes d) {
  if (d.size() < 18) return base::fail("invalid bmp");
  return decode_dib(d, 14, le32(d, 10), false);
}

base::Result<RgbaImage> decode_ico(Bytes d) {
  auto e = ico_best_entry(d);
  if (!e) return base::fail("invalid ico");
  Bytes entry = ico_entry_bytes(d, *e);
  if (prefix(entry, "\x89PNG\r\n\x1a\n")) return decode_png(entry);
  return decode_dib(entry, 0, std::nullopt, true);
}

std::optional<ImageFormat> guess_format(Bytes d) {
  if (prefix(d, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (prefix(d, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (prefix(d, "GIF87a") || prefix(d, "GIF89a")) return ImageFormat::gif;
  if (prefix(d, "RIFF") && prefix(d, "WEBP", 8)) return ImageFormat::webp;
  if (prefix(d, std::string_view("II*\0", 4)) || prefix(d, std::string_view("MM\0*", 4)))
    return ImageFormat::tiff;
  if (prefix(d, std::string_view("\0\0\1\0", 4))) return ImageFormat::ico;
  if (prefix(d, "BM")) return ImageFormat::bmp;
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> declared_image_size(Bytes d) {
  auto f = guess_format(d);
  if (!f) return std::nullopt;
  switch (*f) {
    case ImageFormat::png:
      return png_size(d);
    case ImageFormat::jpeg:
      return jpeg_size(d);
    case ImageFormat::gif:
      if (d.size() < 10) return std::nullopt;
      return std::pair{static_cast<std::uint32_t>(le16(d, 6)),
                       static_cast<std::uint32_t>(le16(d, 8))};
    case ImageFormat::webp: {
      int w = 0, h = 0;
      if (!WebPGetInfo(d.data(), d.size(), &w, &h)) return std::nullopt;
      return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case ImageFormat::tiff:
      return tiff_size(d);
    case ImageFormat::bmp: {
      auto h = dib_header(d, 14);
      if (!h) return std::nullopt;
      std::int64_t height = h->height < 0 ? -h->height : h->height;
      return std::pair{
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(h->width, 0, 0xFFFFFFFF)),
          static_cast<std::uint32_t>(std::min<std::int64_t>(height, 0xFFFFFFFF))};
    }
    case ImageFormat::ico: {
      auto e = ico_best_entry(d);
      if (!e) return std::nullopt;
      Bytes entry = ico_entry_bytes(d, *e);
      if (prefix(entry, "\x89PNG\r\n\x1a\n")) return png_size(entry);
      auto h = dib_header(entry, 0);
      if (!h) return std::nullopt;
      std::int64_t height = (h->height < 0 ? -h->height : h->height) / 2;
      return std::pair{
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(h->width, 0, 0xFFFFFFFF)),
          static_cast<std::uint32_t>(std::min<std::int64_t>(height, 0xFFFFFFFF))};
    }
  }
  return std::nullopt;
}

base::Result<RgbaImage> decode_image(Bytes d) {
  auto f = guess_format(d);
  if (!f) return base::fail("unknown image format");
  switch (*f) {
    case ImageFormat::png:
      return decode_png(d);
    case ImageFormat::jpeg:
      return decode_jpeg(d);
    case ImageFormat::gif:
      return decode_gif(d);
    case ImageFormat::webp:
      return decode_webp(d);
    case ImageFormat::tiff:
      return decode_tiff(d);
    case ImageFormat::bmp:
      return decode_bmp(d);
    case ImageFormat::ico:
      return decode_ico(d);
  }
  return base::fail("unknown image format");
}

base::Result<std::pair<std::uint32_t, std::uint32_t>> decoded_image_size(Bytes d) {
  if (guess_format(d) == ImageFormat::png) return png_decoded_size(d);
  auto image = BASE_TRY(decode_image(d));
  return std::pair{image.width, image.height};
}

base::Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& img) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), 0, nullptr))
    return base::fail(image.message);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.pixels.data(), 0, nullptr))
    return base::fail(image.message);
  out.resize(size);
  return out;
}

}  // namespace quenby_platform
