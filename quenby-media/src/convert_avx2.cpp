// AVX2 variants of the conversion; each gives the same bytes as its scalar twin.
#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "quenby_media/convert.hpp"

namespace quenby_media {

void convert_row_pair_scalar(const std::uint8_t* up, const std::uint8_t* lo, std::size_t width,
                             std::size_t first_pair, std::uint8_t* y_up, std::uint8_t* y_lo,
                             std::uint8_t* u, std::uint8_t* v);

namespace {

#define QM_AVX2 __attribute__((target("avx2")))

// Y of 8 pixels as 32-bit lanes: B·25 + G·85 + R·66 + G·44 (129 split as 85 + 44).
QM_AVX2 inline __m256i luma8(__m256i px) {
  const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1,
                                        2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i weights = _mm256_set1_epi32(static_cast<int>(0x2C425519u));  // 25, 85, 66, 44
  const __m256i pairs = _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, bgrg), weights);
  const __m256i sum = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(4224)), 8);
}

// Channel sums of 2x2 blocks for 4 source pixels of two rows (one 128-bit chunk of each row):
// 16-bit lanes, block 0 in the low half of lane 0, block 1 in the low half of lane 1.
QM_AVX2 inline __m256i block_sums(__m128i up, __m128i lo) {
  const __m256i s = _mm256_add_epi16(_mm256_cvtepu8_epi16(up), _mm256_cvtepu8_epi16(lo));
  return _mm256_add_epi16(s, _mm256_srli_si256(s, 8));
}

// Y of 16 pixels (two registers of 8) as 16-bit lanes, in the order lane 0: 0-3, 8-11; lane 1:
// 4-7, 12-15. Pair sums reach 56100, so the 16-bit adds run unsigned (wrapping is exact here).
QM_AVX2 inline __m256i luma16(__m256i a, __m256i b) {
  const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1,
                                        2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i weights = _mm256_set1_epi32(static_cast<int>(0x2C425519u));  // 25, 85, 66, 44
  const __m256i pa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, bgrg), weights);
  const __m256i pb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, bgrg), weights);
  const __m256i sum = _mm256_add_epi16(_mm256_hadd_epi16(pa, pb), _mm256_set1_epi16(4224));
  return _mm256_srli_epi16(sum, 8);
}

// Channel sums of horizontal pixel pairs: lane 0 holds the pairs (0,1), (2,3), lane 1 (4,5),
// (6,7), each as 16-bit B, G, R, A.
QM_AVX2 inline __m256i pair_sums(__m256i px) {
  const __m256i group = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, group), _mm256_set1_epi8(1));
}

// U and V (32-bit, biased and shifted) of the four 2x2 blocks of 8 pixels of two rows:
// lane 0: U0 U1 V0 V1, lane 1: U2 U3 V2 V3.
QM_AVX2 inline __m256i chroma4(__m256i up, __m256i lo) {
  const __m256i u_weights =
      _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i v_weights =
      _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m256i sums = _mm256_add_epi16(pair_sums(up), pair_sums(lo));
  const __m256i avg = _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
  const __m256i uv =
      _mm256_hadd_epi32(_mm256_madd_epi16(avg, u_weights), _mm256_madd_epi16(avg, v_weights));
  return _mm256_srli_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32(32896)), 8);
}

// 16 pixels of two rows: 16 Y per row, 8 U and 8 V.
QM_AVX2 inline void convert16(const std::uint8_t* up, const std::uint8_t* lo, std::uint8_t* y_up,
                              std::uint8_t* y_lo, std::uint8_t* u, std::uint8_t* v) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + 32));
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + 32));
  const __m256i ys =
      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma16(a0, a1), luma16(b0, b1)), order);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y_up), _mm256_castsi256_si128(ys));
  if (y_lo != nullptr)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_lo), _mm256_extracti128_si256(ys, 1));
  // lane 0: U0 U1 V0 V1 U4 U5 V4 V5, lane 1: U2 U3 V2 V3 U6 U7 V6 V7 (16-bit).
  const __m256i c16 = _mm256_packus_epi32(chroma4(a0, b0), chroma4(a1, b1));
  const __m256i c8 = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(c16, c16), order);
  const __m128i split =
      _mm_shuffle_epi8(_mm256_castsi256_si128(c8),
                       _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), split);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi64(split, split));
}

}  // namespace

