#include "corvane_bridge/application_icons.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/base64.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/media_png.hpp"
#include "corvane_bridge/platform.hpp"
#include "macos/system_programs.hpp"

namespace corvane_bridge::application_icons {

namespace record = base::record;

namespace {

constexpr std::array<std::string_view, 42> kPresets = {
    "mail",         "edge",          "lark",          "ding",           "code",
    "email",        "gmail",         "wecom",         "claude",         "google",
    "chrome",       "folder",        "msedge",        "feishu",         "wxwork",
    "wechat",       "weixin",        "chatgpt",       "firefox",        "explorer",
    "dingtalk",     "workbuddy",     "google mail",   "corvane",        "wechat work",
    "workbuddy ai", "google chrome", "file explorer", "microsoft edge", "mozilla firefox",
    "谷歌",         "邮件",          "邮箱",          "飞书",           "微信",
    "钉钉",         "文件夹",        "企业微信",      "谷歌浏览器",     "邮件和日历",
    "资源管理器",   "文件资源管理器"};

constexpr std::size_t kBase64Limit = 10'924;
constexpr std::uint32_t kSide = 32;

struct Icon {
  std::string id;
  std::string icon;
};

record::ReadResult<Icon> read_icon(const record::Value& v) {
  Icon out;
  auto r = record::StructReader("struct Icon")
               .field("id", record::into(out.id, record::read_string))
               .field("icon", record::into(out.icon, record::read_string))
               .read(v);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool acceptable(std::string_view url) {
  if (!url.starts_with(kDataPrefix)) return false;
  const auto rest = url.substr(kDataPrefix.size());
  if (rest.size() > kBase64Limit) return false;
  auto bytes = base::base64::decode(rest);
  if (!bytes || bytes->empty() || bytes->size() > kPngLimit) return false;
  // The header's size first: only a 32 x 32 image is handed to the decoder, which bounds what
  // decoding may take.
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes->size() < 24 || std::memcmp(bytes->data(), kSignature, 8) != 0 ||
      std::memcmp(bytes->data() + 12, "IHDR", 4) != 0)
    return false;
  if (be32(bytes->data() + 16) != kSide || be32(bytes->data() + 20) != kSide) return false;
  auto image = media::png::decode(*bytes);
  return image && image->width == kSide && image->height == kSide;
}

}  // namespace

bool has_preset(std::string_view title) {
  auto text = base::text::ascii_lower(base::text::trim(title));
  if (text.empty()) return false;
  if (text.ends_with(".exe")) text.resize(text.size() - 4);
  return std::find(kPresets.begin(), kPresets.end(), text) != kPresets.end();
}

void apply(std::vector<stream_apps::Application>& list, std::string_view output) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (output.starts_with(kBom)) output.remove_prefix(kBom.size());
  output = base::text::trim(output);
  auto icons = record::from_text<std::vector<Icon>>(
      output, [](const record::Value& v) { return record::read_vec(v, read_icon); });
  if (!icons || icons->size() > list.size()) return;
  for (auto& icon : *icons) {
    if (!acceptable(icon.icon)) continue;
    for (auto& app : list) {
      if (app.id != icon.id) continue;
      app.icon = icon.icon;
      break;
    }
  }
}

base::Awaitable<void> load(std::vector<stream_apps::Application>& list) {
  auto selected = base::json::Value::array({});
  for (const auto& app : list)
    if (!has_preset(app.title)) selected.push_back(app.to_json());
  if (selected.items().empty()) co_return;
  std::string input = base::json::write_compact(selected);
  std::vector<std::string> args{"-l", "JavaScript", "-e", std::string(kScript)};
  auto output = co_await platform::command_with_output_limit(
      std::string(::macos::system_programs::kOsascript), std::move(args), std::move(input),
      kScriptOutputLimit);
  if (output) application_icons::apply(list, *output);
}

}  // namespace corvane_bridge::application_icons
