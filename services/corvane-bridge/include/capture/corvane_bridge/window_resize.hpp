// Resizing a streamed application's real window at the viewer's request: the request record, its
// bounds, the outcome record and the binding of an application to its window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_bridge/stream_apps.hpp"
#include "macos/accessibility.hpp"
#include "macos/processes.hpp"
#include "macos/services.hpp"
#include "macos/window_server.hpp"

namespace corvane_bridge::window_resize {

struct Request {
  base::Uuid stream;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static base::json::ReadResult<Request> read(const base::json::Value& v);
  // "尺寸请求序号无效。" unless 1 <= sequence <= 2^53 - 1; "尺寸请求超出范围。" unless
  // 160 <= width <= 8192 and 120 <= height <= 8192.
  base::Result<void> validate() const;
};

struct Outcome {
  struct Resized {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Resized, Failed> value;

  static Outcome failed(std::string message) { return Outcome{Failed{std::move(message)}}; }
  // {"status": "resized", "width", "height"} or {"status": "failed", "message"}.
  base::json::Value to_json() const;
};

namespace native {

// The desktop services the native half works through; the X11 desktop of $DISPLAY and /proc
// unless others were installed.
struct Platform {
  std::shared_ptr<macos::Accessibility> accessibility;
  std::shared_ptr<macos::WindowServer> windows;
  std::shared_ptr<macos::ProcessInfo> processes;
  std::shared_ptr<macos::Clock> clock;
};
void use_platform(Platform platform);
base::Result<Platform> platform();

// A window's frame in global display coordinates (points).
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Identity {
  std::int64_t start_seconds = 0;
  std::int32_t start_microseconds = 0;
  std::string executable;  // canonical
};

// The owner of `pid`, when it runs under the bridge's effective user.
base::Result<Identity> process_identity(std::int32_t pid);
// The signed 32-bit number under `key` of a window-list entry.
base::Result<std::int32_t> dictionary_number(const macos::CfDictionary& entry,
                                             std::string_view key);
base::Result<macos::CfValue> attribute(macos::AxElement element, std::string_view name);

// The window number of a host window id "window:<n>:0"; none when malformed or 0.
std::optional<std::uint32_t> window_number(std::string_view host_window_id);

// The size and place a resize asks for: the wanted size scaled down to the display (at most
// 3840 x 2160), the frame pulled back inside the display.
struct Placement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
base::Result<Placement> place(const Bounds& window, const macos::Rect& display, std::uint32_t width,
                              std::uint32_t height);

// A stand-in for the platform's resize of one window (session tests).
class Window {
 public:
  virtual ~Window() = default;
  virtual base::Result<Outcome> resize(std::uint32_t width, std::uint32_t height) = 0;
};

// One verified window of the chosen application.
class Target {
 public:
  Target() = default;
  explicit Target(std::shared_ptr<Window> window) : window_(std::move(window)) {}

  // Blocking: the window record's window, when it belongs to the application's executable, is
  // on screen and is reachable through Accessibility.
  static base::Result<Target> bind(const quenby::Window& window,
                                   const stream_apps::Application& application);
  // Blocking: the window's current frame, when process and window are still the bound ones.
  base::Result<Bounds> verify() const;
  // Runs resize_blocking on the blocking pool.
  base::Awaitable<base::Result<Outcome>> resize(std::uint32_t width, std::uint32_t height) const;
  // Resizes through Accessibility, keeps the window on its display and waits for the size to
  // settle; the settled size.
  base::Result<Outcome> resize_blocking(std::uint32_t width, std::uint32_t height) const;

  std::string executable;
  std::int64_t start_seconds = 0;
  std::int32_t start_microseconds = 0;
  std::uint32_t number = 0;
  std::int32_t pid = 0;

 private:
  std::shared_ptr<Window> window_;
};

}  // namespace native

// A stream application bound to its real window.
struct Binding {
  std::string application_id;
  std::string host_window_id;
  native::Target target;
  base::Uuid stream = base::Uuid::new_v4();
  std::uint64_t last_sequence = 0;

  // Blocking: Target::bind, then a binding with a fresh stream id.
  static base::Result<Binding> bind(const quenby::Window& window,
                                    const stream_apps::Application& application);
};

}  // namespace corvane_bridge::window_resize
