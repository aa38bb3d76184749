// An in-memory desktop for tests: windows, displays, running applications, an Accessibility
// tree and a pasteboard, all set up by the test, every posted event and every change recorded,
// and a clock that moves only when something sleeps or the test advances it.
// Not thread-safe: a test drives it from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "macos/services.hpp"

namespace macos {

struct FakeWindow {
  WindowNumber number = 0;
  std::int64_t layer = 0;
  Rect bounds;
  std::optional<double> alpha;  // the entry has no alpha key when none
  std::optional<std::int64_t> pid;
  std::optional<std::string> owner_name;
  std::optional<std::string> title;
  bool onscreen = true;
  // What a window image of it measures; none means no image comes back.
  std::optional<ImageExtent> image;
  // Replaces the whole window-list entry (for malformed entries).
  std::optional<CfValue> raw;
};

struct FakeDisplay {
  DisplayId id = 0;
  Rect bounds;
};

struct FakeApplication {
  std::int32_t pid = 0;
  std::int64_t activation_policy = kActivationPolicyRegular;
  std::optional<std::string> name;
  std::optional<std::string> bundle_url;
  bool active = false;
  bool activation_works = true;
};

struct FakeAxNode {
  std::int32_t pid = 0;
  std::map<std::string, CfValue, std::less<>> attributes;
  std::set<std::string, std::less<>> settable;
  std::optional<WindowNumber> window;  // what _AXUIElementGetWindow answers
  std::optional<float> timeout;        // the last messaging time-out set on it
};

class FakeDesktop final : public WindowServer,
                          public Accessibility,
                          public Workspace,
                          public EventPoster,
                          public Pasteboard,
                          public ScreenCaptureAccess,
                          public Clock,
                          public std::enable_shared_from_this<FakeDesktop> {
 public:
  static std::shared_ptr<FakeDesktop> create();
  Services services();

  // ---- state set by tests (front of `windows` is the front of the screen) ----
  std::vector<FakeWindow> windows;
  bool window_list_fails = false;
  // Called first in every window-list query, on the querying thread (a test may block it there).
  std::function<void(std::uint32_t options)> on_window_list;
  std::vector<FakeDisplay> displays{{1, {{0, 0}, {1920, 1080}}}};
  DisplayId main_display = 1;
  bool display_list_fails = false;

  std::map<std::int32_t, FakeApplication> applications;
  bool running_application_class = true;
  bool open_classes = true;
  std::function<void()> on_open_application;

  bool trusted = true;
  bool prompt_grants = false;  // what the user answers when the trust prompt shows
  int trust_prompts = 0;
  std::set<std::int32_t> failing_applications;  // AXUIElementCreateApplication fails for these
  std::map<std::uint64_t, FakeAxNode> ax_nodes;
  std::vector<std::pair<Rect, AxElement>> hit_regions;  // element at a point: first containing
  bool system_wide_fails = false;

  std::vector<InputEvent> events;
  std::uint64_t session_flags = 0;
  std::optional<Point> cursor = Point{0, 0};  // none: CGEventCreate fails

  bool pasteboard_class = true;
  bool data_class = true;
  bool general_pasteboard = true;
  bool set_data_works = true;
  bool readback_works = true;
  // When set, reading or clearing the pasteboard throws this text (a job that dies).
  std::optional<std::string> pasteboard_fault;
  std::map<std::string, CfValue, std::less<>> pasteboard_items;

  bool screen_capture_granted = true;
  bool screen_capture_request_grants = false;
  int screen_capture_requests = 0;

  std::chrono::steady_clock::time_point clock_now{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps;

  // Everything the host changed, one line each: "activate 42 3", "set 7 AXMinimized",
  // "action 7 AXRaise", "unhide 42", "open file:///A.app", "clear", "setData public.png".
  std::vector<std::string> log;

  // ---- helpers ----
  FakeWindow& add_window(FakeWindow w);
  FakeWindow* find_window(WindowNumber number);
  FakeApplication& add_application(std::int32_t pid, std::string name);
  AxElement application_element(std::int32_t pid);  // created on first use
  AxElement add_element(std::int32_t pid, std::map<std::string, CfValue, std::less<>> attributes);
  // A window element of the application with role, title, frame and minimized state; listed in
  // the application's "AXWindows".
  AxElement add_ax_window(std::int32_t pid, std::optional<WindowNumber> number, Rect frame,
                          std::optional<std::string> title, bool minimized = false);
  FakeAxNode& node(AxElement e) { return ax_nodes.at(e.handle); }
  void advance(std::chrono::milliseconds d) { clock_now += d; }
  // Events of one type only, in order.
  std::vector<InputEvent> events_of(EventType type) const;
  bool logged(std::string_view line) const;

  // ---- WindowServer ----
  std::optional<CfArray> copy_window_info(std::uint32_t options, WindowNumber relative_to) override;
  DisplayId main_display_id() override { return main_display; }
  std::optional<std::vector<DisplayId>> active_displays(std::uint32_t max_displays) override;
  Rect display_bounds(DisplayId display) override;
  std::optional<ImageExtent> window_image_extent(Rect area, std::uint32_t list_options,
                                                 WindowNumber window,
                                                 std::uint32_t image_options) override;
  // ---- Accessibility ----
  bool is_process_trusted() override { return trusted; }
  bool is_process_trusted_with_options(const CfDictionary& options) override;
  AxElement create_application(std::int32_t pid) override;
  AxElement create_system_wide() override;
  AxResult<void> set_messaging_timeout(AxElement element, float seconds) override;
  AxResult<CfValue> copy_attribute_value(AxElement element, std::string_view attribute) override;
  AxResult<void> set_attribute_value(AxElement element, std::string_view attribute,
                                     const CfValue& value) override;
  AxResult<bool> is_attribute_settable(AxElement element, std::string_view attribute) override;
  AxResult<void> perform_action(AxElement element, std::string_view action) override;
  AxResult<AxElement> copy_element_at_position(AxElement element, float x, float y) override;
  AxResult<std::int32_t> get_pid(AxElement element) override;
  AxResult<WindowNumber> get_window(AxElement element) override;
  // ---- Workspace ----
  bool has_running_application_class() override { return running_application_class; }
  std::optional<RunningApplication> running_application(std::int32_t pid) override;
  bool unhide(std::int32_t pid) override;
  bool activate(std::int32_t pid, std::uint64_t options) override;
  bool is_active(std::int32_t pid) override;
  bool can_open_applications() override { return open_classes; }
  void open_application(std::string_view bundle_url) override;
  // ---- EventPoster ----
  std::uint64_t flags_state(std::int32_t) override { return session_flags; }
  std::optional<Point> cursor_location() override { return cursor; }
  void post(const InputEvent& event) override;
  // ---- Pasteboard ----
  bool has_pasteboard_class() override { return pasteboard_class; }
  bool has_data_class() override { return data_class; }
  bool has_general_pasteboard() override { return general_pasteboard; }
  std::optional<CfValue> string_for_type(std::string_view type) override;
  void clear_contents() override;
  bool set_data(std::span<const std::uint8_t> bytes, std::string_view type) override;
  std::optional<std::vector<std::uint8_t>> data_for_type(std::string_view type) override;
  // ---- ScreenCaptureAccess ----
  bool preflight() override { return screen_capture_granted; }
  bool request() override;
  // ---- Clock ----
  std::chrono::steady_clock::time_point now() override { return clock_now; }
  void sleep_for(std::chrono::milliseconds d) override;

 private:
  FakeDesktop() = default;
  CfValue entry_of(const FakeWindow& w) const;
  std::uint64_t next_handle_ = 1;
  std::uint64_t system_wide_ = 0;
  std::map<std::int32_t, std::uint64_t> app_handles_;
};

}  // namespace macos
