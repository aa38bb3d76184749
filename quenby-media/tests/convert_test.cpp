#include "quenby_media/convert.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace quenby_media {
namespace {

struct Yuv {
  int y, u, v;
};

Yuv convert_flat(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> src;
  for (int i = 0; i < 4; ++i) src.insert(src.end(), {b, g, r, 255});
  Bytes out, scratch;
  bgra_to_i420_with_scratch(src, 2, 2, 2, 2, out, scratch);
  return {out[0], out[4], out[5]};
}

TEST(ColourConversion, ReferencePixels) {
  struct Case {
    std::uint8_t b, g, r;
    Yuv want;
  } cases[] = {
      {255, 255, 255, {235, 128, 128}}, {0, 0, 0, {16, 128, 128}},
      {0, 0, 255, {82, 90, 240}},       {0, 255, 0, {144, 54, 34}},
      {255, 0, 0, {41, 240, 110}},      {128, 128, 128, {126, 128, 128}},
  };
  for (const Case& c : cases) {
    const Yuv got = convert_flat(c.b, c.g, c.r);
    EXPECT_EQ(got.y, c.want.y) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(got.u, c.want.u) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(got.v, c.want.v) << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
}

TEST(ColourConversion, BlockAverageRoundsWithTwo) {
  // Blue channel 0,0,0,1 averages to 0; 0,0,1,1 to 1: U differs by the weight 112 of one step.
  auto u_of = [](std::array<std::uint8_t, 4> blues) {
    std::vector<std::uint8_t> src;
    for (std::uint8_t b : blues) src.insert(src.end(), {b, 0, 0, 255});
    std::vector<std::uint8_t> y(4), u(1), v(1);
    bgra_to_i420_1to1_scalar_box2x2(src, 2, 2, y, u, v);
    return u[0];
  };
  EXPECT_EQ(u_of({0, 0, 0, 1}), u_of({0, 0, 0, 0}));
  EXPECT_EQ(u_of({0, 0, 1, 1}), ((112 * 1 + 128) >> 8) + 128);
}

std::vector<std::uint8_t> random_bgra(std::size_t w, std::size_t h, std::mt19937& rng) {
  std::vector<std::uint8_t> px(w * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

TEST(ColourConversion, Avx2AndScalarGiveIdenticalBytes) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(7);
  // Even and odd sizes, widths off multiples of 8 and 16.
  const std::pair<std::size_t, std::size_t> sizes[] = {
      {2, 2}, {8, 2},   {10, 6}, {16, 16}, {18, 4},   {3, 3},     {7, 5},
      {9, 1}, {17, 13}, {31, 7}, {33, 33}, {130, 66}, {641, 359}, {1280, 720}};
  for (auto [w, h] : sizes) {
    const auto src = random_bgra(w, h, rng);
    const std::size_t c = ((w + 1) / 2) * ((h + 1) / 2);
    std::vector<std::uint8_t> y1(w * h), u1(c), v1(c), y2(w * h), u2(c), v2(c);
    bgra_to_i420_1to1_scalar_box2x2(src, w, h, y1, u1, v1);
    bgra_to_i420_1to1_avx2(src, w, h, y2, u2, v2);
    EXPECT_EQ(y1, y2) << w << "x" << h;
    EXPECT_EQ(u1, u2) << w << "x" << h;
    EXPECT_EQ(v1, v2) << w << "x" << h;
  }
}

TEST(Scaling, BoxRowAvx2MatchesScalar) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(3);
  for (std::size_t dst_w : {1u, 7u, 8u, 9u, 40u, 63u}) {
    const auto up = random_bgra(dst_w * 2, 1, rng), lo = random_bgra(dst_w * 2, 1, rng);
    std::vector<std::uint8_t> vec(dst_w * 4), want(dst_w * 4);
    const std::size_t done = box_downscale_2x_row_avx2(up, lo, dst_w, vec);
    EXPECT_EQ(done, dst_w / 8 * 8);
    for (std::size_t x = 0; x < dst_w; ++x) {
      for (int c = 0; c < 3; ++c) {
        want[x * 4 + c] = static_cast<std::uint8_t>(
            (up[x * 8 + c] + up[x * 8 + 4 + c] + lo[x * 8 + c] + lo[x * 8 + 4 + c] + 2) >> 2);
      }
      want[x * 4 + 3] = 255;
    }
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<long>(done * 4), vec.begin()));
  }
}

TEST(Scaling, BilinearTaps) {
  EXPECT_EQ(build_bilinear_taps(3, 2),
            (std::vector<BilinearHorizTap>{{0, 4, 192, 64}, {4, 8, 64, 192}}));
  EXPECT_EQ(build_bilinear_taps(2, 3),
            (std::vector<BilinearHorizTap>{{0, 4, 256, 0}, {0, 4, 128, 128}, {4, 4, 214, 42}}));
}

