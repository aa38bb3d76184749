#include "support.hpp"

#include <X11/Xlib.h>
#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <cstring>

#include "corvane_test/process.hpp"

namespace quenby_media::testing {

Decoded decode_vp9(const Frames& frames) {
  Decoded out;
  vpx_codec_ctx_t ctx;
  if (vpx_codec_dec_init(&ctx, vpx_codec_vp9_dx(), nullptr, 0) != VPX_CODEC_OK) {
    out.error = "vp9 decoder init";
    return out;
  }
  for (const auto& f : frames) {
    if (vpx_codec_decode(&ctx, f.data(), static_cast<unsigned>(f.size()), nullptr, 0) !=
        VPX_CODEC_OK) {
      out.error = std::string("vp9 decode: ") + vpx_codec_error(&ctx);
      break;
    }
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) {
      ++out.frames;
      out.width = static_cast<int>(img->d_w);
      out.height = static_cast<int>(img->d_h);
    }
  }
  vpx_codec_destroy(&ctx);
  return out;
}

Decoded decode_av1(const Frames& frames) {
  Decoded out;
  aom_codec_ctx_t ctx;
  if (aom_codec_dec_init(&ctx, aom_codec_av1_dx(), nullptr, 0) != AOM_CODEC_OK) {
    out.error = "av1 decoder init";
    return out;
  }
  for (const auto& f : frames) {
    if (aom_codec_decode(&ctx, f.data(), f.size(), nullptr) != AOM_CODEC_OK) {
      out.error = std::string("av1 decode: ") + aom_codec_error(&ctx);
      break;
    }
    aom_codec_iter_t iter = nullptr;
    while (aom_image_t* img = aom_codec_get_frame(&ctx, &iter)) {
      ++out.frames;
      out.width = static_cast<int>(img->d_w);
      out.height = static_cast<int>(img->d_h);
    }
  }
  aom_codec_destroy(&ctx);
  return out;
}

Decoded decode_h264(const Frames& frames) {
  Decoded out;
  ISVCDecoder* dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || dec == nullptr) {
    out.error = "h264 decoder create";
    return out;
  }
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (dec->Initialize(&param) != 0) {
    out.error = "h264 decoder init";
    WelsDestroyDecoder(dec);
    return out;
  }
  for (const auto& f : frames) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE st =
        dec->DecodeFrameNoDelay(f.data(), static_cast<int>(f.size()), planes, &info);
    if (st != dsErrorFree) {
      out.error = "h264 decode state " + std::to_string(static_cast<int>(st));
      break;
    }
    if (info.iBufferStatus == 1) {
      ++out.frames;
      out.width = info.UsrData.sSystemBuffer.iWidth;
      out.height = info.UsrData.sSystemBuffer.iHeight;
    }
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  return out;
}

std::vector<int> h264_nal_types(std::span<const std::uint8_t> au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

std::vector<std::uint8_t> screen_like_bgra(std::uint32_t width, std::uint32_t height, int step) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  const std::uint32_t box_x = static_cast<std::uint32_t>(step * 7) % (width / 2 + 1);
  const std::uint32_t box_y = height / 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t line = (y + static_cast<std::uint32_t>(step) * 3) % 24;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * width + x) * 4;
      // "Text": short dark runs on light lines, gaps between lines.
      const bool glyph = line < 14 &&
                         ((x * 2654435761u + (y + step * 3) / 24 * 97u) >> 28) % 3 == 0 &&
                         (x % 9) < 6;
      std::uint8_t v = glyph ? 40 : 235;
      p[0] = v;
      p[1] = v;
      p[2] = v;
      p[3] = 255;
      if (x >= box_x && x < box_x + width / 3 && y >= box_y && y < box_y + height / 3) {
        p[0] = 200;
        p[1] = static_cast<std::uint8_t>(80 + (x - box_x) % 100);
        p[2] = 40;
      }
    }
  }
  return px;
}

Xvfb::Xvfb(int width, int height) : desktop_({.width = width, .height = height}) {
  if (desktop_.ok()) setenv("DISPLAY", desktop_.display().c_str(), 1);
}

}  // namespace quenby_media::testing

#include <filesystem>
#include <fstream>

namespace quenby_media::testing {

namespace {
void put_le(std::ofstream& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace

void write_ivf(const std::string& path, const char* fourcc, int width, int height,
               const Frames& frames) {
  std::ofstream out(path, std::ios::binary);
  out.write("DKIF", 4);
  put_le(out, 0, 2);
  put_le(out, 32, 2);
  out.write(fourcc, 4);
  put_le(out, static_cast<std::uint64_t>(width), 2);
  put_le(out, static_cast<std::uint64_t>(height), 2);
  put_le(out, 30, 4);
  put_le(out, 1, 4);
  put_le(out, frames.size(), 4);
  put_le(out, 0, 4);
  std::uint64_t pts = 0;
  for (const auto& f : frames) {
    put_le(out, f.size(), 4);
    put_le(out, pts++, 8);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

int decode_ivf_with_cli(const std::string& tool, const std::string& ivf, int width, int height) {
  const std::string yuv = ivf + ".yuv";
  std::vector<std::string> args;
  if (tool == "dav1d") {
    args = {"dav1d", "-q", "-i", ivf, "--muxer", "yuv", "-o", yuv};
  } else {
    args = {"vpxdec", "--i420", "-o", yuv, ivf};
  }
  if (corvane_test::run_process(args).status != 0) return -1;
  std::error_code ec;
  const auto size = std::filesystem::file_size(yuv, ec);
  std::filesystem::remove(yuv, ec);
  const std::uint64_t picture = static_cast<std::uint64_t>(width) * height * 3 / 2;
  if (size % picture != 0) return -1;
  return static_cast<int>(size / picture);
}

}  // namespace quenby_media::testing
