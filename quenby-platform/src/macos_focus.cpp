// Bringing a window to the front (unhide, activate, reopen, raise through Accessibility) and
// the frontmost checks.
#include <cmath>

#include "quenby_platform/macos.hpp"

namespace quenby_platform::macos {

namespace wk = mac::window_key;

bool is_native_window_alive_and_visible(Host& host, std::uint64_t number) {
  auto info = query_cg_window_dict_ext(host, number);
  return info && info->width >= 40 && info->height >= 40 && info->alpha > 0.01;
}

bool frontmost_window_matches(Host& host, std::uint64_t number, bool exact) {
  if (number == 0) return false;
  auto info = query_cg_window_dict_ext(host, number);
  if (!info || !info->pid || !info->is_onscreen) return false;
  auto e = frontmost_normal_window_entry(host);
  if (!e) return false;
  // The first normal window on screen decides.
  auto pid = cf_dict_get_i64(*e, wk::kOwnerPid);
  if (!pid || *pid != static_cast<std::int64_t>(*info->pid)) return false;
  if (!exact) return true;
  auto n = cf_dict_get_i64(*e, wk::kNumber);
  return n && *n >= 0 && static_cast<std::uint64_t>(*n) == number;
}

bool is_window_frontmost_on_screen(Host& host, std::uint64_t number) {
  return frontmost_window_matches(host, number, false);
}

bool is_exact_window_frontmost_on_screen(Host& host, std::uint64_t number) {
  return frontmost_window_matches(host, number, true);
}

namespace {

bool element_matches(Host& host, mac::AxElement e, std::uint64_t number, const mac::Rect& rect,
                     bool exact) {
  auto w = host.sys.accessibility->get_window(e);
  if (exact) return w && *w == number;
  if (w && *w != 0) return *w == number;
  auto frame = ax_get_window_rect(host, e);
  return frame && std::abs(frame->origin.x - rect.origin.x) <= 24 &&
         std::abs(frame->origin.y - rect.origin.y) <= 48 &&
         std::abs(frame->size.width - rect.size.width) <= 48 &&
         std::abs(frame->size.height - rect.size.height) <= 64;
}

mac::Rect display_containing(Host& host, mac::Point centre) {
  mac::WindowServer& ws = *host.sys.windows;
  if (auto ids = ws.active_displays(16)) {
    for (mac::DisplayId id : *ids) {
      mac::Rect b = ws.display_bounds(id);
      if (centre.x >= b.origin.x && centre.y >= b.origin.y &&
          centre.x < b.origin.x + b.size.width && centre.y < b.origin.y + b.size.height)
        return b;
    }
  }
  return ws.display_bounds(ws.main_display_id());
}

}  // namespace

void restore_and_raise_ax_window(Host& host, mac::AxElement window, mac::Rect rect, bool exact) {
  mac::Accessibility& ax = *host.sys.accessibility;
  if (ax_get_bool(host, window, "AXMinimized") == true)
    (void)ax.set_attribute_value(window, "AXMinimized", mac::CfValue::boolean(false));
  if (!exact && ax_get_bool(host, window, "AXFullScreen") != true &&
      ax.is_attribute_settable(window, "AXSize").value_or(false)) {
    mac::Point centre{rect.origin.x + rect.size.width / 2, rect.origin.y + rect.size.height / 2};
    mac::Rect display = display_containing(host, centre);
    mac::Size size = rect.size;
    if (auto frame = ax_get_window_rect(host, window)) size = frame->size;
    if (display.size.width >= 100 && display.size.height >= 100 &&
        (size.width < display.size.width - 32 || size.height < display.size.height - 120)) {
      (void)ax.set_attribute_value(window, "AXPosition", mac::CfValue::ax_point(display.origin));
      (void)ax.set_attribute_value(window, "AXSize", mac::CfValue::ax_size(display.size));
      (void)ax.set_attribute_value(window, "AXPosition", mac::CfValue::ax_point(display.origin));
    }
  }
  (void)ax.perform_action(window, "AXRaise");
  (void)ax.set_attribute_value(window, "AXMain", mac::CfValue::boolean(true));
  (void)ax.set_attribute_value(window, "AXFocused", mac::CfValue::boolean(true));
}

void focus_native_window_with_policy(Host& host, std::uint64_t number, bool exact) {
  if (number == 0) return;
  auto info = query_cg_window_dict_ext(host, number);
  if (!info || !info->pid) return;
  auto pid = static_cast<std::int32_t>(*info->pid);
  mac::Rect rect{{static_cast<double>(info->x), static_cast<double>(info->y)},
                 {static_cast<double>(info->width), static_cast<double>(info->height)}};
  bool was_onscreen = info->is_onscreen;

  mac::Workspace& ws = *host.sys.workspace;
  if (auto app = ws.running_application(pid)) {
    ws.unhide(pid);
    ws.activate(pid, mac::kActivateAllWindows | mac::kActivateIgnoringOtherApps);
    if (!ws.is_active(pid) || !was_onscreen) {
      if (app->bundle_url && ws.can_open_applications()) ws.open_application(*app->bundle_url);
    }
    if (!was_onscreen) {
      // Wait for the window to come back and settle.
      std::int32_t last_x = 0;
      int same = 0;
      for (int i = 0; i < 25; ++i) {
        host.sys.clock->sleep_for(std::chrono::milliseconds(30));
        auto now = query_cg_window_dict_ext(host, number);
        if (!now || !now->is_onscreen ||
            !(std::abs(static_cast<std::int64_t>(now->x)) < now->width)) {
          same = 0;
          continue;
        }
        same = (same > 0 && last_x == now->x) ? same + 1 : 1;
        last_x = now->x;
        if (same >= 3) break;
      }
    }
  }

  mac::Accessibility& ax = *host.sys.accessibility;
  if (!ax.is_process_trusted()) return;
  mac::AxElement app = ax.create_application(pid);
  if (!app) return;
  (void)ax.set_messaging_timeout(app, kAxTimeoutFocus);
  (void)ax.set_attribute_value(app, "AXFrontmost", mac::CfValue::boolean(true));

  for (const char* attr : {"AXMainWindow", "AXFocusedWindow"}) {
    auto w = ax.copy_attribute_value(app, attr);
    if (!w || !w->as_element() || !*w->as_element()) continue;
    (void)ax.set_messaging_timeout(*w->as_element(), kAxTimeoutFocus);
    if (element_matches(host, *w->as_element(), number, rect, exact)) {
      restore_and_raise_ax_window(host, *w->as_element(), rect, exact);
      return;
    }
  }
  auto windows = ax.copy_attribute_value(app, "AXWindows");
  if (!windows || !windows->as_array()) return;
  std::optional<mac::AxElement> first;
  for (const mac::CfValue& v : *windows->as_array()) {
    if (!v.as_element() || !*v.as_element()) continue;
    (void)ax.set_messaging_timeout(*v.as_element(), kAxTimeoutFocus);
    if (!first) first = *v.as_element();
    if (element_matches(host, *v.as_element(), number, rect, exact)) {
      restore_and_raise_ax_window(host, *v.as_element(), rect, exact);
      return;
    }
  }
  if (!exact && first) restore_and_raise_ax_window(host, *first, rect, exact);
}

void ensure_window_frontmost_for_input(Host& host, std::uint64_t number, bool exact) {
  if (number == 0 || frontmost_window_matches(host, number, false)) return;
  {
    std::lock_guard lock(host.focus_mutex);
    auto now = host.sys.clock->now();
    if (host.last_auto_focus && host.last_auto_focus->window == number &&
        now - host.last_auto_focus->at < kAutoFocusInterval)
      return;
    host.last_auto_focus = LastAutoFocus{number, now};
  }
  focus_native_window_with_policy(host, number, exact);
}

}  // namespace quenby_platform::macos
