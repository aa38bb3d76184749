// BGRA to I420 / NV12, BT.601 limited range, scalar paths and the path selection.
#include "quenby_media/convert.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace quenby_media {
namespace {

// Chroma plane geometry; equal to (w / 2, h / 2) for the even sizes every caller passes. Odd
// sizes get one extra chroma column/row whose block repeats the edge pixels.
std::size_t chroma_w(std::size_t w) { return (w + 1) / 2; }
std::size_t chroma_h(std::size_t h) { return (h + 1) / 2; }

inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

}  // namespace

// Column pairs [first_pair, pairs) of one row pair, scalar. Shared by the AVX2 variant for its
// tail.
void convert_row_pair_scalar(const std::uint8_t* up, const std::uint8_t* lo, std::size_t width,
                             std::size_t first_pair, std::uint8_t* y_up, std::uint8_t* y_lo,
                             std::uint8_t* u, std::uint8_t* v) {
  const std::size_t pairs = chroma_w(width);
  for (std::size_t i = first_pair; i < pairs; ++i) {
    const std::size_t x0 = 2 * i;
    const std::size_t x1 = std::min(x0 + 1, width - 1);
    const std::uint8_t* p[4] = {up + x0 * 4, up + x1 * 4, lo + x0 * 4, lo + x1 * 4};
    y_up[x0] = luma(p[0][0], p[0][1], p[0][2]);
    if (x1 != x0) y_up[x1] = luma(p[1][0], p[1][1], p[1][2]);
    if (y_lo != nullptr) {
      y_lo[x0] = luma(p[2][0], p[2][1], p[2][2]);
      if (x1 != x0) y_lo[x1] = luma(p[3][0], p[3][1], p[3][2]);
    }
    const int b = (p[0][0] + p[1][0] + p[2][0] + p[3][0] + 2) >> 2;
    const int g = (p[0][1] + p[1][1] + p[2][1] + p[3][1] + 2) >> 2;
    const int r = (p[0][2] + p[1][2] + p[2][2] + p[3][2] + 2) >> 2;
    u[i] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
    v[i] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

void bgra_to_i420_1to1_scalar_box2x2(std::span<const std::uint8_t> src, std::size_t width,
                                     std::size_t height, std::span<std::uint8_t> y,
                                     std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  if (width == 0 || height == 0) return;
  const std::size_t cw = chroma_w(width);
  assert(src.size() >= width * height * 4 && y.size() >= width * height &&
         u.size() >= cw * chroma_h(height) && v.size() >= cw * chroma_h(height));
  for (std::size_t r = 0; r < chroma_h(height); ++r) {
    const std::size_t row0 = 2 * r;
    const bool has_lower = row0 + 1 < height;
    const std::size_t row1 = has_lower ? row0 + 1 : row0;
    convert_row_pair_scalar(src.data() + row0 * width * 4, src.data() + row1 * width * 4, width, 0,
                            y.data() + row0 * width, has_lower ? y.data() + row1 * width : nullptr,
                            u.data() + r * cw, v.data() + r * cw);
  }
}

void box_downscale_2x_row(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                          std::size_t dst_w, std::span<std::uint8_t> out) {
  assert(upper.size() >= dst_w * 8 && lower.size() >= dst_w * 8 && out.size() >= dst_w * 4);
  std::size_t x = has_avx2() ? box_downscale_2x_row_avx2(upper, lower, dst_w, out) : 0;
  for (; x < dst_w; ++x) {
    const std::uint8_t* a = upper.data() + x * 8;
    const std::uint8_t* b = lower.data() + x * 8;
    std::uint8_t* o = out.data() + x * 4;
    for (int c = 0; c < 3; ++c) {
      o[c] = static_cast<std::uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
    }
    o[3] = 255;
  }
}

std::vector<BilinearHorizTap> build_bilinear_taps(std::size_t src_w, std::size_t dst_w) {
  std::vector<BilinearHorizTap> taps(dst_w);
  for (std::size_t j = 0; j < dst_w; ++j) {
    const std::uint64_t t = (2 * static_cast<std::uint64_t>(j) + 1) * src_w * 128 / dst_w;
    const std::uint64_t p = t >= 128 ? t - 128 : 0;
    const std::size_t x0 = std::min<std::size_t>(p >> 8, src_w - 1);
    const std::size_t x1 = std::min(x0 + 1, src_w - 1);
    const auto frac = static_cast<std::uint32_t>(p & 255);
    taps[j] = {x0 * 4, x1 * 4, 256 - frac, frac};
  }
  return taps;
}

void bilinear_scale_bgra_row_with_taps(std::span<const std::uint8_t> src, std::size_t src_h,
                                       std::size_t src_stride, std::size_t dst_y, std::size_t dst_h,
                                       std::span<const BilinearHorizTap> taps,
                                       std::span<std::uint8_t> out) {
  const std::uint64_t t = (2 * static_cast<std::uint64_t>(dst_y) + 1) * src_h * 128 / dst_h;
  const std::uint64_t p = t >= 128 ? t - 128 : 0;
  const std::size_t y0 = std::min<std::size_t>(p >> 8, src_h - 1);
  const std::size_t y1 = std::min(y0 + 1, src_h - 1);
  const std::uint32_t fy = static_cast<std::uint32_t>(p & 255);
  const std::uint32_t gy = 256 - fy;
  assert(src.size() >= (y1 + 1) * src_stride && out.size() >= taps.size() * 4);
  const std::uint8_t* r0 = src.data() + y0 * src_stride;
  const std::uint8_t* r1 = src.data() + y1 * src_stride;
  std::uint8_t* o = out.data();
  for (const BilinearHorizTap& tap : taps) {
    const std::uint32_t a = tap.left_weight * gy, b = tap.right_weight * gy;
    const std::uint32_t c = tap.left_weight * fy, d = tap.right_weight * fy;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      o[ch] = static_cast<std::uint8_t>((r0[tap.left + ch] * a + r0[tap.right + ch] * b +
                                         r1[tap.left + ch] * c + r1[tap.right + ch] * d + 32768) >>
                                        16);
    }
    o[3] = 255;
    o += 4;
  }
}

std::size_t vertical_blend_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t n,
                                std::uint32_t fy, std::uint16_t* blend);

