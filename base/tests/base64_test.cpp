#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace {

using namespace base::base64;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(encode_url(plain), coded);
    const auto back = decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(as_text(*back), plain);
    std::string unpadded(coded.substr(0, coded.find('=')));
    EXPECT_EQ(encode_url_unpadded(plain), unpadded);
    EXPECT_EQ(as_text(*decode_url_unpadded(unpadded)), plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoSymbols) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(encode(bytes), "+/+/");
  EXPECT_EQ(encode_url(bytes), "-_-_");
  EXPECT_EQ(as_text(*decode_url("-_-_")), bytes);
  // Every byte value survives each codec.
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(*decode(encode(part)), part);
    EXPECT_EQ(*decode_url(encode_url(part)), part);
    EXPECT_EQ(*decode_url_unpadded(encode_url_unpadded(part)), part);
  }
  EXPECT_EQ(encoded_length(8192), 10924u);
}

TEST(Base64, RefusesNonCanonicalText) {
  using Decoder = base::Result<Bytes> (*)(std::string_view);
  const struct {
    Decoder decoder;
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {decode, "Zg", "Invalid input length."},  // padding missing
      {decode, "Zg=", "Invalid input length."},
      {decode, "Zm9vY===", "Invalid padding"},  // too much padding
      {decode, "Zg=a", "Invalid padding"},      // padding inside
      {decode, "====", "Invalid padding"},
      {decode, "Z===", "Invalid padding"},
      {decode, "Zh==", "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {decode, "Zm9=", "Invalid last symbol 57, offset 2."},
      {decode, "Zm9v-_==", "Invalid symbol 45, offset 4."},  // URL-safe symbol in standard text
      {decode, "Zm9v Yg==", "Invalid input length."},
      {decode, "Zm9vY g=", "Invalid symbol 32, offset 5."},
      {decode, "Zm9\nvYg=", "Invalid symbol 10, offset 3."},
      {decode_url, "+/+/", "Invalid symbol 43, offset 0."},
      {decode_url, "Zg", "Invalid input length."},
      {decode_url_unpadded, "Zg==", "Invalid padding"},
      {decode_url_unpadded, "Zm9vY", "Invalid input length."},  // a lone last symbol
      {decode_url_unpadded, "Zh", "Invalid last symbol 104, offset 1."},
      {decode_url_unpadded, "Zm9vYmF", "Invalid last symbol 70, offset 6."},
      {decode_url_unpadded, "Zm9v/w", "Invalid symbol 47, offset 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = c.decoder(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.reason);
  }
}

}  // namespace
