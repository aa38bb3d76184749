#include "quenby_platform/clipboard.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "image_samples.hpp"

namespace quenby_platform::testing {
namespace {

std::string check(std::string_view mime, const Bytes& data) {
  auto r = validate_uploaded_image(mime, data);
  if (!r) return r.error().text();
  return std::to_string(r->first) + "x" + std::to_string(r->second);
}

TEST(ImageCheck, EveryFormatDecodes) {
  EXPECT_EQ(check("image/png", make_png(33, 17)), "33x17");
  EXPECT_EQ(check("image/jpeg", make_jpeg(40, 30)), "40x30");
  EXPECT_EQ(check("image/jpg", make_jpeg(40, 30)), "40x30");
  EXPECT_EQ(check("image/webp", make_webp(21, 9)), "21x9");
  EXPECT_EQ(check("image/gif", make_gif(12, 7)), "12x7");
  EXPECT_EQ(check("image/tiff", make_tiff(10, 6)), "10x6");
  for (int bits : {8, 24, 32}) EXPECT_EQ(check("image/bmp", make_bmp(13, 5, bits)), "13x5") << bits;
  EXPECT_EQ(check("image/x-ms-bmp", make_bmp(3, 2, 24)), "3x2");
  EXPECT_EQ(check("image/x-icon", make_ico(16, 16)), "16x16");
  EXPECT_EQ(check("image/vnd.microsoft.icon", make_ico(256, 256)), "256x256");
}

TEST(ImageCheck, Errors) {
  const Bytes png = make_png(4, 4);
  EXPECT_EQ(check("image/png", {}), "图片大小超出限制（最大 10 MiB）");
  Bytes huge(10485761, 0);
  EXPECT_EQ(check("text/plain", huge), "图片大小超出限制（最大 10 MiB）");
  EXPECT_EQ(check("IMAGE/PNG", png),
            "不支持的图片格式（支持 PNG、JPEG、WebP、GIF、BMP、ICO、TIFF）");
  EXPECT_EQ(check("image/png; charset=x", png),
            "不支持的图片格式（支持 PNG、JPEG、WebP、GIF、BMP、ICO、TIFF）");
  EXPECT_EQ(check("image/jpeg", png), "图片格式不是有效的 JPEG");
  EXPECT_EQ(check("image/png", make_jpeg(4, 4)), "图片格式不是有效的 PNG");
  EXPECT_EQ(check("image/gif", png), "图片格式不是有效的 GIF");
  EXPECT_EQ(check("image/webp", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'}),
            "图片格式不是有效的 WebP");
  EXPECT_EQ(check("image/bmp", png), "图片格式不是有效的 BMP");
  EXPECT_EQ(check("image/x-icon", png), "图片格式不是有效的 ICO");
  EXPECT_EQ(check("image/tiff", png), "图片格式不是有效的 TIFF");
  Bytes truncated(png.begin(), png.begin() + 40);
  EXPECT_EQ(check("image/png", truncated), "无法解码图片数据");
  Bytes bad_jpeg = make_jpeg(8, 8);
  bad_jpeg.resize(bad_jpeg.size() / 3);
  EXPECT_EQ(check("image/jpeg", bad_jpeg), "无法解码图片数据");
}

TEST(ImageCheck, SizeLimitsComeFromTheHeaderBeforeDecoding) {
  // A few bytes that declare a huge picture are refused without being decoded.
  EXPECT_EQ(check("image/png", png_header_only(16385, 1)), "图片尺寸超出限制");
  EXPECT_EQ(check("image/png", png_header_only(0, 10)), "图片尺寸超出限制");
  EXPECT_EQ(check("image/png", png_header_only(16000, 16000)), "图片像素总数超出限制（最大 25MP）");
  EXPECT_EQ(check("image/png", png_header_only(5001, 5000)), "图片像素总数超出限制（最大 25MP）");
  EXPECT_EQ(declared_image_size(make_gif(16385, 1)),
            (std::pair<std::uint32_t, std::uint32_t>{16385, 1}));
  EXPECT_EQ(check("image/gif", make_gif(16385, 1)), "图片尺寸超出限制");
  EXPECT_EQ(check("image/bmp", make_bmp(16385, 1, 24)), "图片尺寸超出限制");
  EXPECT_EQ(declared_image_size(make_jpeg(30, 20)),
            (std::pair<std::uint32_t, std::uint32_t>{30, 20}));
  EXPECT_EQ(declared_image_size(make_webp(30, 20)),
            (std::pair<std::uint32_t, std::uint32_t>{30, 20}));
  EXPECT_EQ(declared_image_size(make_tiff(30, 20)),
            (std::pair<std::uint32_t, std::uint32_t>{30, 20}));
  EXPECT_EQ(declared_image_size(make_ico(48, 48)),
            (std::pair<std::uint32_t, std::uint32_t>{48, 48}));
}

TEST(ImageCheck, TwentyFiveMegapixelsAreAccepted) {
  macos::RgbaImage img{5000, 5000, Bytes(5000u * 5000u * 4u, 0)};
  EXPECT_EQ(check("image/png", *encode_png(img)), "5000x5000");
}

TEST(ImageCheck, DecodedPixels) {
  auto bmp = decode_image(make_bmp(3, 2, 24));
  ASSERT_TRUE(bmp);
  // Bottom-up rows: the first row of the file is the last of the picture.
  const std::uint8_t* p = &bmp->pixels[(1 * 3 + 2) * 4];
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{2, 0, 2, 255}));
  auto png = decode_image(make_png(5, 5));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels, pattern_rgba(5, 5));
}

