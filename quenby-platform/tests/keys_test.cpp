#include <gtest/gtest.h>

#include <map>

#include "quenby_platform/lib.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {
namespace {

using nlohmann::json;

TEST(KeyNames, NamesCharactersAndNumbers) {
  struct Case {
    json value;
    std::optional<std::uint16_t> vk;
  };
  const std::vector<Case> cases = {
      {"Enter", 0x0D},
      {"ENTER", 0x0D},
      {" \tenter\u3000", 0x0D},
      {"NumPad5", 0x65},
      {"KeyA", 0x41},
      {"keya", 0x41},
      {"key1", std::nullopt},
      {"Digit5", 0x35},
      {"digit05", 0x35},
      {"digit+5", 0x35},
      {"digit10", std::nullopt},
      {"digit-5", std::nullopt},
      {"digit", std::nullopt},
      {"F1", 0x70},
      {"f01", 0x70},
      {"f+1", 0x70},
      {"F24", 0x87},
      {"f0", std::nullopt},
      {"f25", std::nullopt},
      {"f-1", std::nullopt},
      {"f", 0x46},
      {"!", 0x31},
      {"1", 0x31},
      {"\"", 0xDE},
      {"A", 0x41},
      {"~", 0xC0},
      {"|", 0xDC},
      {"{", 0xDB},
      {"ArrowLeft", 0x25},
      {"ctrl", 0x11},
      {"RightShift", 0x10},
      {"rightwin", 0x5B},
      {"pause", 0x13},
      {"PrintScreen", 0x2C},
      {"intlbackslash", 0xE2},
      {"numpad9", 0x69},
      {"num0", 0x60},
      {"doublequote", 0xDE},
      {"space", 0x20},
      {" ", std::nullopt},
      {"", std::nullopt},
      {"é", std::nullopt},
      {"nosuchkey", std::nullopt},
      {13, 0x0D},
      {65, 0x41},
      {65601, 0x41},
      {-5, std::nullopt},
      {13.5, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map_key_value_to_vk(c.value), c.vk) << c.value.dump();
}

// The whole virtual-key to macOS key-code table.
TEST(KeyNames, MacKeyCodeTable) {
  std::map<std::uint16_t, std::uint16_t> expected;
  auto put = [&](std::uint16_t vk, std::initializer_list<int> codes) {
    for (int c : codes) expected[vk++] = static_cast<std::uint16_t>(c);
  };
  put(0x08, {51, 48});
  put(0x0D, {36});
  put(0x10, {56, 59, 58});
  put(0x14, {57});
  put(0x1B, {53});
  put(0x20, {49});
  put(0x21, {116, 121, 119, 115, 123, 126, 124, 125});
  put(0x2D, {114, 117});
  put(0x30, {29, 18, 19, 20, 21, 23, 22, 26, 28, 25});
  put(0x41, {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
             45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6});
  put(0x5B, {55, 55, 110});
  put(0x60, {82, 83, 84, 85, 86, 87, 88, 89, 91, 92});
  put(0x6A, {67, 69});
  put(0x6D, {78, 65, 75});
  put(0x70, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113});
  put(0x90, {71});
  put(0xA0, {56, 60, 59, 62, 58, 61});
  put(0xBA, {41, 24, 43, 27, 47, 44, 50});
  put(0xDB, {33, 42, 30, 39});
  put(0xE2, {42});
  ASSERT_EQ(expected.size(), 107u);
  for (std::uint32_t vk = 0; vk <= 0xFFFF; ++vk) {
    auto it = expected.find(static_cast<std::uint16_t>(vk));
    auto got = macos::vk_to_macos_keycode(static_cast<std::uint16_t>(vk));
    if (it == expected.end())
      EXPECT_FALSE(got.has_value()) << std::hex << vk;
    else
      EXPECT_EQ(got, it->second) << std::hex << vk;
  }
  // Named keys without a macOS key.
  for (const char* name : {"pause", "printscreen", "scrolllock", "f16", "f24"})
    EXPECT_FALSE(macos::vk_to_macos_keycode(*map_key_value_to_vk(name))) << name;
}

}  // namespace
}  // namespace quenby_platform