namespace {

// The bilinear row of bilinear_scale_bgra_row_with_taps computed in two passes (rows blended
// first, then columns); the same sums, so the same bytes.
void bilinear_row_two_pass(std::span<const std::uint8_t> src, std::size_t src_h, std::size_t stride,
                           std::size_t dst_y, std::size_t dst_h,
                           std::span<const BilinearHorizTap> taps,
                           std::vector<std::uint16_t>& blend, std::span<std::uint8_t> out) {
  const std::uint64_t t = (2 * static_cast<std::uint64_t>(dst_y) + 1) * src_h * 128 / dst_h;
  const std::uint64_t p = t >= 128 ? t - 128 : 0;
  const std::size_t y0 = std::min<std::size_t>(p >> 8, src_h - 1);
  const std::size_t y1 = std::min(y0 + 1, src_h - 1);
  const auto fy = static_cast<std::uint32_t>(p & 255);
  const std::uint8_t* r0 = src.data() + y0 * stride;
  const std::uint8_t* r1 = src.data() + y1 * stride;
  blend.resize(stride);
  std::size_t i = has_avx2() ? vertical_blend_avx2(r0, r1, stride, fy, blend.data()) : 0;
  for (; i < stride; ++i) blend[i] = static_cast<std::uint16_t>(r0[i] * (256 - fy) + r1[i] * fy);
  std::uint8_t* o = out.data();
  for (const BilinearHorizTap& tap : taps) {
    const std::uint16_t* l = blend.data() + tap.left;
    const std::uint16_t* r = blend.data() + tap.right;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      o[ch] = static_cast<std::uint8_t>(
          (l[ch] * tap.left_weight + r[ch] * tap.right_weight + 32768) >> 16);
    }
    o[3] = 255;
    o += 4;
  }
}

void convert_same_size(std::span<const std::uint8_t> src, std::size_t w, std::size_t h,
                       std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                       std::span<std::uint8_t> v) {
  if (has_avx2()) {
    bgra_to_i420_1to1_avx2(src, w, h, y, u, v);
  } else {
    bgra_to_i420_1to1_scalar_box2x2(src, w, h, y, u, v);
  }
}

}  // namespace

