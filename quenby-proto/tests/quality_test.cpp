#include "quenby_proto/quality.hpp"

#include <gtest/gtest.h>

namespace quenby_proto::quality {
namespace {

TEST(Preset, FromName) {
  struct Case {
    const char* name;
    VideoQualityPreset preset;
  };
  const Case cases[] = {
      {"low", VideoQualityPreset::LowData},
      {"lowData", VideoQualityPreset::LowData},
      {"low_data", VideoQualityPreset::LowData},
      {" high ", VideoQualityPreset::HighDetail},
      {"highDetail", VideoQualityPreset::HighDetail},
      {"\u3000high_detail\n", VideoQualityPreset::HighDetail},
      {"High", VideoQualityPreset::Balanced},
      {"LOW", VideoQualityPreset::Balanced},
      {"medium", VideoQualityPreset::Balanced},
      {"", VideoQualityPreset::Balanced},
      {"balanced", VideoQualityPreset::Balanced},
      {"low data", VideoQualityPreset::Balanced},
  };
  for (const auto& c : cases) EXPECT_EQ(VideoQualityPreset::from_name(c.name), c.preset) << c.name;
}

TEST(Preset, SettingsTable) {
  auto low = VideoQualityPreset(VideoQualityPreset::LowData).settings();
  auto balanced = VideoQualityPreset(VideoQualityPreset::Balanced).settings();
  auto high = VideoQualityPreset(VideoQualityPreset::HighDetail).settings();
  EXPECT_EQ(low, (VideoQualitySettings{2000, 1080, 30, "text", "music"}));
  EXPECT_EQ(balanced, (VideoQualitySettings{6000, 1440, 30, "text", "music"}));
  EXPECT_EQ(high, (VideoQualitySettings{12000, 2160, 60, "text", "music"}));
  EXPECT_EQ(VideoQualitySettings::default_settings(), balanced);
  EXPECT_EQ(VideoQualitySettings{}, balanced);
}

TEST(Settings, BitrateBps) {
  struct Case {
    double max_bitrate;
    std::uint32_t bps;
  };
  const Case cases[] = {
      {2000, 2000000},   {8, 8000000},  {50, 25000000},      {51, 500000},      {2.5, 2500000},
      {0, 500000},       {-3, 500000},  {30000, 25000000},   {500, 500000},     {499.9999, 500000},
      {25000, 25000000}, {0.5, 500000}, {0.4999999, 500000}, {1e300, 25000000}, {6000, 6000000},
  };
  for (const auto& c : cases) {
    VideoQualitySettings s;
    s.max_bitrate = c.max_bitrate;
    EXPECT_EQ(s.bitrate_bps(), c.bps) << c.max_bitrate;
  }
}

TEST(Settings, ClampedFps) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1},     {1, 1},     {60, 60},
                                                           {120, 120}, {121, 120}, {240, 120}};
  for (auto [in, out] : cases) {
    VideoQualitySettings s;
    s.max_framerate = in;
    EXPECT_EQ(s.clamped_fps(), out) << in;
  }
}

TEST(Settings, TargetDimensions) {
  struct Case {
    double ratio;
    std::uint32_t w, h, out_w, out_h;
  };
  const Case cases[] = {
      {1440, 1920, 1080, 1920, 1080},
      {1440, 3840, 2160, 2560, 1440},
      {1080, 2880, 1800, 1728, 1080},
      {1080, 1080, 1920, 608, 1080},
      {2160, 5120, 1440, 3840, 1080},
      {1440, 1001, 701, 1000, 700},
      {1080, 50, 30, 64, 64},
      {0.5, 2560, 1440, 1280, 720},
      {0.1, 2560, 1440, 640, 360},
      {2.0, 1920, 1080, 1920, 1080},
      {2.5, 1920, 1080, 640, 360},
      {3000, 3840, 2160, 3840, 2160},
      {1080, 0, 0, 64, 64},
      {1080, 64, 65, 64, 64},
      {1080, 4294967295u, 1, 3840, 64},
      {1080, 1, 4294967295u, 64, 1080},
  };
  for (const auto& c : cases) {
    VideoQualitySettings s;
    s.resolution_ratio = c.ratio;
    auto [w, h] = s.target_dimensions(c.w, c.h);
    EXPECT_EQ(w, c.out_w) << c.ratio << " " << c.w << "x" << c.h;
    EXPECT_EQ(h, c.out_h) << c.ratio << " " << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace quenby_proto::quality
