// The host's view of the desktop: capture targets (displays and windows), resolving and
// focusing the one a controller picks, input injection, text probes, the pasteboard and image
// paste, all through one platform controller per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "quenby_proto/datachannel.hpp"
#include "quenby_proto/window.hpp"

namespace quenby_platform {

namespace macos {
struct Host;
}

using quenby_proto::datachannel::RemoteBehaviorData;
using quenby_proto::window::RemoteWindowSource;
using quenby_proto::window::WindowBounds;

// One capture target: a whole display or one application window.
struct DiscoveredTarget {
  RemoteWindowSource source;
  std::optional<std::string> executable_name;  // owner name of a window
  std::optional<std::uint32_t> pid;
  // Window number of a window, display id of a screen; 0 stands for the main display.
  std::uint64_t native_id = 0;
  bool pinned = false;
  bool is_screen = false;

  friend bool operator==(const DiscoveredTarget&, const DiscoveredTarget&) = default;
};

// What the text probe found under a click.
struct TextSyncInfo {
  std::string text;
  bool is_password = false;
  bool is_multi_line = false;
  bool append_only = false;

  friend bool operator==(const TextSyncInfo&, const TextSyncInfo&) = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

class PlatformController {
 public:
  // The controller of this machine's desktop (the X11 display named by $DISPLAY); one per
  // process, shared by handle.
  static std::shared_ptr<PlatformController> create();
  // A controller over a given desktop (tests hand in a fake one).
  explicit PlatformController(std::shared_ptr<macos::Host> host);

  macos::Host& host() const { return *host_; }
  const std::shared_ptr<macos::Host>& host_handle() const { return host_; }

  // Capture targets (this module).
  std::vector<DiscoveredTarget> enumerate_ordered_targets() const;
  std::pair<std::vector<RemoteWindowSource>, std::map<std::string, DiscoveredTarget>>
  enumerate_targets() const;
  bool is_target_alive(const DiscoveredTarget& target) const;
  std::optional<WindowBounds> live_target_bounds(const DiscoveredTarget& target) const;

  // Resolution.
  base::Result<DiscoveredTarget> resolve_target(std::optional<std::string_view> requested_id,
                                                std::optional<std::string_view> resume_token) const;
  base::Result<DiscoveredTarget> resolve_target_with_mode(
      std::optional<std::string_view> requested_id, std::optional<std::string_view> resume_token,
      std::optional<std::string_view> mode, std::optional<std::string_view> application) const;
  std::optional<DiscoveredTarget> find_visible_window_for_target(
      const DiscoveredTarget& target) const;

  // Focus.
  void focus_target(const DiscoveredTarget& target) const;
  base::Result<void> wake_and_focus_target(DiscoveredTarget& target) const;
  void ensure_target_focused_for_input(const DiscoveredTarget& target,
                                       const RemoteBehaviorData& input) const;

  // Input.
  base::Result<void> inject_input(const RemoteBehaviorData& input,
                                  std::optional<WindowBounds> target_rect);
  void release_all_inputs();

  // Text, pasteboard, image paste.
  std::optional<TextSyncInfo> inspect_text_at_point(
      std::int32_t x, std::int32_t y, std::optional<std::uint64_t> target_window) const;
  std::optional<std::string> read_clipboard_text() const;
  base::Result<void> validate_and_paste_image(std::string_view mime,
                                              std::span<const std::uint8_t> data,
                                              const DiscoveredTarget& target);

  // Keys that injected input pressed and has not released.
  std::mutex pressed_keys_mutex;
  std::unordered_set<std::uint16_t> pressed_keys;
  std::atomic<bool> left_button_held{false};
  std::atomic<bool> right_button_held{false};
  // Injected input sent a copy or cut shortcut; the message channel swaps it back.
  std::atomic<bool> clipboard_dirty{false};

 private:
  void key_loop(const std::vector<nlohmann::json>& keys, bool press);
  void replace_sequence(const RemoteBehaviorData& input);
  std::shared_ptr<macos::Host> host_;
};

// Per-mille (0..1000) coordinates of a target rectangle to a global screen point.
ScreenPoint map_normalized_coords(const WindowBounds& rect, double x, double y);
inline constexpr WindowBounds kDefaultTargetRect{0, 0, 1920, 1080};

// Key names, characters and numbers to 16-bit Windows virtual-key codes.
std::optional<std::uint16_t> map_key_value_to_vk(const nlohmann::json& value);

// The first window matching an application keyword (exact, containment, then title).
std::optional<DiscoveredTarget> match_app_target(std::span<const DiscoveredTarget> targets,
                                                 std::string_view application);

// Window bounds straight from the window server, for every captured frame.
std::optional<WindowBounds> query_live_window_bounds(macos::Host& host, std::uint64_t number);

// Screen Recording and Accessibility checks, with guidance texts for what is missing.
void ensure_platform_permissions(macos::Host& host, bool prompt, bool to_stderr);

// Terminal prompt reading.
struct TerminalPrompt {
  std::string text;
  bool is_multi_line = false;
  friend bool operator==(const TerminalPrompt&, const TerminalPrompt&) = default;
};
TerminalPrompt extract_terminal_prompt_text(std::string_view text);
std::string strip_terminal_prompt(std::string_view line);

}  // namespace quenby_platform
