// The platform layer's calls into the desktop seam: readers of CoreFoundation and Accessibility
// values, enumeration, focus, event primitives, text probes and permission checks. Everything
// process-wide on macOS (the input state, the last automatic focus, the prompt flags) lives in
// the Host, of which a process has one per desktop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macos/cf_value.hpp"
#include "macos/services.hpp"
#include "quenby_platform/lib.hpp"

namespace quenby_platform::macos {

namespace mac = ::macos;

// Messaging time-outs of Accessibility requests.
inline constexpr float kAxTimeoutListing = 0.08f;
inline constexpr float kAxTimeoutText = 0.1f;
inline constexpr float kAxTimeoutFocus = 0.15f;

struct MacInputState {
  mac::Point cursor;
  bool left_down = false;
  bool right_down = false;
  std::uint64_t held_flags = 0;
  std::optional<std::chrono::steady_clock::time_point> last_click_at;
  mac::Point last_click_position;
  std::int64_t click_count = 0;
};

struct LastAutoFocus {
  std::uint64_t window = 0;
  std::chrono::steady_clock::time_point at;
};

struct Host {
  explicit Host(mac::Services services) : sys(std::move(services)) {}
  mac::Services sys;

  std::mutex input_mutex;  // MAC_INPUT_STATE
  MacInputState input;
  std::mutex focus_mutex;  // LAST_AUTO_FOCUS
  std::optional<LastAutoFocus> last_auto_focus;
  std::atomic<bool> prompted_accessibility{false};
  std::atomic<bool> prompted_screen_recording{false};
  // Why this process has no desktop, when it has none.
  std::optional<std::string> desktop_error;
};

// The host of this machine's X11 desktop ($DISPLAY), opened once per process; a desktop that
// answers nothing when there is no display.
std::shared_ptr<Host> default_host();

// Time rules of focusing and clicking.
inline constexpr std::chrono::milliseconds kAutoFocusInterval{350};
inline constexpr std::chrono::milliseconds kMultiClickInterval{450};

// ---- CoreFoundation and Accessibility readers ----
std::optional<std::int64_t> cf_dict_get_i64(const mac::CfValue& dict, std::string_view key);
std::optional<double> cf_dict_get_f64(const mac::CfValue& dict);
std::optional<mac::Rect> cf_dict_get_rect(const mac::CfValue& dict);
std::optional<std::string> cf_dict_get_string(const mac::CfValue& dict, std::string_view key);
std::optional<std::string> cf_string_to_owned(const mac::CfValue* value);
std::optional<bool> ax_get_bool(Host& host, mac::AxElement element, std::string_view attribute);
std::optional<std::string> ax_get_string(Host& host, mac::AxElement element,
                                         std::string_view attribute);
std::optional<mac::Rect> ax_get_window_rect(Host& host, mac::AxElement element);

// Round half away from zero, saturate to i32, NaN to 0.
std::int32_t pixel_round(double v);

// ---- targets ----
struct CgWindowInfo {
  std::optional<std::uint32_t> pid;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  double alpha = 1.0;
  bool is_onscreen = false;
};

struct AxWindowInfo {
  std::optional<mac::Rect> frame;
  std::optional<std::string> title;
  bool minimized = false;
};

struct CandidateEntry {
  DiscoveredTarget target;
  bool has_title = false;
};

std::vector<DiscoveredTarget> enumerate_screens(Host& host);
std::vector<DiscoveredTarget> enumerate_windows(Host& host);
std::optional<CgWindowInfo> query_cg_window_dict_ext(Host& host, std::uint64_t number);
bool is_ignored_macos_system_owner(std::string_view owner, std::string_view title);
bool is_window_capturable(Host& host, std::uint32_t number);
std::optional<AxWindowInfo> ax_window_info_if_matches(Host& host, mac::AxElement element,
                                                      std::uint32_t number, mac::Rect rect);
// Whether the owner of pid is a regular application (no NSRunningApplication class: yes).
bool is_regular_application(Host& host, std::int64_t pid);

// ---- focus ----
void focus_native_window_with_policy(Host& host, std::uint64_t number, bool exact);
void restore_and_raise_ax_window(Host& host, mac::AxElement window, mac::Rect rect, bool exact);
void ensure_window_frontmost_for_input(Host& host, std::uint64_t number, bool exact);
bool frontmost_window_matches(Host& host, std::uint64_t number, bool exact);
bool is_window_frontmost_on_screen(Host& host, std::uint64_t number);
bool is_exact_window_frontmost_on_screen(Host& host, std::uint64_t number);
bool is_native_window_alive_and_visible(Host& host, std::uint64_t number);

// ---- keys and events ----
std::optional<std::uint16_t> vk_to_macos_keycode(std::uint16_t vk);
// Modifier groups: the CGEventFlags mask of a virtual-key code's group, 0 for other keys.
std::uint64_t modifier_group_mask(std::uint16_t vk);

void inject_mouse_move_abs(Host& host, std::int32_t x, std::int32_t y);
void inject_mouse_button(Host& host, bool left, bool down);
void inject_mouse_scroll(Host& host, std::int32_t steps);
void inject_mouse_hscroll(Host& host, std::int32_t steps);
void inject_virtual_key(Host& host, std::uint16_t vk, bool down);
void inject_key_tap(Host& host, std::uint16_t vk);
void inject_modifier_combination(Host& host, std::uint16_t modifier_vk, std::uint64_t flags,
                                 std::uint16_t key_vk);
void inject_unicode_text(Host& host, std::string_view text);
void reset_modifiers(Host& host);
mac::Point current_cursor_location(Host& host);

// ---- text ----
std::optional<TextSyncInfo> inspect_text_at_point_mac(Host& host, std::int32_t x, std::int32_t y,
                                                      std::optional<std::uint64_t> window);
std::optional<TextSyncInfo> extract_ax_element_text(Host& host, mac::AxElement element,
                                                    bool in_terminal);
std::optional<TextSyncInfo> search_ax_tree_for_text(Host& host, mac::AxElement element,
                                                    bool in_terminal);
bool is_terminal_app_name(std::string_view name);
// The first normal window on screen, front to back: layer 0, visible, at least 80 by 60, owned
// by a regular application and not by the system.
std::optional<mac::CfValue> frontmost_normal_window_entry(Host& host);
bool is_foreground_window_terminal(Host& host);

// ---- pasteboard ----
std::optional<std::string> read_clipboard_text_mac(Host& host);
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 8-bit RGBA, rows top to bottom
};
base::Result<void> write_image_to_clipboard_mac_and_paste(Host& host, const RgbaImage& image,
                                                          std::span<const std::uint8_t> uploaded);

// ---- permissions ----
struct PermissionStatus {
  bool screen_recording = false;
  bool accessibility = false;
};
bool check_accessibility_permission(Host& host, bool prompt);
void log_macos_permission_guidance(PermissionStatus status, bool to_stderr);
inline constexpr std::string_view kScreenRecordingGuidance =
    "macOS 缺少「屏幕录制 (Screen "
    "Recording)」权限：可能无法获取窗口标题或采集应用画面。请前往「系统设置 -> "
    "隐私与安全性 -> 屏幕与系统音频录制」开启当前终端或 quenby-host 的权限。";
inline constexpr std::string_view kAccessibilityGuidance =
    "macOS 缺少「辅助功能 "
    "(Accessibility)」权限：远程鼠标键盘注入、窗口置顶激活与输入框文本同步将受限。请前往"
    "「系统设置 -> 隐私与安全性 -> 辅助功能」开启当前终端或 quenby-host 的权限。";

}  // namespace quenby_platform::macos
