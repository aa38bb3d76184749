#include "image_samples.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "quenby_platform/clipboard.hpp"

namespace quenby_platform::testing {

namespace {
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
std::string temp_path(const char* suffix) {
  char name[] = "/tmp/corvane-image-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  unlink(name);
  return std::string(name) + suffix;
}
Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return b;
}
}  // namespace

Bytes pattern_rgba(std::uint32_t w, std::uint32_t h) {
  Bytes p(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* q = &p[(static_cast<std::size_t>(y) * w + x) * 4];
      q[0] = static_cast<std::uint8_t>(x * 7), q[1] = static_cast<std::uint8_t>(y * 5),
      q[2] = static_cast<std::uint8_t>(x + y), q[3] = 255;
    }
  return p;
}

Bytes make_png(std::uint32_t w, std::uint32_t h) {
  macos::RgbaImage img{w, h, pattern_rgba(w, h)};
  return *encode_png(img);
}

Bytes make_jpeg(std::uint32_t w, std::uint32_t h) {
  Bytes rgba = pattern_rgba(w, h);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA, &out, &size,
              TJSAMP_420, 90, 0);
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return b;
}

Bytes make_jpeg_scans(std::uint32_t w, std::uint32_t h, int bits) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  std::vector<jpeg_scan_info> scans;
  scans.push_back({1, {0}, 0, 0, 0, 0});
  for (int k = 1; k < 64; ++k) {
    scans.push_back({1, {0}, k, k, 0, bits});
    for (int al = bits - 1; al >= 0; --al) scans.push_back({1, {0}, k, k, al + 1, al});
  }
  c.scan_info = scans.data();
  c.num_scans = static_cast<int>(scans.size());
  jpeg_start_compress(&c, TRUE);
  Bytes grey(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      grey[x] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
    JSAMPROW row = grey.data();
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes b(out, out + size);
  std::free(out);
  return b;
}

Bytes make_webp(std::uint32_t w, std::uint32_t h) {
  Bytes rgba = pattern_rgba(w, h);
  uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h),
                                       static_cast<int>(w * 4), &out);
  Bytes b(out, out + size);
  WebPFree(out);
  return b;
}

Bytes make_gif(std::uint32_t w, std::uint32_t h) { return make_gif_frames(w, h, {{w, h}}); }

Bytes make_gif_frames(std::uint32_t w, std::uint32_t h, const std::vector<GifFrame>& frames,
                      int transparent, std::size_t cut) {
  std::string path = temp_path(".gif");
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  GifColorType colors[2] = {{0, 0, 0}, {255, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 1, 0, map);
  if (transparent >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
    GifByteType block[4];
    EGifGCBToExtension(&gcb, block);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block);
  }
  for (const auto& f : frames) {
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(f.w), static_cast<int>(f.h), f.interlaced,
                     nullptr);
    // The encoder takes rows in file order: interlaced, that is pass by pass.
    std::vector<std::uint32_t> order;
    if (f.interlaced) {
      for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
        for (std::uint32_t y = start; y < f.h; y += step) order.push_back(y);
    } else {
      for (std::uint32_t y = 0; y < f.h; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> row(f.w);
    for (std::uint32_t y : order) {
      for (std::uint32_t x = 0; x < f.w; ++x) row[x] = static_cast<GifPixelType>((x + y) & 1);
      EGifPutLine(gif, row.data(), static_cast<int>(f.w));
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  Bytes out = slurp(path);
  if (cut > 0) out.erase(out.end() - 1 - static_cast<std::ptrdiff_t>(cut), out.end() - 1);
  return out;
}

Bytes make_tiff(std::uint32_t w, std::uint32_t h) {
  std::string path = temp_path(".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  Bytes rgba = pattern_rgba(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    TIFFWriteScanline(t, &rgba[static_cast<std::size_t>(y) * w * 4], y, 0);
  TIFFClose(t);
  return slurp(path);
}

Bytes make_bmp(std::uint32_t w, std::uint32_t h, int bits) {
  std::uint32_t stride = (w * static_cast<std::uint32_t>(bits) + 31) / 32 * 4;
  std::uint32_t palette = bits == 8 ? 256 * 4 : 0;
  std::uint32_t offset = 14 + 40 + palette;
  Bytes b{'B', 'M'};
  put32(b, offset + stride * h);
  put32(b, 0);
  put32(b, offset);
  put32(b, 40);
  put32(b, w);
  put32(b, h);
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(bits));
  put32(b, 0);
  put32(b, stride * h);
  put32(b, 2835);
  put32(b, 2835);
  put32(b, bits == 8 ? 256 : 0);
  put32(b, 0);
  for (std::uint32_t i = 0; i < palette / 4; ++i) {
    b.push_back(static_cast<std::uint8_t>(i));
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(255 - i));
    b.push_back(0);
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    Bytes row;
    for (std::uint32_t x = 0; x < w; ++x) {
      if (bits == 8) {
        row.push_back(static_cast<std::uint8_t>(x + y));
      } else {
        row.push_back(static_cast<std::uint8_t>(x));      // blue
        row.push_back(static_cast<std::uint8_t>(y));      // green
        row.push_back(static_cast<std::uint8_t>(x + y));  // red
        if (bits == 32) row.push_back(255);
      }
    }
    row.resize(stride, 0);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

Bytes make_ico(std::uint32_t w, std::uint32_t h) {
  Bytes bmp = make_bmp(w, h, 32);
  Bytes dib(bmp.begin() + 14, bmp.end());
  // The icon's DIB counts the colour rows and the mask rows.
  std::uint32_t doubled = h * 2;
  std::memcpy(&dib[8], &doubled, 4);
  std::uint32_t mask_stride = (w + 31) / 32 * 4;
  dib.resize(dib.size() + mask_stride * h, 0);
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, 1);
  b.push_back(static_cast<std::uint8_t>(w == 256 ? 0 : w));
  b.push_back(static_cast<std::uint8_t>(h == 256 ? 0 : h));
  b.push_back(0);
  b.push_back(0);
  put16(b, 1);
  put16(b, 32);
  put32(b, static_cast<std::uint32_t>(dib.size()));
  put32(b, 22);
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  for (std::uint8_t v : {8, 6, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);
  return b;
}

}  // namespace quenby_platform::testing
