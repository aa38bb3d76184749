// Stand-ins for what a session drives but which is not built yet: the opening sequence (a DOM
// opening starts a scripted capture, a stream opening may bind a fake window), the discovery task
// and the native window resize. Used only by tests and the test runner.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/session.hpp"
#include "corvane_bridge/window_resize.hpp"

namespace corvane_test {

// A window whose resize answers as told and counts its calls.
class FakeWindow : public corvane_bridge::window_resize::native::Window {
 public:
  base::Result<corvane_bridge::window_resize::Outcome> resize(std::uint32_t width,
                                                              std::uint32_t height) override {
    ++calls;
    if (fail) return base::fail("window is gone");
    return corvane_bridge::window_resize::Outcome{
        corvane_bridge::window_resize::Outcome::Resized{width, height}};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
};

// What the doubles do and what they saw; shared by every session that uses them.
struct SessionScript {
  std::mutex mutex;
  // Opening.
  std::string open_error;                   // non-empty: the opening fails with it
  std::chrono::milliseconds open_delay{0};  // before the opening does anything
  bool bind_window = false;                 // stream openings bind `window`
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::vector<nlohmann::json> openings;    // {"applicationId", "route", "dom"}
  std::optional<base::Uuid> bound_stream;  // the last binding's stream id
  // The capture of a DOM opening.
  std::string capture_open_error;  // non-empty: the capture's open fails
  std::atomic<int> captures_started{0};
  std::atomic<int> captures_ended{0};
  // Discovery.
  std::chrono::milliseconds discover_delay{0};
  std::size_t catalogue_entries = 2;  // entries in the reply
  std::size_t icon_bytes = 0;         // characters of each entry's icon
  std::atomic<int> discoveries{0};
  // When the last catalogue went to the session (its reply is then the session's to write).
  std::optional<std::chrono::steady_clock::time_point> catalogue_given;

  corvane_bridge::session::Steps steps();
  // A capture that answers "operation" open requests and echoes every other input as
  // {"type": "echo", "command": …}; a "click" also yields a packet of its "x" bytes.
  corvane_bridge::application_capture::Capture start_capture(const base::Executor& executor);
};

}  // namespace corvane_test