QM_AVX2 void bgra_to_i420_1to1_avx2(std::span<const std::uint8_t> src, std::size_t width,
                                    std::size_t height, std::span<std::uint8_t> y,
                                    std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  if (width == 0 || height == 0) return;
  const std::size_t cw = (width + 1) / 2;
  const std::size_t ch = (height + 1) / 2;
  assert(src.size() >= width * height * 4 && y.size() >= width * height && u.size() >= cw * ch &&
         v.size() >= cw * ch);
  const __m256i y_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i u_weights =
      _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i v_weights =
      _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i bias = _mm256_set1_epi32(32896);
  for (std::size_t r = 0; r < ch; ++r) {
    const std::size_t row0 = 2 * r;
    const bool has_lower = row0 + 1 < height;
    const std::uint8_t* up = src.data() + row0 * width * 4;
    const std::uint8_t* lo = has_lower ? up + width * 4 : up;
    std::uint8_t* y_up = y.data() + row0 * width;
    std::uint8_t* y_lo = has_lower ? y_up + width : nullptr;
    std::uint8_t* u_row = u.data() + r * cw;
    std::uint8_t* v_row = v.data() + r * cw;
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
      convert16(up + x * 4, lo + x * 4, y_up + x, y_lo != nullptr ? y_lo + x : nullptr,
                u_row + x / 2, v_row + x / 2);
    }
    for (; x + 8 <= width; x += 8) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + x * 4));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + x * 4));
      // Luma of both rows: pack to bytes, then gather the two rows' 8 bytes each.
      const __m256i packed =
          _mm256_packus_epi16(_mm256_packs_epi32(luma8(a), luma8(b)), _mm256_setzero_si256());
      const __m256i ordered = _mm256_permutevar8x32_epi32(packed, y_order);
      const __m128i ylanes = _mm256_castsi256_si128(ordered);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(y_up + x), ylanes);
      if (y_lo != nullptr) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_lo + x), _mm_unpackhi_epi64(ylanes, ylanes));
      }
      // Chroma of the four 2x2 blocks.
      const __m256i s01 = block_sums(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b));
      const __m256i s23 =
          block_sums(_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1));
      // lane 0: blocks 0, 2; lane 1: blocks 1, 3.
      const __m256i avg =
          _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi64(s01, s23), two), 2);
      const __m256i uv =
          _mm256_hadd_epi32(_mm256_madd_epi16(avg, u_weights), _mm256_madd_epi16(avg, v_weights));
      // lane 0: U0 U2 V0 V2, lane 1: U1 U3 V1 V3.
      const __m256i shifted = _mm256_srli_epi32(_mm256_add_epi32(uv, bias), 8);
      const __m256i uvo = _mm256_permutevar8x32_epi32(shifted, y_order);  // U0..U3 V0..V3
      const __m256i b16 = _mm256_packus_epi32(uvo, uvo);
      const __m256i b8 = _mm256_packus_epi16(b16, b16);
      const int u4 = _mm_cvtsi128_si32(_mm256_castsi256_si128(b8));
      const int v4 = _mm_cvtsi128_si32(_mm256_extracti128_si256(b8, 1));
      std::memcpy(u_row + x / 2, &u4, 4);
      std::memcpy(v_row + x / 2, &v4, 4);
    }
    convert_row_pair_scalar(up, lo, width, x / 2, y_up, y_lo, u_row, v_row);
  }
}

QM_AVX2 std::size_t box_downscale_2x_row_avx2(std::span<const std::uint8_t> upper,
                                              std::span<const std::uint8_t> lower,
                                              std::size_t dst_w, std::span<std::uint8_t> out) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t x = 0;
  for (; x + 8 <= dst_w; x += 8) {
    const std::uint8_t* a = upper.data() + x * 8;
    const std::uint8_t* b = lower.data() + x * 8;
    __m256i sums[4];
    for (int k = 0; k < 4; ++k) {
      sums[k] = block_sums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k)));
    }
    // Chunk k gives destination pixels 2k (lane 0) and 2k + 1 (lane 1).
    const __m256i t01 =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi64(sums[0], sums[1]), two), 2);
    const __m256i t23 =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi64(sums[2], sums[3]), two), 2);
    const __m256i px = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(t01, t23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + x * 4), _mm256_or_si256(px, alpha));
  }
  return x;
}

QM_AVX2 static void interleave_uv_avx2(const std::uint8_t* u, const std::uint8_t* v,
                                       std::uint8_t* uv, std::size_t& i, std::size_t q) {
  for (; i + 32 <= q; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    const __m256i lo = _mm256_unpacklo_epi8(a, b);
    const __m256i hi = _mm256_unpackhi_epi8(a, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * i),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * i + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

// blend[i] = row0[i] * (256 - fy) + row1[i] * fy for whole groups of 16 bytes; returns how many
// bytes it did. The sums stay within 65280, so 16-bit lanes hold them exactly.
QM_AVX2 std::size_t vertical_blend_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                        std::size_t n, std::uint32_t fy, std::uint16_t* blend) {
  const __m256i w0 = _mm256_set1_epi16(static_cast<short>(256 - fy));
  const __m256i w1 = _mm256_set1_epi16(static_cast<short>(fy));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + i)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + i)));
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blend + i), sum);
  }
  return i;
}

void interleave_uv(std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                   std::span<std::uint8_t> uv) {
  const std::size_t q = std::min(u.size(), v.size());
  assert(uv.size() >= 2 * q);
  std::size_t i = 0;
  if (has_avx2()) interleave_uv_avx2(u.data(), v.data(), uv.data(), i, q);
  for (; i < q; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

}  // namespace quenby_media
