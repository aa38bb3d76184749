#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace {

using base::Uuid;

constexpr std::string_view kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsEveryTextForm) {
  for (const std::string_view text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "67E5504410b1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->to_string(), kHyphenated);
    EXPECT_EQ(id->simple(), "67e5504410b1426f9247bb680e5fe0c8");
  }
}

TEST(Uuid, RefusesOtherTextsWithReasons) {
  const std::string bad_char =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a",
       "invalid length: expected length 32 for simple format, found 33"},
      {"67ez5044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`z` at 4"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", bad_char + "`g` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cX", bad_char + "`X` at 45"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`U` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fé0c8", bad_char + "`é` at 33"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "` ` at 1"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426-f9247-bb680e5fe0c8",
       "invalid group length in group 2: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "invalid group length in group 4: expected 12, found 13"},
      {"\xff", "non-UTF8 input"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto id = Uuid::parse(text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), reason);
  }
}

TEST(Uuid, NewV4IsRandomVersion4AndRoundTrips) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
    EXPECT_EQ(Uuid::parse(id.to_string()), id);
    EXPECT_EQ(Uuid::parse(id.simple()), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(Uuid::try_new_v4().value().version(), 4);
}

TEST(Uuid, NilOrderAndEquality) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  const Uuid a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const Uuid b = *Uuid::parse("10000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(a.is_nil());
  EXPECT_LT(Uuid(), a);
  EXPECT_LT(a, b);
  EXPECT_EQ(std::set<Uuid>({b, a, b}).size(), 2u);
}

}  // namespace
