// Icons of stream applications drawn by the system program (the osascript stand-in runs the
// bridge's icon script only): fixture bundles under a scratch folder, loaded the way discovery
// loads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/application_icons.hpp"
#include "corvane_bridge/media_png.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/stream_apps.hpp"
#include "corvane_test/files.hpp"
#include "macos/system_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace icons = corvane_bridge::application_icons;
namespace png = corvane_bridge::media::png;
namespace stream_apps = corvane_bridge::stream_apps;

// A square RGBA image of one colour, as PNG bytes.
std::string square(std::uint32_t side, std::uint8_t red) {
  std::vector<std::uint8_t> pixels(side * side * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = red;
    pixels[i + 3] = 255;
  }
  auto bytes = png::encode(pixels, side, side, 4);
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

class Icons : public ::testing::Test {
 protected:
  // A bundle whose Info.plist names `icon_file` (none when empty) and whose resources hold
  // `resources` (file name, content).
  stream_apps::Application bundle(const std::string& name, const std::string& icon_file,
                                  const std::vector<std::pair<std::string, std::string>>& resources,
                                  stream_apps::Kind kind = stream_apps::Kind::Bundle) {
    const fs::path b = tmp_.path() / (name + ".app");
    corvane_test::write_file(
        b / "Contents/Info.plist",
        "<plist><dict><key>CFBundleExecutable</key><string>run</string>" +
            (icon_file.empty() ? std::string()
                               : "<key>CFBundleIconFile</key><string>" + icon_file + "</string>") +
            "</dict></plist>");
    for (const auto& [file, content] : resources)
      corvane_test::write_file(b / "Contents/Resources" / file, content);
    stream_apps::Application app;
    app.id = "stream:" + std::string(32 - name.size() % 32, '0') + name;
    app.title = app.match = name;
    app.path = b.string();
    app.kind = kind;
    return app;
  }

  corvane_test::TempDir tmp_;
  base::Runtime rt_;
};

TEST_F(Icons, BundlesGetTheirIconAt32Pixels) {
  struct Case {
    stream_apps::Application app;
    bool icon;
    std::uint8_t red;  // of the icon's middle pixel
  };
  std::vector<Case> cases = {
      {bundle("Scaled", "AppIcon", {{"AppIcon.icns", square(64, 200)}}), true, 200},
      {bundle("Suffix", "Shown.ICNS", {{"Shown.icns", square(16, 90)}}), true, 90},
      {bundle("Generic", "", {}), true, 176},
      {bundle("Missing", "Gone", {}), true, 176},
      {bundle("Broken", "AppIcon", {{"AppIcon.icns", square(64, 1).substr(0, 60)}}), false, 0},
      {bundle("Executable", "AppIcon", {{"AppIcon.icns", square(32, 5)}}, stream_apps::Kind::Exe),
       false, 0},
  };
  std::vector<stream_apps::Application> list;
  for (const auto& c : cases) list.push_back(c.app);
  // A removed bundle is skipped on its own.
  list.push_back(bundle("Removed", "", {}));
  fs::remove_all(list.back().path);
  rt_.block_on(icons::load(list));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(list[i].icon.has_value(), c.icon) << c.app.title;
    if (!c.icon) continue;
    ASSERT_TRUE(list[i].icon->starts_with(icons::kDataPrefix)) << c.app.title;
    auto bytes = base::base64::decode(list[i].icon->substr(icons::kDataPrefix.size()));
    ASSERT_TRUE(bytes) << c.app.title;
    EXPECT_LE(bytes->size(), icons::kPngLimit);
    auto image = png::decode(*bytes);
    ASSERT_TRUE(image) << c.app.title;
    EXPECT_EQ(image->width, 32u);
    EXPECT_EQ(image->height, 32u);
    EXPECT_EQ(image->channels, 4) << c.app.title;
    const std::size_t middle = (16 * 32 + 16) * 4;
    EXPECT_EQ(image->pixels[middle], c.red) << c.app.title;
    EXPECT_EQ(image->pixels[middle + 3], 255) << c.app.title;
  }
  EXPECT_FALSE(list.back().icon);
}

TEST_F(Icons, ThePresetsRunNoScriptAndOtherScriptsAreRefused) {
  // Every title has a preset: nothing runs, so even a bundle with an icon file gets none.
  std::vector<stream_apps::Application> presets = {
      bundle("Google Chrome", "AppIcon", {{"AppIcon.icns", square(32, 1)}})};
  rt_.block_on(icons::load(presets));
  EXPECT_FALSE(presets[0].icon);

  // The stand-in answers the bridge's script only.
  auto other = rt_.block_on(corvane_bridge::platform::command_with_output_limit(
      std::string(macos::system_programs::kOsascript), {"-l", "JavaScript", "-e", "1+1"}, "[]",
      icons::kScriptOutputLimit));
  ASSERT_FALSE(other);
  auto own = rt_.block_on(corvane_bridge::platform::command_with_output_limit(
      std::string(macos::system_programs::kOsascript),
      {"-l", "JavaScript", "-e", std::string(icons::kScript)}, "[]", icons::kScriptOutputLimit));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, "[]\n");
}

}  // namespace
