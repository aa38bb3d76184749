// Displays and windows as capture targets, and the readers of window-list and Accessibility
// values they are built from.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/text.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform::macos {

namespace wk = mac::window_key;
using quenby_proto::window::WindowResumeTokenPayload;

// ---- readers ----

namespace {
const mac::CfValue* dict_value(const mac::CfValue& dict, std::string_view key) {
  const mac::CfDictionary* d = dict.as_dictionary();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

std::optional<std::string> trimmed_nonempty(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  std::string t(base::text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}
}  // namespace

std::optional<std::int64_t> cf_dict_get_i64(const mac::CfValue& dict, std::string_view key) {
  const mac::CfValue* v = dict_value(dict, key);
  if (!v || !v->as_number()) return std::nullopt;
  if (auto i = v->as_number()->to_i64()) return i;
  if (auto i = v->as_number()->to_i32()) return *i;
  return std::nullopt;
}

std::optional<double> cf_dict_get_f64(const mac::CfValue& dict) {
  const mac::CfValue* v = dict_value(dict, wk::kAlpha);
  if (!v || !v->as_number()) return std::nullopt;
  return v->as_number()->to_f64();
}

std::optional<mac::Rect> cf_dict_get_rect(const mac::CfValue& dict) {
  const mac::CfValue* v = dict_value(dict, wk::kBounds);
  if (!v || !v->as_dictionary()) return std::nullopt;
  return mac::rect_from_dictionary(*v);
}

std::optional<std::string> cf_dict_get_string(const mac::CfValue& dict, std::string_view key) {
  return cf_string_to_owned(dict_value(dict, key));
}

std::optional<std::string> cf_string_to_owned(const mac::CfValue* value) {
  if (!value || !value->as_string()) return std::nullopt;
  const std::u16string& units = *value->as_string();
  std::size_t max = mac::cf_string_max_utf8_size(units);
  if (max > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) - 1) return "";
  auto text = mac::cf_string_get_utf8(units, max + 1);
  if (!text) return std::nullopt;
  return base::text::utf8_lossy(*text);
}

std::optional<bool> ax_get_bool(Host& host, mac::AxElement element, std::string_view attribute) {
  auto v = host.sys.accessibility->copy_attribute_value(element, attribute);
  if (!v || !v->as_boolean()) return std::nullopt;
  return *v->as_boolean();
}

std::optional<std::string> ax_get_string(Host& host, mac::AxElement element,
                                         std::string_view attribute) {
  auto v = host.sys.accessibility->copy_attribute_value(element, attribute);
  if (!v) return std::nullopt;
  return cf_string_to_owned(&*v);
}

std::optional<mac::Rect> ax_get_window_rect(Host& host, mac::AxElement element) {
  auto pos = host.sys.accessibility->copy_attribute_value(element, "AXPosition");
  if (!pos || !pos->as_ax_point()) return std::nullopt;
  auto size = host.sys.accessibility->copy_attribute_value(element, "AXSize");
  if (!size || !size->as_ax_size()) return std::nullopt;
  return mac::Rect{*pos->as_ax_point(), *size->as_ax_size()};
}

std::int32_t pixel_round(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // half away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// ---- screens ----

std::vector<DiscoveredTarget> enumerate_screens(Host& host) {
  mac::WindowServer& ws = *host.sys.windows;
  mac::DisplayId main = ws.main_display_id();
  auto listed = ws.active_displays(16);
  std::vector<mac::DisplayId> ids;
  if (!listed || listed->empty()) {
    ids = {main};
  } else {
    ids = *listed;
    std::stable_partition(ids.begin(), ids.end(), [&](mac::DisplayId d) { return d == main; });
  }
  std::vector<DiscoveredTarget> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    mac::Rect b = ws.display_bounds(ids[i]);
    DiscoveredTarget t;
    t.source.id = "screen:" + std::to_string(i) + ":0";
    t.source.name = i == 0 ? std::string("整个屏幕（主显示器）")
                           : "整个屏幕（显示器 " + std::to_string(i + 1) + "）";
    t.source.app_name = "桌面屏幕";
    t.source.bounds =
        WindowBounds{pixel_round(b.origin.x), pixel_round(b.origin.y),
                     static_cast<std::uint32_t>(std::max(pixel_round(b.size.width), 1)),
                     static_cast<std::uint32_t>(std::max(pixel_round(b.size.height), 1))};
    t.source.bounds_source = "screen";
    WindowResumeTokenPayload token;
    token.kind = "screen";
    token.id = t.source.id;
    token.title = t.source.name;
    t.source.resume_token = token.encode();
    t.native_id = ids[i];
    t.is_screen = true;
    out.push_back(std::move(t));
  }
  return out;
}

// ---- windows ----

bool is_ignored_macos_system_owner(std::string_view owner, std::string_view title) {
  static const std::set<std::string, std::less<>> kOwners = {"dock",
                                                             "聚焦",
                                                             "墙纸",
                                                             "spotlight",
                                                             "wallpaper",
                                                             "loginwindow",
                                                             "windowserver",
                                                             "控制中心",
                                                             "通知中心",
                                                             "window server",
                                                             "controlcenter",
                                                             "control center",
                                                             "systemuiserver",
                                                             "screencaptureui",
                                                             "universalcontrol",
                                                             "notificationcenter",
                                                             "notification center"};
  static const std::set<std::string, std::less<>> kTitles = {"dock",
                                                             "item-0",
                                                             "menubar",
                                                             "desktop",
                                                             "menu bar",
                                                             "wallpaper",
                                                             "watermarkwidget",
                                                             "statusindicator",
                                                             "nstoolbarfullscreenwindow"};
  std::string o = base::text::ascii_lower(base::text::trim(owner));
  std::string t = base::text::ascii_lower(base::text::trim(title));
  return kOwners.contains(o) || kTitles.contains(t);
}

bool is_regular_application(Host& host, std::int64_t pid) {
  if (!host.sys.workspace->has_running_application_class()) return true;
  if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return false;
  auto app = host.sys.workspace->running_application(static_cast<std::int32_t>(pid));
  return app && app->activation_policy == mac::kActivationPolicyRegular;
}

bool is_window_capturable(Host& host, std::uint32_t number) {
  if (number == 0) return false;
  auto image = host.sys.windows->window_image_extent(
      mac::Rect{}, mac::kWindowListOptionIncludingWindow, number,
      mac::kWindowImageBoundsIgnoreFraming | mac::kWindowImageNominalResolution);
  return image && image->width >= 80 && image->height >= 60;
}

namespace {
bool frame_close(const mac::Rect& a, const mac::Rect& b) {
  // A NaN difference fails every comparison.
  return std::abs(a.origin.x - b.origin.x) <= 24 && std::abs(a.origin.y - b.origin.y) <= 48 &&
         std::abs(a.size.width - b.size.width) <= 48 &&
         std::abs(a.size.height - b.size.height) <= 64;
}
}  // namespace

std::optional<AxWindowInfo> ax_window_info_if_matches(Host& host, mac::AxElement element,
                                                      std::uint32_t number, mac::Rect rect) {
  if (!element) return std::nullopt;
  mac::Accessibility& ax = *host.sys.accessibility;
  (void)ax.set_messaging_timeout(element, kAxTimeoutListing);
  bool matched = false;
  bool decided = false;
  if (number != 0) {
    auto w = ax.get_window(element);
    if (w && *w != 0) {
      matched = *w == number;
      decided = true;
    }
  }
  if (!decided) {
    auto frame = ax_get_window_rect(host, element);
    matched = frame && frame_close(*frame, rect);
  }
  if (!matched) return std::nullopt;
  AxWindowInfo info;
  info.title = trimmed_nonempty(ax_get_string(host, element, "AXTitle"));
  info.minimized = ax_get_bool(host, element, "AXMinimized").value_or(false);
  info.frame = ax_get_window_rect(host, element);
  return info;
}

std::vector<DiscoveredTarget> enumerate_windows(Host& host) {
  auto list = host.sys.windows->copy_window_info(mac::kWindowListExcludeDesktopElements, 0);
  if (!list) return {};
  mac::Accessibility& ax = *host.sys.accessibility;

  std::set<std::int64_t> seen;
  std::map<std::int64_t, bool> regular;
  std::set<std::int64_t> titled_pids;
  std::set<std::int64_t> failed_ax;
  std::vector<CandidateEntry> onscreen, offscreen;

  for (const mac::CfValue& entry : *list) {
    if (!entry.as_dictionary()) continue;
    if (cf_dict_get_i64(entry, wk::kLayer) != 0) continue;
    auto number = cf_dict_get_i64(entry, wk::kNumber);
    if (!number || *number <= 0 || seen.contains(*number)) continue;
    seen.insert(*number);
    auto list_rect = cf_dict_get_rect(entry);
    if (!list_rect) continue;

    auto alpha = cf_dict_get_f64(entry);
    std::optional<std::int64_t> pid = cf_dict_get_i64(entry, wk::kOwnerPid);
    if (pid && *pid <= 0) pid.reset();

    if (pid) {
      auto it = regular.find(*pid);
      if (it == regular.end()) it = regular.emplace(*pid, is_regular_application(host, *pid)).first;
      if (!it->second) continue;
    }

    const mac::CfValue* on = dict_value(entry, wk::kIsOnscreen);
    bool is_onscreen = on && on->as_boolean() && *on->as_boolean();
    auto owner = trimmed_nonempty(cf_dict_get_string(entry, wk::kOwnerName));
    auto list_title = trimmed_nonempty(cf_dict_get_string(entry, wk::kName));
    auto window_number = static_cast<std::uint32_t>(std::min<std::int64_t>(*number, 0xFFFFFFFF));

    std::optional<AxWindowInfo> ax_info;
    if (pid && !(list_title && is_onscreen) && ax.is_process_trusted() &&
        !failed_ax.contains(*pid)) {
      mac::AxElement app = ax.create_application(static_cast<std::int32_t>(*pid));
      if (!app) {
        failed_ax.insert(*pid);
      } else {
        (void)ax.set_messaging_timeout(app, kAxTimeoutListing);
        if (auto windows = ax.copy_attribute_value(app, "AXWindows");
            windows && windows->as_array()) {
          for (const mac::CfValue& w : *windows->as_array()) {
            if (!w.as_element()) continue;
            ax_info = ax_window_info_if_matches(host, *w.as_element(), window_number, *list_rect);
            if (ax_info) break;
          }
        }
        for (const char* attr : {"AXMainWindow", "AXFocusedWindow"}) {
          if (ax_info) break;
          auto w = ax.copy_attribute_value(app, attr);
          if (w && w->as_element())
            ax_info = ax_window_info_if_matches(host, *w->as_element(), window_number, *list_rect);
        }
      }
    }

    mac::Rect rect = *list_rect;
    if (ax_info && ax_info->minimized) {
      if (ax_info->frame) rect = *ax_info->frame;
    } else if (alpha && !(*alpha > 0.01)) {
      continue;
    }
    if (rect.origin.y < -10) continue;
    std::int32_t width = std::max(pixel_round(rect.size.width), 0);
    std::int32_t height = std::max(pixel_round(rect.size.height), 0);
    if (width < 80 || height < 60) continue;

    bool strip = (height <= 179 && width > 3 * height) || (width <= 179 && height > 3 * width);
    if (is_onscreen && !list_title && strip) continue;

    std::optional<std::string> title = list_title;
    if (!title && ax_info) title = ax_info->title;
    bool has_title = title.has_value();

    if (is_onscreen) {
      if (!has_title && !is_window_capturable(host, window_number)) continue;
    } else if (!(ax_info && ax_info->title)) {
      if (!list_title || !is_window_capturable(host, window_number)) continue;
    }

    std::optional<std::string> name = title ? title : owner;
    if (!name) continue;
    if (is_ignored_macos_system_owner(owner.value_or(""), *name)) continue;
    if (pid && title) titled_pids.insert(*pid);

    CandidateEntry c;
    DiscoveredTarget& t = c.target;
    t.source.id = "window:" + std::to_string(*number) + ":0";
    t.source.name = *name;
    t.source.app_name = owner;
    t.source.bounds =
        WindowBounds{pixel_round(rect.origin.x), pixel_round(rect.origin.y),
                     static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    t.source.bounds_source = "window";
    WindowResumeTokenPayload token;
    token.kind = "window";
    token.id = t.source.id;
    token.title = *name;
    token.app_name = owner;
    token.executable_name = owner;
    if (pid && *pid <= 0xFFFFFFFF) token.pid = static_cast<std::uint32_t>(*pid);
    t.source.resume_token = token.encode();
    t.executable_name = owner;
    t.pid = token.pid;
    t.native_id = static_cast<std::uint64_t>(*number);
    c.has_title = has_title;
    (is_onscreen ? onscreen : offscreen).push_back(std::move(c));
  }

  std::vector<DiscoveredTarget> out;
  for (auto* group : {&onscreen, &offscreen}) {
    for (CandidateEntry& c : *group) {
      if (!c.has_title && c.target.pid && titled_pids.contains(*c.target.pid)) continue;
      out.push_back(std::move(c.target));
    }
  }
  return out;
}

std::optional<CgWindowInfo> query_cg_window_dict_ext(Host& host, std::uint64_t number) {
  if (number == 0) return std::nullopt;
  auto find_in = [&](const std::optional<mac::CfArray>& list) -> const mac::CfValue* {
    if (!list) return nullptr;
    for (const mac::CfValue& e : *list) {
      if (!e.as_dictionary()) continue;
      auto n = cf_dict_get_i64(e, wk::kNumber);
      if (n && *n >= 0 && static_cast<std::uint64_t>(*n) == number) return &e;
    }
    return nullptr;
  };
  auto relative = static_cast<mac::WindowNumber>(std::min<std::uint64_t>(number, 0xFFFFFFFF));
  auto one = host.sys.windows->copy_window_info(mac::kWindowListOptionIncludingWindow, relative);
  std::optional<mac::CfArray> all;
  const mac::CfValue* entry = find_in(one);
  if (!entry) {
    all = host.sys.windows->copy_window_info(mac::kWindowListExcludeDesktopElements, 0);
    entry = find_in(all);
  }
  if (!entry) return std::nullopt;
  auto rect = cf_dict_get_rect(*entry);
  if (!rect) return std::nullopt;
  CgWindowInfo info;
  auto pid = cf_dict_get_i64(*entry, wk::kOwnerPid);
  if (pid && *pid > 0 && *pid <= 0xFFFFFFFF) info.pid = static_cast<std::uint32_t>(*pid);
  info.x = pixel_round(rect->origin.x);
  info.y = pixel_round(rect->origin.y);
  info.width = std::max(pixel_round(rect->size.width), 1);
  info.height = std::max(pixel_round(rect->size.height), 1);
  info.alpha = cf_dict_get_f64(*entry).value_or(1.0);
  const mac::CfValue* on = dict_value(*entry, wk::kIsOnscreen);
  info.is_onscreen = on && on->as_boolean() && *on->as_boolean();
  return info;
}

}  // namespace quenby_platform::macos