TEST(ImageCheck, GifFirstFrameOnlyWithinTheLimits) {
  // A frame's size is its own, not the screen's: a frame past the limits is refused even on a
  // one-pixel screen (its pixels are never unpacked; a few hundred kilobytes of LZW code can
  // unpack into gigabytes), one within them is cut to the screen.
  EXPECT_EQ(check("image/gif", make_gif_frames(1, 1, {{16385, 1}})), "无法解码图片数据");
  EXPECT_EQ(check("image/gif", make_gif_frames(8, 8, {{5001, 5000}})), "无法解码图片数据");
  EXPECT_EQ(check("image/gif", make_gif_frames(2, 2, {{40, 30}})), "2x2");
  // Only the first frame is read: what follows it is not unpacked, damaged or not.
  EXPECT_EQ(check("image/gif", make_gif_frames(4, 3, {{4, 3}, {5001, 5000}}, -1, 40)), "4x3");

  // Interlaced rows land where they belong; the transparent index stays clear; the screen
  // outside the frame is clear.
  for (bool interlaced : {false, true}) {
    auto gif = decode_image(make_gif_frames(5, 11, {{3, 10, interlaced}}, 0));
    ASSERT_TRUE(gif) << interlaced;
    ASSERT_EQ(gif->pixels.size(), 5u * 11u * 4u);
    for (std::uint32_t y = 0; y < 11; ++y)
      for (std::uint32_t x = 0; x < 5; ++x) {
        const bool red = x < 3 && y < 10 && ((x + y) & 1);
        std::vector<int> want =
            red ? std::vector<int>{255, 0, 0, 255} : std::vector<int>{0, 0, 0, 0};
        const std::uint8_t* p = &gif->pixels[(y * 5 + x) * 4];
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), want)
            << x << "," << y << (interlaced ? " interlaced" : "");
      }
  }
}

TEST(ImageCheck, JpegScansAreLimited) {
  // Every progressive scan is a pass over the whole picture, however few bytes it takes: 442
  // scans decode, 631 are refused (a small upload of thousands took the host minutes).
  EXPECT_EQ(check("image/jpeg", make_jpeg_scans(24, 16, 6)), "24x16");
  EXPECT_EQ(check("image/jpeg", make_jpeg_scans(24, 16, 9)), "无法解码图片数据");
}

