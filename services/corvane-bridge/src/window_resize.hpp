// Resizing a streamed application's real window at the viewer's request: the request record, its
// bounds, the outcome record and the binding of an application to its window.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"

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
  nlohmann::json to_json() const;
};

namespace native {

// The platform's resize of one window (blocking; run on the blocking pool).
class Window {
 public:
  virtual ~Window() = default;
  virtual base::Result<Outcome> resize(std::uint32_t width, std::uint32_t height) = 0;
};

class Target {
 public:
  explicit Target(std::shared_ptr<Window> window) : window_(std::move(window)) {}
  // Runs the native resize on the blocking pool.
  base::Awaitable<base::Result<Outcome>> resize(std::uint32_t width, std::uint32_t height) const;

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
};

}  // namespace corvane_bridge::window_resize