TEST(Scaling, SameSizeNeverTouchesScratchAndBoxAndBilinearPathsAreChosen) {
  std::mt19937 rng(11);
  Bytes out, scratch;
  const auto src4 = random_bgra(4, 4, rng);
  bgra_to_i420_with_scratch(src4, 4, 4, 4, 4, out, scratch);
  EXPECT_TRUE(scratch.empty());
  // 4x4 -> 2x2 is the box path: Y of the single 2x2 result comes from averaged 2x2 blocks.
  bgra_to_i420_with_scratch(src4, 4, 4, 2, 2, out, scratch);
  EXPECT_EQ(scratch.size(), 2u * 8);
  auto avg = [&](int x, int y, int c) {
    auto at = [&](int xx, int yy) { return int(src4[(yy * 4 + xx) * 4 + c]); };
    return (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
            at(2 * x + 1, 2 * y + 1) + 2) >>
           2;
  };
  const int want_y = ((66 * avg(1, 1, 2) + 129 * avg(1, 1, 1) + 25 * avg(1, 1, 0) + 128) >> 8) + 16;
  EXPECT_EQ(out[3], want_y);
  // 6x6 -> 4x4 is bilinear: a flat picture stays flat.
  std::vector<std::uint8_t> flat(6 * 6 * 4);
  for (std::size_t i = 0; i < flat.size(); i += 4) {
    flat[i] = 10;
    flat[i + 1] = 200;
    flat[i + 2] = 90;
    flat[i + 3] = 255;
  }
  bgra_to_i420_with_scratch(flat, 6, 6, 4, 4, out, scratch);
  ASSERT_EQ(out.size(), 16u + 8u);
  const int y = ((66 * 90 + 129 * 200 + 25 * 10 + 128) >> 8) + 16;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], y);
}

TEST(ColourConversion, Nv12MatchesI420AndShortSourceLeavesOutputSized) {
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{66, 34}, {640, 360}}) {
    const auto src = random_bgra(w, h, rng);
    Bytes i420, nv12, chroma, scratch;
    bgra_to_i420_with_scratch(src, w, h, w, h, i420, scratch);
    bgra_to_nv12_with_scratch(src, w, h, w, h, nv12, chroma, scratch);
    const std::size_t size = w * h, q = size / 4;
    ASSERT_EQ(nv12.size(), size + 2 * q);
    EXPECT_TRUE(std::equal(i420.begin(), i420.begin() + static_cast<long>(size), nv12.begin()));
    for (std::size_t i = 0; i < q; ++i) {
      ASSERT_EQ(nv12[size + 2 * i], i420[size + i]);
      ASSERT_EQ(nv12[size + 2 * i + 1], i420[size + q + i]);
    }
  }
  Bytes out(3, 7), scratch;
  std::vector<std::uint8_t> short_src(10);
  bgra_to_i420_with_scratch(short_src, 4, 4, 4, 4, out, scratch);
  EXPECT_EQ(out.size(), 24u);
  EXPECT_EQ(out[0], 7);  // kept, not converted
  EXPECT_EQ(out[5], 0);  // grown with zeros
  bgra_to_i420_with_scratch(short_src, 0, 4, 4, 4, out, scratch);
  EXPECT_EQ(out.size(), 24u);
}

}  // namespace
}  // namespace quenby_media

namespace quenby_media {
namespace {

// The converter's bilinear rows equal the row function's formula, for down- and upscaling.
TEST(Scaling, BilinearConversionMatchesTheRowFormula) {
  std::mt19937 rng(17);
  const std::array<std::size_t, 4> cases[] = {
      {37, 23, 20, 12}, {64, 48, 40, 30}, {10, 8, 16, 14}, {50, 50, 26, 2}};
  for (const auto& c : cases) {
    const auto [sw, sh, dw, dh] = c;
    const auto src = random_bgra(sw, sh, rng);
    const auto taps = build_bilinear_taps(sw, dw);
    std::vector<std::uint8_t> rows(dw * dh * 4);
    for (std::size_t y = 0; y < dh; ++y) {
      bilinear_scale_bgra_row_with_taps(src, sh, sw * 4, y, dh, taps,
                                        std::span<std::uint8_t>(rows).subspan(y * dw * 4, dw * 4));
    }
    Bytes want, got, scratch;
    bgra_to_i420_with_scratch(rows, dw, dh, dw, dh, want, scratch);
    bgra_to_i420_with_scratch(src, sw, sh, dw, dh, got, scratch);
    EXPECT_EQ(want, got) << sw << "x" << sh << " -> " << dw << "x" << dh;
  }
}

}  // namespace
}  // namespace quenby_media
