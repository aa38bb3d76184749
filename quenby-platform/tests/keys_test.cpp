#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

// Anchors across the virtual-key to macOS key-code table: each run's first and last key, the
// gaps between runs, and the size of the whole table.
TEST(KeyNames, MacKeyCodeTable) {
  const std::vector<std::pair<std::uint16_t, std::optional<std::uint16_t>>> anchors = {
      {0x08, 51},
      {0x09, 48},
      {0x0D, 36},
      {0x10, 56},
      {0x12, 58},
      {0x1B, 53},
      {0x20, 49},
      {0x25, 123},
      {0x28, 125},
      {0x30, 29},
      {0x39, 25},
      {0x41, 0},
      {0x5A, 6},
      {0x5B, 55},
      {0x5D, 110},
      {0x60, 82},
      {0x69, 92},
      {0x6F, 75},
      {0x70, 122},
      {0x7E, 113},
      {0x90, 71},
      {0xA1, 60},
      {0xA5, 61},
      {0xBA, 41},
      {0xC0, 50},
      {0xDB, 33},
      {0xDE, 39},
      {0xE2, 42},
      {0x00, std::nullopt},
      {0x0A, std::nullopt},
      {0x13, std::nullopt},
      {0x7F, std::nullopt},
      {0xFFFF, std::nullopt},
  };
  for (const auto& [vk, code] : anchors)
    EXPECT_EQ(macos::vk_to_macos_keycode(vk), code) << std::hex << vk;
  int mapped = 0;
  for (std::uint32_t vk = 0; vk <= 0xFFFF; ++vk)
    if (macos::vk_to_macos_keycode(static_cast<std::uint16_t>(vk))) ++mapped;
  EXPECT_EQ(mapped, 107);
  // Named keys without a macOS key.
  for (const char* name : {"pause", "printscreen", "scrolllock", "f16", "f24"})
    EXPECT_FALSE(macos::vk_to_macos_keycode(*map_key_value_to_vk(name))) << name;
}

}  // namespace
}  // namespace quenby_platform