TEST(ClipboardText, CutAtTheLimitOnACharacterBoundary) {
  EXPECT_EQ(cut_clipboard_text(std::string(131073, 'a')).size(), 131072u);
  EXPECT_EQ(cut_clipboard_text(std::string(131072, 'a')).size(), 131072u);
  std::string text = std::string(131071, 'a') + "é";  // the limit falls inside é
  EXPECT_EQ(cut_clipboard_text(text), std::string(131071, 'a'));
}

class PasteTest : public FakeDesktopTest {
 protected:
  void SetUp() override {
    add_app_window(10, "Preview", 1, "Doc");
    add_app_window(20, "Notes", 2, "Shopping");
    desk->add_ax_window(10, 1, {{100, 100}, {800, 600}}, "Doc");
  }
  std::vector<std::uint8_t> pasted() { return *desk->pasteboard_items.at("public.png").as_data(); }
  bool pressed_paste() {
    for (std::size_t i = 0; i + 1 < desk->events.size(); ++i)
      if (desk->events[i].keycode == 55 && desk->events[i + 1].keycode == 9 &&
          desk->events[i + 1].type == mac::EventType::key_down &&
          desk->events[i + 1].flags == mac::kFlagCommand)
        return true;
    return false;
  }
};

TEST_F(PasteTest, PngArrivesByteForByteAndJpegAsPng) {
  Bytes png = make_png(20, 10);
  ASSERT_TRUE(controller.validate_and_paste_image("image/png", png, window_target(1)));
  EXPECT_EQ(pasted(), png);
  EXPECT_TRUE(pressed_paste());
  EXPECT_TRUE(desk->logged("activate 10 3"));

  Bytes jpeg = make_jpeg(20, 10);
  ASSERT_TRUE(controller.validate_and_paste_image("image/jpeg", jpeg, window_target(1)));
  auto back = decode_image(pasted());
  ASSERT_TRUE(back);
  EXPECT_EQ(pasted()[1], 'P');
  EXPECT_EQ(back->width, 20u);
}

TEST_F(PasteTest, ReleasesHeldInputFirst) {
  RemoteBehaviorData press;
  press.type = "pressButtonLeft";
  ASSERT_TRUE(controller.inject_input(press, std::nullopt));
  desk->events.clear();
  ASSERT_TRUE(controller.validate_and_paste_image("image/png", make_png(2, 2), window_target(1)));
  EXPECT_EQ(desk->events.front().type, mac::EventType::left_mouse_up);
}

TEST_F(PasteTest, PinnedTargetMustBeAliveAndInFront) {
  auto target = window_target(2);
  target.pinned = true;
  // Focusing does not bring Notes in front of Preview here: the paste must not go to Preview.
  auto r = controller.validate_and_paste_image("image/png", make_png(2, 2), target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "固定窗口已关闭或隐藏，请重新打开应用");
  EXPECT_FALSE(desk->logged("clear"));
  EXPECT_FALSE(pressed_paste());
  // An unpinned target is pasted into after a best-effort focus.
  target.pinned = false;
  EXPECT_TRUE(controller.validate_and_paste_image("image/png", make_png(2, 2), target));
}

TEST_F(PasteTest, PasteboardFailures) {
  Bytes png = make_png(2, 2);
  auto target = window_target(1);
  EXPECT_EQ(controller.validate_and_paste_image("image/png", Bytes{}, target).error().text(),
            "图片大小超出限制（最大 10 MiB）");
  desk->readback_works = false;
  EXPECT_EQ(controller.validate_and_paste_image("image/png", png, target).error().text(),
            "校验 macOS NSPasteboard 图片数据失败");
  desk->set_data_works = false;
  EXPECT_EQ(controller.validate_and_paste_image("image/png", png, target).error().text(),
            "写入 macOS NSPasteboard 失败");
  desk->general_pasteboard = false;
  EXPECT_EQ(controller.validate_and_paste_image("image/png", png, target).error().text(),
            "无法获取 macOS generalPasteboard");
  desk->data_class = false;
  EXPECT_EQ(controller.validate_and_paste_image("image/png", png, target).error().text(),
            "无法加载 macOS NSPasteboard / NSData 类");
  EXPECT_FALSE(pressed_paste());
}

