// The platform controller: capture targets, their resolution, focus and the text, pasteboard
// and permission entry points. Input injection is in macos_input.cpp, image paste in
// clipboard.cpp.
#include "quenby_platform/lib.hpp"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "base/text.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {

using quenby_proto::window::WindowResumeTokenPayload;

namespace {

// Full Unicode lower-casing of each character (the C.UTF-8 tables of the C library).
std::string unicode_lower(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string valid = base::text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = base::text::next_scalar(valid, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    if (utf8) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    base::text::append_utf8(out, c);
  }
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::text::ascii_lower(a) == base::text::ascii_lower(b);
}

// Trimmed, or none when absent or blank.
std::optional<std::string> given(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = base::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool present_nonempty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string_view stem_of(std::string_view name) {
  if (name.ends_with(".exe") || name.ends_with(".app")) return name.substr(0, name.size() - 4);
  return name;
}

}  // namespace

std::shared_ptr<PlatformController> PlatformController::create() {
  return std::make_shared<PlatformController>(macos::default_host());
}

PlatformController::PlatformController(std::shared_ptr<macos::Host> host)
    : host_(std::move(host)) {}

std::vector<DiscoveredTarget> PlatformController::enumerate_ordered_targets() const {
  auto out = macos::enumerate_screens(*host_);
  auto windows = macos::enumerate_windows(*host_);
  out.insert(out.end(), std::make_move_iterator(windows.begin()),
             std::make_move_iterator(windows.end()));
  return out;
}

std::pair<std::vector<RemoteWindowSource>, std::map<std::string, DiscoveredTarget>>
PlatformController::enumerate_targets() const {
  std::pair<std::vector<RemoteWindowSource>, std::map<std::string, DiscoveredTarget>> out;
  for (DiscoveredTarget& t : enumerate_ordered_targets()) {
    out.first.push_back(t.source);
    out.second.insert_or_assign(t.source.id, std::move(t));
  }
  return out;
}

bool PlatformController::is_target_alive(const DiscoveredTarget& target) const {
  if (target.is_screen || target.native_id == 0) return true;
  return macos::is_native_window_alive_and_visible(*host_, target.native_id);
}

std::optional<WindowBounds> PlatformController::live_target_bounds(
    const DiscoveredTarget& target) const {
  if (!target.is_screen && target.native_id != 0) {
    if (auto live = query_live_window_bounds(*host_, target.native_id)) return live;
  }
  return target.source.bounds;
}

std::optional<WindowBounds> query_live_window_bounds(macos::Host& host, std::uint64_t number) {
  auto info = macos::query_cg_window_dict_ext(host, number);
  if (!info) return std::nullopt;
  return WindowBounds{info->x, info->y, static_cast<std::uint32_t>(info->width),
                      static_cast<std::uint32_t>(info->height)};
}

// ---- resolution ----

base::Result<DiscoveredTarget> PlatformController::resolve_target(
    std::optional<std::string_view> requested_id,
    std::optional<std::string_view> resume_token) const {
  return resolve_target_with_mode(requested_id, resume_token, std::nullopt, std::nullopt);
}

base::Result<DiscoveredTarget> PlatformController::resolve_target_with_mode(
    std::optional<std::string_view> requested_id, std::optional<std::string_view> resume_token,
    std::optional<std::string_view> mode_text, std::optional<std::string_view> application) const {
  auto id = given(requested_id);
  auto token = given(resume_token);
  auto mode = given(mode_text);
  if (mode) *mode = base::text::ascii_lower(*mode);
  auto app = given(application);

  // Asking for a screen lists displays only.
  bool screen_id = id && id->size() >= 7 && id->starts_with("screen:");
  if (screen_id || (!id && !token && mode == "screen" && !app)) {
    auto screens = macos::enumerate_screens(*host_);
    if (!id) {
      if (!screens.empty()) return screens.front();
    } else {
      for (auto& s : screens)
        if (s.source.id == *id) return s;
    }
  }

  auto targets = enumerate_ordered_targets();
  auto first = [&](auto pred) -> std::optional<DiscoveredTarget> {
    for (const auto& t : targets)
      if (pred(t)) return t;
    return std::nullopt;
  };
  auto first_window = [&](auto pred) {
    return first([&](const DiscoveredTarget& t) { return !t.is_screen && pred(t); });
  };

  if (id) {
    if (auto t = first([&](const DiscoveredTarget& t) { return t.source.id == *id; })) return *t;
  }
  if (token) {
    if (auto p = WindowResumeTokenPayload::decode(*token)) {
      if (auto t = first([&](const DiscoveredTarget& t) { return t.source.id == p->id; }))
        return *t;
      if (p->kind == "screen") {
        if (auto t = first([](const DiscoveredTarget& t) { return t.is_screen; })) return *t;
      }
      if (p->executable_name && p->title) {
        if (auto t = first_window([&](const DiscoveredTarget& t) {
              return t.executable_name &&
                     eq_ignore_ascii_case(*t.executable_name, *p->executable_name) &&
                     t.source.name == *p->title;
            }))
          return *t;
      }
      if (present_nonempty(p->executable_name)) {
        if (auto t = first_window([&](const DiscoveredTarget& t) {
              return t.executable_name &&
                     eq_ignore_ascii_case(*t.executable_name, *p->executable_name);
            }))
          return *t;
      }
      if (present_nonempty(p->app_name)) {
        if (auto t = first_window([&](const DiscoveredTarget& t) {
              return t.source.app_name && eq_ignore_ascii_case(*t.source.app_name, *p->app_name);
            }))
          return *t;
      }
      if (present_nonempty(p->title)) {
        if (auto t =
                first_window([&](const DiscoveredTarget& t) { return t.source.name == *p->title; }))
          return *t;
      }
    }
  }

  if (mode == "app") {
    if (!app) return base::fail("未指定目标应用标识，请检查连接链接");
  } else if (mode == "screen" && !app) {
    if (auto t = first([](const DiscoveredTarget& t) { return t.is_screen; })) return *t;
    return base::fail("未检测到可用的显示器画面源");
  } else if (!app) {
    return base::fail("未找到目标窗口或屏幕，请刷新流列表重试");
  }
  if (auto t = match_app_target(targets, *app)) return *t;
  return base::fail("未检测到目标应用窗口「" + *app + "」，请确认应用已启动后重试");
}

std::optional<DiscoveredTarget> match_app_target(std::span<const DiscoveredTarget> targets,
                                                 std::string_view application) {
  std::string key = unicode_lower(base::text::trim(application));
  if (key.empty()) return std::nullopt;
  std::string stem(stem_of(key));

  auto names_of = [](const DiscoveredTarget& t) {
    std::vector<std::string> names;
    for (const auto* n : {&t.executable_name, &t.source.app_name}) {
      if (!*n) continue;
      std::string v = unicode_lower(base::text::trim(**n));
      if (!v.empty()) names.push_back(std::move(v));
    }
    return names;
  };
  for (const auto& t : targets) {
    if (t.is_screen) continue;
    for (const auto& n : names_of(t))
      if (n == key || (!stem.empty() && stem_of(n) == stem)) return t;
  }
  for (const auto& t : targets) {
    if (t.is_screen) continue;
    for (const auto& n : names_of(t))
      if (n.find(key) != std::string::npos || (!stem.empty() && n.find(stem) != std::string::npos))
        return t;
  }
  for (const auto& t : targets) {
    if (t.is_screen) continue;
    if (unicode_lower(t.source.name).find(key) != std::string::npos) return t;
  }
  return std::nullopt;
}

std::optional<DiscoveredTarget> PlatformController::find_visible_window_for_target(
    const DiscoveredTarget& target) const {
  for (auto& w : macos::enumerate_windows(*host_)) {
    if (!is_target_alive(w)) continue;
    bool same = (w.pid && target.pid && *w.pid == *target.pid) ||
                (present_nonempty(w.executable_name) && present_nonempty(target.executable_name) &&
                 eq_ignore_ascii_case(*w.executable_name, *target.executable_name)) ||
                (present_nonempty(w.source.app_name) && present_nonempty(target.source.app_name) &&
                 eq_ignore_ascii_case(*w.source.app_name, *target.source.app_name));
    if (same) return w;
  }
  return std::nullopt;
}

// ---- focus ----

void PlatformController::focus_target(const DiscoveredTarget& target) const {
  if (target.is_screen) return;
  macos::focus_native_window_with_policy(*host_, target.native_id, target.pinned);
}

namespace {
void refresh_bounds(macos::Host& host, DiscoveredTarget& target) {
  if (auto info = macos::query_cg_window_dict_ext(host, target.native_id)) {
    target.source.bounds = WindowBounds{info->x, info->y, static_cast<std::uint32_t>(info->width),
                                        static_cast<std::uint32_t>(info->height)};
  }
}
}  // namespace

base::Result<void> PlatformController::wake_and_focus_target(DiscoveredTarget& target) const {
  if (target.is_screen) return {};
  auto alive = [&](const DiscoveredTarget& t) {
    return t.native_id == 0 || macos::is_native_window_alive_and_visible(*host_, t.native_id);
  };
  if (target.pinned) {
    if (target.native_id != 0 && !alive(target))
      return base::fail("固定窗口已关闭或隐藏，请重新打开应用");
    macos::focus_native_window_with_policy(*host_, target.native_id, true);
    refresh_bounds(*host_, target);
    return {};
  }
  if (alive(target)) {
    macos::focus_native_window_with_policy(*host_, target.native_id, false);
    refresh_bounds(*host_, target);
    return {};
  }
  macos::focus_native_window_with_policy(*host_, target.native_id, false);
  for (int round = 0; round < 8 && !alive(target); ++round) {
    host_->sys.clock->sleep_for(std::chrono::milliseconds(30));
    if (auto found = find_visible_window_for_target(target)) {
      target = *found;
      break;
    }
  }
  if (!alive(target)) {
    if (auto found = find_visible_window_for_target(target)) target = *found;
  }
  if (!alive(target))
    return base::fail("目标应用窗口「" + target.source.name +
                      "」处于托盘或隐藏状态且无法唤起，请先在桌面打开该应用窗口");
  macos::focus_native_window_with_policy(*host_, target.native_id, target.pinned);
  refresh_bounds(*host_, target);
  return {};
}

void PlatformController::ensure_target_focused_for_input(const DiscoveredTarget& target,
                                                         const RemoteBehaviorData& input) const {
  static const std::unordered_set<std::string_view> kFocusing = {"text",
                                                                 "scrollUp",
                                                                 "leftClick",
                                                                 "mouseClick",
                                                                 "rightClick",
                                                                 "scrollDown",
                                                                 "scrollLeft",
                                                                 "doubleClick",
                                                                 "scrollRight",
                                                                 "keyboardType",
                                                                 "keyboardPress",
                                                                 "pressButtonLeft",
                                                                 "mouseDoubleClick",
                                                                 "pressButtonRight",
                                                                 "keyboardPressKey",
                                                                 "mouseLeftButtonPress",
                                                                 "mouseRightButtonPress"};
  if (!kFocusing.contains(input.type)) return;
  macos::PermissionStatus status;
  status.screen_recording = host_->sys.screen_capture->preflight();
  if (!status.screen_recording && !host_->prompted_screen_recording.exchange(true))
    status.screen_recording = host_->sys.screen_capture->request();
  status.accessibility = macos::check_accessibility_permission(*host_, true);
  if (!status.accessibility) macos::log_macos_permission_guidance(status, false);
  if (!target.is_screen && target.native_id != 0)
    macos::ensure_window_frontmost_for_input(*host_, target.native_id, target.pinned);
}

std::optional<TextSyncInfo> PlatformController::inspect_text_at_point(
    std::int32_t x, std::int32_t y, std::optional<std::uint64_t> target_window) const {
  return macos::inspect_text_at_point_mac(*host_, x, y, target_window);
}

std::optional<std::string> PlatformController::read_clipboard_text() const {
  return macos::read_clipboard_text_mac(*host_);
}

}  // namespace quenby_platform
