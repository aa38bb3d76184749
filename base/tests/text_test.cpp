#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace base::text;

// "a" (1 unit), "é" (1 unit, 2 bytes), "中" (1 unit, 3 bytes), "😀" (2 units, 4 bytes).
constexpr std::string_view kMixed = "a\u00e9\u4e2d\U0001F600b";

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8(kMixed));
  EXPECT_TRUE(is_valid_utf8(""));
  for (const std::string_view bad :
       {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80" /* surrogate */,
        "\xf4\x90\x80\x80" /* above U+10FFFF */, "\xe4\xb8", "a\xff"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  EXPECT_EQ(utf8_lossy(kMixed), kMixed);
  // A truncated three-byte sequence is one replacement; a lone continuation byte is another.
  EXPECT_EQ(utf8_lossy("a\xe4\xb8"
                       "b\x80"
                       "c"),
            "a\uFFFDb\uFFFDc");
  // Invalid second byte: the lead alone is replaced and the next byte is read afresh.
  EXPECT_EQ(utf8_lossy("\xe0\x80\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\uFFFD");
}

TEST(Text, Utf16LengthAndScalarCount) {
  EXPECT_EQ(utf16_length(kMixed), 6u);
  EXPECT_EQ(scalar_count(kMixed), 5u);
  EXPECT_EQ(utf16_length(""), 0u);
  std::string emoji;
  for (int i = 0; i < 8192; ++i) emoji += "\U0001F600";
  EXPECT_EQ(utf16_length(emoji), 16384u);
}

TEST(Text, CutsNeverSplitACharacter) {
  // Cut at every UTF-16 count: the surrogate pair of the emoji is kept whole or left out whole.
  const std::string_view by_units[] = {"",
                                       "a",
                                       "a\u00e9",
                                       "a\u00e9\u4e2d",
                                       "a\u00e9\u4e2d",
                                       "a\u00e9\u4e2d\U0001F600",
                                       "a\u00e9\u4e2d\U0001F600b",
                                       "a\u00e9\u4e2d\U0001F600b"};
  for (std::size_t n = 0; n < std::size(by_units); ++n)
    EXPECT_EQ(cut_utf16(kMixed, n), by_units[n]) << n;
  const std::string_view by_scalars[] = {"",
                                         "a",
                                         "a\u00e9",
                                         "a\u00e9\u4e2d",
                                         "a\u00e9\u4e2d\U0001F600",
                                         "a\u00e9\u4e2d\U0001F600b",
                                         "a\u00e9\u4e2d\U0001F600b"};
  for (std::size_t n = 0; n < std::size(by_scalars); ++n)
    EXPECT_EQ(cut_scalars(kMixed, n), by_scalars[n]) << n;
  EXPECT_EQ(cut_utf16("\U0001F600\U0001F600", 3), "\U0001F600");
  // Truncated input stays inside the text.
  EXPECT_EQ(cut_scalars("a\xf0\x9f", 5), "a\xf0\x9f");
  EXPECT_EQ(cut_utf16("a\xf0\x9f", 5), "a\xf0\x9f");
  EXPECT_EQ(trim(" \xe3\x80"), "\xe3\x80");
  std::size_t pos = 1;
  EXPECT_EQ(next_scalar("a\xf0\x9f", pos), U'\uFFFD');
  EXPECT_EQ(pos, 3u);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n\u3000\u00a0x y\u2028\u0085\r"), "x y");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_TRUE(is_blank(" \u2003\u205f"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_EQ(trim("\u4e2d "), "\u4e2d");
}

TEST(Text, AsciiCaseAndHex) {
  EXPECT_EQ(ascii_lower("AbC-\u00c9"), "abc-\u00c9");
  EXPECT_EQ(ascii_upper("abc-\u00e9"), "ABC-\u00e9");
  EXPECT_TRUE(equals_ignore_ascii_case("Screen", "sCREEN"));
  EXPECT_FALSE(equals_ignore_ascii_case("screen", "screens"));
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(split("a..b", '.'), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split("", '/'), (std::vector<std::string_view>{""}));
}

TEST(Text, UnicodeLowerCasing) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Visual Studio Code", "visual studio code"},
      {"@AZ[`az{ 09~", "@az[`az{ 09~"},                          // ASCII around the letters
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},                        // Latin-1 letters
      {"\u0130", "i\u0307"},                                     // one letter becomes two
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u5fae\u4fe1 WeChat", "\u5fae\u4fe1 wechat"},            // no case: kept
      {"\U00010400", "\U00010428"},                              // outside the BMP
      {"A\xff"
       "B",
       "a\ufffdb"},  // ill-formed byte
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