TEST_F(PasteTest, ReadText) {
  EXPECT_FALSE(controller.read_clipboard_text());
  desk->pasteboard_items["public.utf8-plain-text"] = mac::CfValue::string("你好");
  EXPECT_EQ(controller.read_clipboard_text(), "你好");
  desk->pasteboard_items["public.utf8-plain-text"] = mac::CfValue::string(std::string(131073, 'a'));
  EXPECT_EQ(controller.read_clipboard_text()->size(), 131072u);
  desk->pasteboard_items["public.utf8-plain-text"] = mac::CfValue::integer(5);
  EXPECT_FALSE(controller.read_clipboard_text());
  desk->pasteboard_items["public.utf8-plain-text"] = mac::CfValue::string("x");
  desk->general_pasteboard = false;
  EXPECT_FALSE(controller.read_clipboard_text());
}

}  // namespace
}  // namespace quenby_platform::testing

namespace quenby_platform::testing {
namespace {

// Uploads are untrusted: every prefix and many corruptions of each format must give an answer,
// never a crash or a read out of bounds (the sanitizer build runs this too).
TEST(ImageCheck, DamagedUploadsAreRefusedCleanly) {
  struct Sample {
    const char* mime;
    Bytes data;
  };
  std::vector<Sample> samples = {
      {"image/png", make_png(9, 7)},     {"image/jpeg", make_jpeg(9, 7)},
      {"image/webp", make_webp(9, 7)},   {"image/gif", make_gif(9, 7)},
      {"image/tiff", make_tiff(9, 7)},   {"image/bmp", make_bmp(9, 7, 8)},
      {"image/bmp", make_bmp(9, 7, 24)}, {"image/x-icon", make_ico(9, 7)},
  };
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (const auto& s : samples) {
    for (std::size_t n = 0; n < s.data.size(); n += std::max<std::size_t>(1, s.data.size() / 97)) {
      Bytes prefix(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(n));
      (void)validate_uploaded_image(s.mime, prefix);
    }
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = s.data;
      for (int k = 0; k < 4; ++k)
        damaged[next() % damaged.size()] = static_cast<std::uint8_t>(next());
      auto r = validate_uploaded_image(s.mime, damaged);
      if (r) {
        EXPECT_GE(r->first, 1u);
        EXPECT_LE(std::uint64_t{r->first} * r->second, kMaxImagePixels);
      }
    }
  }
}

// The check decodes a PNG row by row and keeps no pixels; it must accept and refuse what the
// full decode accepts and refuses, every prefix and damaged copy included.
TEST(ImageCheck, RowByRowCheckAgreesWithTheFullDecode) {
  const Bytes png = make_png(23, 11);
  std::vector<Bytes> cases = {png};
  for (std::size_t n = 0; n < png.size(); n += 3)
    cases.emplace_back(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(n));
  std::uint32_t seed = 11;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 400; ++round) {
    Bytes damaged = png;
    damaged[8 + next() % (damaged.size() - 8)] = static_cast<std::uint8_t>(next());
    cases.push_back(std::move(damaged));
  }
  int accepted = 0;
  for (const auto& data : cases) {
    auto full = decode_image(data);
    auto rows = decoded_image_size(data);
    ASSERT_EQ(full.has_value(), rows.has_value()) << data.size() << " bytes";
    if (!full) continue;
    ++accepted;
    EXPECT_EQ(rows->first, full->width);
    EXPECT_EQ(rows->second, full->height);
  }
  EXPECT_GE(accepted, 1);  // the original at least
}

}  // namespace
}  // namespace quenby_platform::testing
