// Stand-in for macOS osascript: only "-l JavaScript -e SCRIPT" with the bridge's icon script,
// recognised by its SHA-256 digest (any other script is refused, as nothing here could run it).
// It does what that script does with AppKit: reads stream application records as a JSON array on
// standard input and prints a JSON array of {"id", "icon"} with each bundle's icon drawn at
// 32 x 32 RGBA as a PNG data URL. Here the icon file that CFBundleIconFile names in
// Contents/Resources ("NAME.icns") holds a PNG image; a bundle without such a file gets the
// generic application icon, as the workspace gives it on macOS.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "plist.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSide = 32;
constexpr std::size_t kPngLimit = 8'192;
// Icon files past these are not images a bundle ships.
constexpr std::uintmax_t kFileLimit = 16u << 20;
constexpr std::uint64_t kPixelLimit = 4096ull * 4096ull;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Image> load_png(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kFileLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (std::uint64_t{image.width} * image.height > kPixelLimit) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Image out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// The generic application icon: a grey rounded tile.
Image generic_icon() {
  Image out{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4, 0)};
  for (std::uint32_t y = 2; y < kSide - 2; ++y)
    for (std::uint32_t x = 2; x < kSide - 2; ++x) {
      const bool corner = (x < 4 || x >= kSide - 4) && (y < 4 || y >= kSide - 4);
      if (corner) continue;
      const bool edge = x < 3 || y < 3 || x >= kSide - 3 || y >= kSide - 3;
      std::uint8_t* p = &out.rgba[(y * kSide + x) * 4];
      p[0] = p[1] = p[2] = edge ? 96 : 176;
      p[3] = 255;
    }
  return out;
}

// Drawn into a 32 x 32 bitmap: each target pixel averages the source pixels it covers, weighted
// by their alpha (so transparent pixels lend no colour).
Image draw_32(const Image& src) {
  Image out{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4)};
  for (std::uint32_t ty = 0; ty < kSide; ++ty) {
    const std::uint32_t y0 = ty * src.height / kSide;
    const std::uint32_t y1 = std::max(y0 + 1, (ty + 1) * src.height / kSide);
    for (std::uint32_t tx = 0; tx < kSide; ++tx) {
      const std::uint32_t x0 = tx * src.width / kSide;
      const std::uint32_t x1 = std::max(x0 + 1, (tx + 1) * src.width / kSide);
      std::uint64_t sum[3] = {0, 0, 0}, alpha = 0, count = 0;
      for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
          const std::uint8_t* p = &src.rgba[(std::size_t{y} * src.width + x) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += std::uint64_t{p[c]} * p[3];
          alpha += p[3];
          ++count;
        }
      std::uint8_t* q = &out.rgba[(ty * kSide + tx) * 4];
      for (int c = 0; c < 3; ++c) q[c] = alpha ? static_cast<std::uint8_t>(sum[c] / alpha) : 0;
      q[3] = static_cast<std::uint8_t>(alpha / count);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// One record; none when it gets no icon. Anything unexpected skips the record only.
std::optional<nlohmann::json> icon_of(const nlohmann::json& app) {
  if (!app.is_object() || app.value("kind", nlohmann::json()) != "bundle") return std::nullopt;
  const auto path_it = app.find("path");
  if (path_it == app.end() || !path_it->is_string()) return std::nullopt;
  const fs::path bundle(path_it->get<std::string>());
  std::error_code ec;
  if (!fs::exists(bundle, ec)) return std::nullopt;

  std::optional<Image> image;
  auto info = macos::plist::read_file(bundle / "Contents/Info.plist");
  const nlohmann::ordered_json* file = nullptr;
  if (info && info->is_object() && info->contains("CFBundleIconFile"))
    file = &(*info)["CFBundleIconFile"];
  std::optional<fs::path> resource;
  if (file) {
    if (!file->is_string()) return std::nullopt;
    std::string name = file->get<std::string>();
    if (lower_ascii(name).ends_with(".icns")) name.resize(name.size() - 5);
    const fs::path named = bundle / "Contents/Resources" / (name + ".icns");
    if (fs::is_regular_file(named, ec)) resource = named;
  }
  image = resource ? load_png(*resource) : generic_icon();
  if (!image) return std::nullopt;
  auto png = encode_png(draw_32(*image));
  if (!png || png->empty() || png->size() > kPngLimit) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  if (app.contains("id")) out["id"] = app["id"];
  out["icon"] = "data:image/png;base64," + base::base64::encode(*png);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "-l" || std::string_view(argv[2]) != "JavaScript" ||
      std::string_view(argv[3]) != "-e") {
    std::fputs("usage: osascript -l JavaScript -e SCRIPT\n", stderr);
    return 1;
  }
  if (base::crypto::sha256_hex(std::string_view(argv[4])) != CORVANE_ICON_SCRIPT_SHA256) {
    std::fputs("osascript stand-in: only the bridge's icon script runs here\n", stderr);
    return 1;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  const auto records = nlohmann::json::parse(input, nullptr, false);
  if (!records.is_array()) {
    std::fputs("execution error: SyntaxError: JSON Parse error (-2700)\n", stderr);
    return 1;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& app : records)
    if (auto icon = icon_of(app)) out.push_back(std::move(*icon));
  const std::string text =
      out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
