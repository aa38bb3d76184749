#include "corvane_bridge/window_resize.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/record.hpp"
#include "base/text.hpp"
#include "macos/x11_desktop.hpp"

namespace corvane_bridge::window_resize {

namespace record = base::record;

base::json::ReadResult<Request> Request::read(const base::json::Value& v) {
  Request r;
  auto ok = record::StructReader("struct Request")
                .field("stream", record::into(r.stream, record::read_uuid))
                .field("sequence", record::into(r.sequence, record::read_integer<std::uint64_t>))
                .field("width", record::into(r.width, record::read_integer<std::uint32_t>))
                .field("height", record::into(r.height, record::read_integer<std::uint32_t>))
                .unknown_keys(record::UnknownKeys::Refuse)
                .read(v);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

base::Result<void> Request::validate() const {
  constexpr std::uint64_t kMaxSequence = (1ULL << 53) - 1;
  if (sequence < 1 || sequence > kMaxSequence) return base::fail("尺寸请求序号无效。");
  if (width < 160 || width > 8192 || height < 120 || height > 8192)
    return base::fail("尺寸请求超出范围。");
  return {};
}

base::json::Value Outcome::to_json() const {
  using base::json::Value;
  if (const auto* r = std::get_if<Resized>(&value))
    return Value::object({{"status", "resized"}, {"width", r->width}, {"height", r->height}});
  return Value::object({{"status", "failed"}, {"message", std::get<Failed>(value).message}});
}

namespace native {

namespace {

constexpr std::size_t kMaxWindows = 64;
constexpr std::uint32_t kMaxDisplays = 16;
constexpr double kMaxScaleWidth = 3840;
constexpr double kMaxScaleHeight = 2160;
constexpr double kMinBounds = 40;
constexpr float kMessagingTimeout = 0.2f;
constexpr auto kSettlePause = std::chrono::milliseconds(30);
constexpr int kSettleRepeats = 29;

constexpr std::string_view kNotYours = "目标窗口不属于当前用户。";
constexpr std::string_view kNoAccess = "无法访问应用窗口。";
constexpr std::string_view kProcessChanged = "目标进程已变化，请重新打开应用。";
constexpr std::string_view kOwnerChanged = "目标窗口归属已变化。";

std::mutex platform_mutex;
std::optional<Platform> installed;

base::Error fail_text(std::string_view text) { return base::Error(std::string(text)); }

std::pair<std::uint32_t, std::uint32_t> rounded(const Bounds& b) {
  auto one = [](double v) {
    const double r = std::round(v);  // halves away from zero
    if (!(r > 0)) return std::uint32_t{0};
    if (r >= 4294967295.0) return std::uint32_t{4294967295U};
    return static_cast<std::uint32_t>(r);
  };
  return {one(b.width), one(b.height)};
}

// The application's window whose window number is `number`, among its first 64 windows.
base::Result<macos::AxElement> find_window(macos::Accessibility& ax, std::int32_t pid,
                                           std::uint32_t number) {
  auto app = ax.create_application(pid);
  if (!app) return std::unexpected(fail_text(kNoAccess));
  (void)ax.set_messaging_timeout(app, kMessagingTimeout);
  auto windows = ax.copy_attribute_value(app, "AXWindows");
  if (!windows) return base::fail("无法读取应用窗口状态。");
  const auto* list = windows->as_array();
  if (!list) return base::fail("无法读取应用窗口列表。");
  for (std::size_t i = 0; i < list->size() && i < kMaxWindows; ++i) {
    const auto* element = (*list)[i].as_element();
    if (!element || !*element) continue;
    (void)ax.set_messaging_timeout(*element, kMessagingTimeout);
    auto n = ax.get_window(*element);
    if (n && *n == number) return *element;
  }
  return base::fail("无法在辅助功能中定位原窗口，请重新打开应用。");
}

bool contains(const macos::Rect& r, double x, double y) {
  return x >= r.origin.x && y >= r.origin.y && x < r.origin.x + r.size.width &&
         y < r.origin.y + r.size.height;
}

macos::Rect display_of(macos::WindowServer& windows, const Bounds& b) {
  const double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
  if (auto displays = windows.active_displays(kMaxDisplays)) {
    for (auto id : *displays) {
      auto bounds = windows.display_bounds(id);
      if (contains(bounds, cx, cy)) return bounds;
    }
  }
  return windows.display_bounds(windows.main_display_id());
}

std::optional<bool> boolean_attribute(macos::AxElement element, std::string_view name) {
  auto v = attribute(element, name);
  if (!v || !v->as_boolean()) return std::nullopt;
  return *v->as_boolean();
}

}  // namespace

void use_platform(Platform p) {
  std::lock_guard lock(platform_mutex);
  // An empty platform makes the next use open the default one again.
  if (p.accessibility)
    installed = std::move(p);
  else
    installed.reset();
}

base::Result<Platform> platform() {
  std::lock_guard lock(platform_mutex);
  if (!installed) {
    auto desktop = macos::open_x11_desktop();
    if (!desktop) return std::unexpected(desktop.error());
    installed = Platform{desktop->accessibility, desktop->windows, macos::proc_process_info(),
                         desktop->clock};
  }
  return *installed;
}

base::Result<Identity> process_identity(std::int32_t pid) {
  auto p = BASE_TRY(platform());
  auto info = p.processes->bsd_info(pid);
  if (!info) return base::fail("无法核验目标进程。");
  if (info->pid != pid || info->uid != p.processes->effective_uid())
    return std::unexpected(fail_text(kNotYours));
  auto path = p.processes->executable_path(pid);
  if (!path || path->empty() || path->size() > 4095) return base::fail("无法核验应用可执行文件。");
  if (!base::text::is_valid_utf8(*path)) return base::fail("invalid utf-8 sequence");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) return base::fail(ec.message());
  return Identity{info->start_seconds, info->start_microseconds, canonical.string()};
}

base::Result<std::int32_t> dictionary_number(const macos::CfDictionary& entry,
                                             std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->second.as_number()) return base::fail("无法核验目标窗口。");
  auto n = it->second.as_number()->to_i32();
  if (!n) return base::fail("无法核验目标窗口。");
  return *n;
}

base::Result<macos::CfValue> attribute(macos::AxElement element, std::string_view name) {
  auto p = BASE_TRY(platform());
  auto v = p.accessibility->copy_attribute_value(element, name);
  if (!v) return base::fail("accessibility attribute " + std::string(name) + " unreadable");
  return std::move(*v);
}

std::optional<std::uint32_t> window_number(std::string_view id) {
  constexpr std::string_view prefix = "window:", suffix = ":0";
  if (!id.starts_with(prefix) || !id.ends_with(suffix) ||
      id.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  auto digits = id.substr(prefix.size(), id.size() - prefix.size() - suffix.size());
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

base::Result<Placement> place(const Bounds& window, const macos::Rect& display, std::uint32_t width,
                              std::uint32_t height) {
  const double dw = display.size.width, dh = display.size.height;
  double s = std::min(std::min(dw, kMaxScaleWidth) / width, std::min(dh, kMaxScaleHeight) / height);
  s = std::min(s, 1.0);
  if (!(s > 0)) return base::fail("显示器尺寸无效。");
  Placement out;
  out.width = std::round(width * s);
  out.height = std::round(height * s);
  const double dx = display.origin.x, dy = display.origin.y;
  out.x = std::clamp(window.x, dx, std::max(dx + dw - out.width, dx));
  out.y = std::clamp(window.y, dy, std::max(dy + dh - out.height, dy));
  return out;
}

base::Result<Target> Target::bind(const quenby::Window& window,
                                  const stream_apps::Application& application) {
  auto number = window_number(window.id);
  if (!number) return base::fail("目标窗口标识无效。");
  if (window.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return base::fail("目标进程标识无效。");
  const auto pid = static_cast<std::int32_t>(window.pid);
  auto identity = BASE_TRY(process_identity(pid));

  const std::string& name = application.executable && !application.executable->empty()
                                ? *application.executable
                                : application.match;
  std::error_code ec;
  auto own = std::filesystem::canonical(
      std::filesystem::path(application.path) / "Contents" / "MacOS" / name, ec);
  if (ec) return base::fail(ec.message());
  if (own.string() != identity.executable) return base::fail("采集窗口不属于所选应用。");

  Target target;
  target.executable = identity.executable;
  target.start_seconds = identity.start_seconds;
  target.start_microseconds = identity.start_microseconds;
  target.number = *number;
  target.pid = pid;
  BASE_TRY(target.verify());

  auto p = BASE_TRY(platform());
  if (!p.accessibility->is_process_trusted()) {
    macos::CfDictionary prompt{
        {std::string(macos::kTrustedCheckOptionPrompt), macos::CfValue::boolean(true)}};
    (void)p.accessibility->is_process_trusted_with_options(prompt);
    return base::fail(
        "请在 macOS 系统设置的隐私与安全性 > 辅助功能中允许 Corvane，然后重新打开应用。");
  }
  BASE_TRY(find_window(*p.accessibility, pid, *number));
  return target;
}

base::Result<Bounds> Target::verify() const {
  auto identity = BASE_TRY(process_identity(pid));
  if (identity.start_seconds != start_seconds ||
      identity.start_microseconds != start_microseconds || identity.executable != executable)
    return std::unexpected(fail_text(kProcessChanged));
  auto p = BASE_TRY(platform());
  auto list = p.windows->copy_window_info(macos::kWindowListOptionIncludingWindow, number);
  if (!list || list->size() != 1) return base::fail("目标窗口已关闭。");
  const auto* entry = list->front().as_dictionary();
  if (!entry) return std::unexpected(fail_text(kOwnerChanged));
  auto n = BASE_TRY(dictionary_number(*entry, macos::window_key::kNumber));
  auto owner = BASE_TRY(dictionary_number(*entry, macos::window_key::kOwnerPid));
  auto layer = BASE_TRY(dictionary_number(*entry, macos::window_key::kLayer));
  if (static_cast<std::uint32_t>(n) != number || owner != pid || layer != 0)
    return std::unexpected(fail_text(kOwnerChanged));
  auto onscreen = entry->find(macos::window_key::kIsOnscreen);
  if (onscreen == entry->end() || !onscreen->second.as_boolean() || !*onscreen->second.as_boolean())
    return base::fail("窗口已隐藏，请恢复后重试。");
  auto bounds = entry->find(macos::window_key::kBounds);
  std::optional<macos::Rect> rect;
  if (bounds != entry->end()) rect = macos::rect_from_dictionary(bounds->second);
  if (!rect) return base::fail("无法读取窗口尺寸。");
  if (rect->size.width < kMinBounds || rect->size.height < kMinBounds)
    return base::fail("窗口尺寸无效。");
  return Bounds{rect->origin.x, rect->origin.y, rect->size.width, rect->size.height};
}

base::Awaitable<base::Result<Outcome>> Target::resize(std::uint32_t width,
                                                      std::uint32_t height) const {
  // gcc12-workaround: a named job: g++ 12 destroys a capturing lambda twice when it is built inside
  // co_await.
  auto job = [target = *this, width, height] {
    if (target.window_) return target.window_->resize(width, height);
    return target.resize_blocking(width, height);
  };
  co_return co_await base::run_blocking(std::move(job));
}

base::Result<Outcome> Target::resize_blocking(std::uint32_t width, std::uint32_t height) const {
  auto p = BASE_TRY(platform());
  auto& ax = *p.accessibility;
  if (!ax.is_process_trusted())
    return base::fail("请在 macOS 系统设置中允许 Corvane 使用辅助功能。");
  const auto start = BASE_TRY(verify());
  const auto display = display_of(*p.windows, start);
  const auto wanted = BASE_TRY(place(start, display, width, height));

  auto element = BASE_TRY(find_window(ax, pid, number));
  BASE_TRY(verify());
  if (boolean_attribute(element, "AXMinimized") == true)
    return base::fail("窗口已最小化，请恢复后重试。");
  if (boolean_attribute(element, "AXFullScreen") == true)
    return base::fail("请先退出应用全屏模式。");
  auto settable = ax.is_attribute_settable(element, "AXSize");
  if (!settable || !*settable) return base::fail("此应用窗口不支持调整大小。");
  auto size = macos::CfValue::ax_size({wanted.width, wanted.height});
  auto position = macos::CfValue::ax_point({wanted.x, wanted.y});
  if (!ax.set_attribute_value(element, "AXSize", size)) return base::fail("应用拒绝调整窗口尺寸。");
  (void)ax.set_attribute_value(element, "AXPosition", position);

  const auto initial = rounded(start);
  const auto asked = rounded(Bounds{0, 0, wanted.width, wanted.height});
  p.clock->sleep_for(kSettlePause);
  auto previous = rounded(BASE_TRY(verify()));
  for (int repeat = 1; repeat <= kSettleRepeats; ++repeat) {
    p.clock->sleep_for(kSettlePause);
    const auto reading = rounded(BASE_TRY(verify()));
    const bool steady = reading == previous;
    previous = reading;
    if (!steady) continue;
    // A window asked for the size it has settles at once; otherwise a reading still at the
    // starting size may mean the change has not landed yet, and counts only at the very end.
    if (asked == initial || reading != initial || repeat == kSettleRepeats)
      return Outcome{Outcome::Resized{reading.first, reading.second}};
  }
  return base::fail("窗口尺寸仍在变化，请稍后重试适配。");
}

}  // namespace native

base::Result<Binding> Binding::bind(const quenby::Window& window,
                                    const stream_apps::Application& application) {
  auto target = BASE_TRY(native::Target::bind(window, application));
  return Binding{application.id, window.id, std::move(target), base::Uuid::new_v4(), 0};
}

}  // namespace corvane_bridge::window_resize
