#include "base/crypto.hpp"

#include <gtest/gtest.h>

namespace {

using namespace base::crypto;

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string million(1'000'000, 'a');
  EXPECT_EQ(sha256_hex(million),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Pieces hash like their concatenation.
  const auto whole = sha256("4:3:2:\x01\x02\x03");
  const std::uint8_t pixels[] = {1, 2, 3};
  EXPECT_EQ(Sha256().update("4:3:2:").update(pixels).finish(), whole);
}

TEST(Crypto, RandomBytesAndHex) {
  EXPECT_EQ(random_hex(0).value(), "");
  const std::string h = random_hex(8).value();
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // More than one getrandom call's worth, and two draws differ.
  const auto a = random_bytes(1000).value(), b = random_bytes(1000).value();
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_NE(a, b);
  EXPECT_NE(random_hex(32).value(), random_hex(32).value());
}

}  // namespace