void convert_bgra_to_planar_i420(std::span<const std::uint8_t> src, std::size_t src_w,
                                 std::size_t src_h, std::size_t dst_w, std::size_t dst_h,
                                 std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                                 std::span<std::uint8_t> v, Bytes& row_scratch) {
  if (dst_w == 0 || dst_h == 0) return;
  if (src_w == dst_w && src_h == dst_h) {
    convert_same_size(src, src_w, src_h, y, u, v);
    return;
  }
  row_scratch.resize(dst_w * 8);
  const std::span<std::uint8_t> row0(row_scratch.data(), dst_w * 4);
  const std::span<std::uint8_t> row1(row_scratch.data() + dst_w * 4, dst_w * 4);
  const bool box = src_w == 2 * dst_w && src_h == 2 * dst_h;
  std::vector<BilinearHorizTap> taps;
  std::vector<std::uint16_t> blend;
  if (!box) taps = build_bilinear_taps(src_w, dst_w);
  const std::size_t stride = src_w * 4;
  const std::size_t cw = chroma_w(dst_w);
  auto src_row = [&](std::size_t r) {
    return src.subspan(std::min(r, src_h - 1) * stride, stride);
  };
  for (std::size_t k = 0; k < dst_h; k += 2) {
    const std::size_t k1 = std::min(k + 1, dst_h - 1);
    if (box) {
      box_downscale_2x_row(src_row(2 * k), src_row(2 * k + 1), dst_w, row0);
      box_downscale_2x_row(src_row(2 * k1), src_row(2 * k1 + 1), dst_w, row1);
    } else {
      bilinear_row_two_pass(src, src_h, stride, k, dst_h, taps, blend, row0);
      bilinear_row_two_pass(src, src_h, stride, k1, dst_h, taps, blend, row1);
    }
    const std::size_t rows = std::min<std::size_t>(2, dst_h - k);
    convert_same_size(row_scratch, dst_w, rows, y.subspan(k * dst_w, rows * dst_w),
                      u.subspan(k / 2 * cw, cw), v.subspan(k / 2 * cw, cw));
  }
}

void interleave_uv(std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                   std::span<std::uint8_t> uv);

namespace {

// Sizes the output; false when the source cannot be converted (the output keeps its bytes).
bool prepare(std::span<const std::uint8_t> src, std::size_t src_w, std::size_t src_h,
             std::size_t dst_w, std::size_t dst_h, Bytes& out, std::size_t& luma_size,
             std::size_t& chroma_size) {
  luma_size = dst_w * dst_h;
  chroma_size = chroma_w(dst_w) * chroma_h(dst_h);
  if (dst_w == 0 || dst_h == 0) chroma_size = 0;
  out.resize(luma_size + 2 * chroma_size);
  return src_w != 0 && src_h != 0 && dst_w != 0 && dst_h != 0 && src.size() >= src_w * src_h * 4;
}

}  // namespace

void bgra_to_i420_with_scratch(std::span<const std::uint8_t> src, std::size_t src_w,
                               std::size_t src_h, std::size_t dst_w, std::size_t dst_h, Bytes& out,
                               Bytes& row_scratch) {
  std::size_t size = 0, q = 0;
  if (!prepare(src, src_w, src_h, dst_w, dst_h, out, size, q)) return;
  std::span<std::uint8_t> all(out);
  convert_bgra_to_planar_i420(src, src_w, src_h, dst_w, dst_h, all.subspan(0, size),
                              all.subspan(size, q), all.subspan(size + q, q), row_scratch);
}

void bgra_to_nv12_with_scratch(std::span<const std::uint8_t> src, std::size_t src_w,
                               std::size_t src_h, std::size_t dst_w, std::size_t dst_h, Bytes& out,
                               Bytes& chroma_scratch, Bytes& row_scratch) {
  std::size_t size = 0, q = 0;
  const bool ok = prepare(src, src_w, src_h, dst_w, dst_h, out, size, q);
  chroma_scratch.resize(2 * q);
  if (!ok) return;
  std::span<std::uint8_t> all(out);
  std::span<std::uint8_t> chroma(chroma_scratch);
  convert_bgra_to_planar_i420(src, src_w, src_h, dst_w, dst_h, all.subspan(0, size),
                              chroma.subspan(0, q), chroma.subspan(q, q), row_scratch);
  interleave_uv(chroma.subspan(0, q), chroma.subspan(q, q), all.subspan(size, 2 * q));
}

bool has_avx2() {
  static const bool present = [] {
    const char* off = std::getenv("QUENBY_MEDIA_NO_AVX2");
    if (off != nullptr && std::strcmp(off, "1") == 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return present;
}

}  // namespace quenby_media
