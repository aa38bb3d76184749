// Checking uploaded images (size and declared format before anything is decoded) and decoding
// them; the pasteboard text limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {

inline constexpr std::size_t kMaxClipboardTextBytes = 0x20000;
inline constexpr std::size_t kMaxImageBytes = 10485760;
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 25000000;

enum class ImageFormat { png, jpeg, gif, webp, bmp, ico, tiff };

// The format a MIME type selects, compared exactly.
std::optional<ImageFormat> image_format_for_mime(std::string_view mime);
// The longest prefix of at most kMaxClipboardTextBytes that ends on a character boundary.
std::string cut_clipboard_text(std::string text);

// Width and height, or the user-facing error text.
base::Result<std::pair<std::uint32_t, std::uint32_t>> validate_uploaded_image(
    std::string_view mime, std::span<const std::uint8_t> data);

// The picture's size as its header declares it, read without decoding; none when the header
// cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> declared_image_size(
    std::span<const std::uint8_t> data);
// Decodes a whole image (format guessed from the content) to 8-bit RGBA.
base::Result<macos::RgbaImage> decode_image(std::span<const std::uint8_t> data);
// Decodes a whole image as decode_image does and gives its size; a PNG is decoded row by row
// without keeping its pixels.
base::Result<std::pair<std::uint32_t, std::uint32_t>> decoded_image_size(
    std::span<const std::uint8_t> data);
// PNG with the codec's default settings.
base::Result<std::vector<std::uint8_t>> encode_png(const macos::RgbaImage& image);

}  // namespace quenby_platform
