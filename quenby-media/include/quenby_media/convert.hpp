#pragma once

// BGRA to planar YUV 4:2:0 (BT.601 limited range), with optional scaling on the way.
// Sizes are even and at least 2; buffers are resized to their exact length on each call and
// keep their capacity, so steady-state frames allocate nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenby_media {

using Bytes = std::vector<std::uint8_t>;

// One destination column of the bilinear path: source byte offsets and weights in 1/256.
struct BilinearHorizTap {
  std::size_t left = 0;
  std::size_t right = 0;
  std::uint32_t left_weight = 0;
  std::uint32_t right_weight = 0;
  bool operator==(const BilinearHorizTap&) const = default;
};

// I420 for openh264 and libvpx.
void bgra_to_i420_with_scratch(std::span<const std::uint8_t> src, std::size_t src_w,
                               std::size_t src_h, std::size_t dst_w, std::size_t dst_h, Bytes& out,
                               Bytes& row_scratch);

// NV12 for VideoToolbox; chroma_scratch holds the separate U and V planes before interleaving.
void bgra_to_nv12_with_scratch(std::span<const std::uint8_t> src, std::size_t src_w,
                               std::size_t src_h, std::size_t dst_w, std::size_t dst_h, Bytes& out,
                               Bytes& chroma_scratch, Bytes& row_scratch);

void convert_bgra_to_planar_i420(std::span<const std::uint8_t> src, std::size_t src_w,
                                 std::size_t src_h, std::size_t dst_w, std::size_t dst_h,
                                 std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                                 std::span<std::uint8_t> v, Bytes& row_scratch);

// Same-size conversion; both give identical bytes. The AVX2 one must only be called when the
// processor has AVX2 (see has_avx2).
void bgra_to_i420_1to1_avx2(std::span<const std::uint8_t> src, std::size_t width,
                            std::size_t height, std::span<std::uint8_t> y,
                            std::span<std::uint8_t> u, std::span<std::uint8_t> v);
void bgra_to_i420_1to1_scalar_box2x2(std::span<const std::uint8_t> src, std::size_t width,
                                     std::size_t height, std::span<std::uint8_t> y,
                                     std::span<std::uint8_t> u, std::span<std::uint8_t> v);

void box_downscale_2x_row(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                          std::size_t dst_w, std::span<std::uint8_t> out);
// Whole groups of 8 destination pixels; returns how many pixels it did.
std::size_t box_downscale_2x_row_avx2(std::span<const std::uint8_t> upper,
                                      std::span<const std::uint8_t> lower, std::size_t dst_w,
                                      std::span<std::uint8_t> out);

std::vector<BilinearHorizTap> build_bilinear_taps(std::size_t src_w, std::size_t dst_w);
void bilinear_scale_bgra_row_with_taps(std::span<const std::uint8_t> src, std::size_t src_h,
                                       std::size_t src_stride, std::size_t dst_y, std::size_t dst_h,
                                       std::span<const BilinearHorizTap> taps,
                                       std::span<std::uint8_t> out);

// Interleaves U and V into NV12's chroma plane (AVX2 when present).
void interleave_uv(std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                   std::span<std::uint8_t> uv);

// Detected once and cached. QUENBY_MEDIA_NO_AVX2=1 in the environment turns the vector paths off.
bool has_avx2();

}  // namespace quenby_media
