// The pasteboard: its text for the controller's clipboard mirror, and uploaded images checked
// and pasted into the target window.
#include "quenby_platform/clipboard.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quenby_platform {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

bool starts_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix, std::size_t at = 0) {
  return data.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool has_signature(ImageFormat f, std::span<const std::uint8_t> d) {
  switch (f) {
    case ImageFormat::png:
      return starts_with(d, kPngSignature);
    case ImageFormat::jpeg:
      return starts_with(d, std::string_view("\xFF\xD8\xFF"));
    case ImageFormat::gif:
      return starts_with(d, "GIF87a") || starts_with(d, "GIF89a");
    case ImageFormat::webp:
      return d.size() >= 12 && starts_with(d, "RIFF") && starts_with(d, "WEBP", 8);
    case ImageFormat::bmp:
      return starts_with(d, "BM");
    case ImageFormat::ico:
      return starts_with(d, std::string_view("\x00\x00\x01\x00", 4));
    case ImageFormat::tiff:
      return starts_with(d, std::string_view("II*\x00", 4)) ||
             starts_with(d, std::string_view("MM\x00*", 4));
  }
  return false;
}

std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::png:
      return "PNG";
    case ImageFormat::jpeg:
      return "JPEG";
    case ImageFormat::gif:
      return "GIF";
    case ImageFormat::webp:
      return "WebP";
    case ImageFormat::bmp:
      return "BMP";
    case ImageFormat::ico:
      return "ICO";
    case ImageFormat::tiff:
      return "TIFF";
  }
  return "";
}

base::Result<void> check_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide)
    return base::fail("图片尺寸超出限制");
  if (std::uint64_t{width} * height > kMaxImagePixels)
    return base::fail("图片像素总数超出限制（最大 25MP）");
  return {};
}

}  // namespace

std::optional<ImageFormat> image_format_for_mime(std::string_view mime) {
  if (mime == "image/png") return ImageFormat::png;
  if (mime == "image/jpeg" || mime == "image/jpg") return ImageFormat::jpeg;
  if (mime == "image/gif") return ImageFormat::gif;
  if (mime == "image/webp") return ImageFormat::webp;
  if (mime == "image/bmp" || mime == "image/x-bmp" || mime == "image/x-ms-bmp")
    return ImageFormat::bmp;
  if (mime == "image/x-icon" || mime == "image/vnd.microsoft.icon") return ImageFormat::ico;
  if (mime == "image/tiff") return ImageFormat::tiff;
  return std::nullopt;
}

std::string cut_clipboard_text(std::string text) {
  if (text.size() <= kMaxClipboardTextBytes) return text;
  std::size_t end = kMaxClipboardTextBytes;
  // Back up to the start of the character that the limit would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

base::Result<std::pair<std::uint32_t, std::uint32_t>> validate_uploaded_image(
    std::string_view mime, std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kMaxImageBytes)
    return base::fail("图片大小超出限制（最大 10 MiB）");
  auto format = image_format_for_mime(mime);
  if (!format) return base::fail("不支持的图片格式（支持 PNG、JPEG、WebP、GIF、BMP、ICO、TIFF）");
  if (!has_signature(*format, data))
    return base::fail("图片格式不是有效的 " + std::string(format_name(*format)));
  // The header's declared size is checked first, so a small file that declares a huge picture
  // is refused before anything is allocated for it.
  auto declared = declared_image_size(data);
  if (!declared) return base::fail("无法解码图片数据");
  BASE_TRY(check_dimensions(declared->first, declared->second));
  auto decoded = decoded_image_size(data);
  if (!decoded) return base::fail("无法解码图片数据");
  BASE_TRY(check_dimensions(decoded->first, decoded->second));
  return *decoded;
}

base::Result<void> PlatformController::validate_and_paste_image(std::string_view mime,
                                                                std::span<const std::uint8_t> data,
                                                                const DiscoveredTarget& target) {
  auto size = BASE_TRY(validate_uploaded_image(mime, data));
  std::size_t bytes = data.size();
  base::log::info("quenby_platform::clipboard", "Validated uploaded image for clipboard paste",
                  {{"width", size.first},
                   {"height", size.second},
                   {"bytes", bytes},
                   {"target", target.source.name}});
  release_all_inputs();
  if (!target.is_screen) {
    macos::focus_native_window_with_policy(*host_, target.native_id, target.pinned);
    // Pasting into whatever window happens to be in front would put the picture in the wrong
    // place: a pinned window must be alive and in front.
    if (target.pinned && target.native_id != 0 &&
        (!macos::is_native_window_alive_and_visible(*host_, target.native_id) ||
         !macos::is_exact_window_frontmost_on_screen(*host_, target.native_id)))
      return base::fail("固定窗口已关闭或隐藏，请重新打开应用");
  }
  auto image = decode_image(data);
  if (!image) return base::fail("解码上传图片失败");
  return macos::write_image_to_clipboard_mac_and_paste(*host_, *image, data);
}

namespace macos {

std::optional<std::string> read_clipboard_text_mac(Host& host) {
  mac::Pasteboard& pb = *host.sys.pasteboard;
  if (!pb.has_pasteboard_class() || !pb.has_general_pasteboard()) return std::nullopt;
  auto value = pb.string_for_type(mac::kPasteboardTypeUtf8Text);
  if (!value) return std::nullopt;
  auto text = cf_string_to_owned(&*value);
  if (!text) return std::nullopt;
  return cut_clipboard_text(std::move(*text));
}

base::Result<void> write_image_to_clipboard_mac_and_paste(Host& host, const RgbaImage& image,
                                                          std::span<const std::uint8_t> uploaded) {
  std::vector<std::uint8_t> png;
  if (starts_with(uploaded, kPngSignature)) {
    png.assign(uploaded.begin(), uploaded.end());
  } else {
    auto encoded = encode_png(image);
    if (!encoded) return base::fail("编码剪贴板 PNG 失败: " + encoded.error().text());
    png = std::move(*encoded);
  }
  mac::Pasteboard& pb = *host.sys.pasteboard;
  if (!pb.has_pasteboard_class() || !pb.has_data_class())
    return base::fail("无法加载 macOS NSPasteboard / NSData 类");
  if (!pb.has_general_pasteboard()) return base::fail("无法获取 macOS generalPasteboard");
  pb.clear_contents();
  if (!pb.set_data(png, mac::kPasteboardTypePng)) return base::fail("写入 macOS NSPasteboard 失败");
  if (!pb.data_for_type(mac::kPasteboardTypePng))
    return base::fail("校验 macOS NSPasteboard 图片数据失败");
  inject_modifier_combination(host, 0x5B, mac::kFlagCommand, 0x56);
  return {};
}

}  // namespace macos
}  // namespace quenby_platform
