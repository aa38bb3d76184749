#include "macos/fake_desktop.hpp"

#include <algorithm>
#include <stdexcept>

namespace macos {

std::shared_ptr<FakeDesktop> FakeDesktop::create() {
  return std::shared_ptr<FakeDesktop>(new FakeDesktop());
}

Services FakeDesktop::services() {
  auto self = shared_from_this();
  return Services{std::static_pointer_cast<WindowServer>(self),
                  std::static_pointer_cast<Accessibility>(self),
                  std::static_pointer_cast<Workspace>(self),
                  std::static_pointer_cast<EventPoster>(self),
                  std::static_pointer_cast<Pasteboard>(self),
                  std::static_pointer_cast<ScreenCaptureAccess>(self),
                  std::static_pointer_cast<Clock>(self)};
}

FakeWindow& FakeDesktop::add_window(FakeWindow w) {
  windows.push_back(std::move(w));
  return windows.back();
}

FakeWindow* FakeDesktop::find_window(WindowNumber number) {
  for (auto& w : windows)
    if (w.number == number) return &w;
  return nullptr;
}

FakeApplication& FakeDesktop::add_application(std::int32_t pid, std::string name) {
  FakeApplication app;
  app.pid = pid;
  app.name = name;
  app.bundle_url = "file:///Applications/" + name + ".app/";
  return applications[pid] = app;
}

AxElement FakeDesktop::application_element(std::int32_t pid) {
  auto it = app_handles_.find(pid);
  if (it != app_handles_.end()) return AxElement{it->second};
  AxElement e = add_element(
      pid, {{"AXRole", CfValue::string("AXApplication")}, {"AXWindows", CfValue::array({})}});
  app_handles_[pid] = e.handle;
  return e;
}

AxElement FakeDesktop::add_element(std::int32_t pid,
                                   std::map<std::string, CfValue, std::less<>> attributes) {
  AxElement e{next_handle_++};
  FakeAxNode n;
  n.pid = pid;
  n.attributes = std::move(attributes);
  ax_nodes[e.handle] = std::move(n);
  return e;
}

AxElement FakeDesktop::add_ax_window(std::int32_t pid, std::optional<WindowNumber> number,
                                     Rect frame, std::optional<std::string> title, bool minimized) {
  AxElement app = application_element(pid);
  std::map<std::string, CfValue, std::less<>> attrs{{"AXRole", CfValue::string("AXWindow")},
                                                    {"AXPosition", CfValue::ax_point(frame.origin)},
                                                    {"AXSize", CfValue::ax_size(frame.size)},
                                                    {"AXMinimized", CfValue::boolean(minimized)},
                                                    {"AXParent", CfValue::element(app)}};
  if (title) attrs["AXTitle"] = CfValue::string(*title);
  AxElement e = add_element(pid, std::move(attrs));
  node(e).window = number;
  node(e).settable = {"AXPosition", "AXSize"};
  CfArray list = *node(app).attributes["AXWindows"].as_array();
  list.push_back(CfValue::element(e));
  node(app).attributes["AXWindows"] = CfValue::array(std::move(list));
  return e;
}

std::vector<InputEvent> FakeDesktop::events_of(EventType type) const {
  std::vector<InputEvent> out;
  for (const auto& e : events)
    if (e.type == type) out.push_back(e);
  return out;
}

bool FakeDesktop::logged(std::string_view line) const {
  return std::find(log.begin(), log.end(), line) != log.end();
}

CfValue FakeDesktop::entry_of(const FakeWindow& w) const {
  if (w.raw) return *w.raw;
  CfDictionary d{{std::string(window_key::kLayer), CfValue::integer(w.layer)},
                 {std::string(window_key::kNumber), CfValue::integer(w.number)},
                 {std::string(window_key::kBounds), rect_dictionary(w.bounds)},
                 {std::string(window_key::kIsOnscreen), CfValue::boolean(w.onscreen)}};
  if (w.alpha) d[std::string(window_key::kAlpha)] = CfValue::real(*w.alpha);
  if (w.pid) d[std::string(window_key::kOwnerPid)] = CfValue::integer(*w.pid);
  if (w.owner_name) d[std::string(window_key::kOwnerName)] = CfValue::string(*w.owner_name);
  if (w.title) d[std::string(window_key::kName)] = CfValue::string(*w.title);
  return CfValue::dictionary(std::move(d));
}

std::optional<CfArray> FakeDesktop::copy_window_info(std::uint32_t options,
                                                     WindowNumber relative_to) {
  if (on_window_list) on_window_list(options);
  log.push_back("windowList " + std::to_string(options) + " " + std::to_string(relative_to));
  if (window_list_fails) return std::nullopt;
  CfArray out;
  for (const auto& w : windows) {
    if ((options & kWindowListOptionIncludingWindow) && w.number != relative_to) continue;
    if ((options & kWindowListOptionOnScreenOnly) && !w.onscreen) continue;
    out.push_back(entry_of(w));
  }
  return out;
}

std::optional<std::vector<DisplayId>> FakeDesktop::active_displays(std::uint32_t max_displays) {
  log.push_back("displayList");
  if (display_list_fails) return std::nullopt;
  std::vector<DisplayId> ids;
  for (const auto& d : displays)
    if (ids.size() < max_displays) ids.push_back(d.id);
  return ids;
}

Rect FakeDesktop::display_bounds(DisplayId display) {
  for (const auto& d : displays)
    if (d.id == display) return d.bounds;
  return {};
}

std::optional<ImageExtent> FakeDesktop::window_image_extent(Rect, std::uint32_t,
                                                            WindowNumber window,
                                                            std::uint32_t image_options) {
  log.push_back("windowImage " + std::to_string(window) + " " + std::to_string(image_options));
  if (FakeWindow* w = find_window(window)) return w->image;
  return std::nullopt;
}

bool FakeDesktop::is_process_trusted_with_options(const CfDictionary& options) {
  auto it = options.find(kTrustedCheckOptionPrompt);
  if (!trusted && it != options.end() && it->second.as_boolean() && *it->second.as_boolean()) {
    ++trust_prompts;
    trusted = prompt_grants;
  }
  return trusted;
}

AxElement FakeDesktop::create_application(std::int32_t pid) {
  if (failing_applications.contains(pid)) return {};
  return application_element(pid);
}

AxElement FakeDesktop::create_system_wide() {
  if (system_wide_fails) return {};
  if (!system_wide_)
    system_wide_ = add_element(0, {{"AXRole", CfValue::string("AXSystemWide")}}).handle;
  return AxElement{system_wide_};
}

AxResult<void> FakeDesktop::set_messaging_timeout(AxElement element, float seconds) {
  auto it = ax_nodes.find(element.handle);
  if (it == ax_nodes.end()) return std::unexpected(AxError::invalid_element);
  it->second.timeout = seconds;
  return {};
}

AxResult<CfValue> FakeDesktop::copy_attribute_value(AxElement element, std::string_view attribute) {
  auto it = ax_nodes.find(element.handle);
  if (it == ax_nodes.end()) return std::unexpected(AxError::invalid_element);
  auto a = it->second.attributes.find(attribute);
  if (a == it->second.attributes.end()) return std::unexpected(AxError::attribute_unsupported);
  return a->second;
}

AxResult<void> FakeDesktop::set_attribute_value(AxElement element, std::string_view attribute,
                                                const CfValue& value) {
  auto it = ax_nodes.find(element.handle);
  if (it == ax_nodes.end()) return std::unexpected(AxError::invalid_element);
  log.push_back("set " + std::to_string(element.handle) + " " + std::string(attribute));
  it->second.attributes[std::string(attribute)] = value;
  // Moving or resizing a window element moves the window in the window list too.
  if (it->second.window) {
    if (FakeWindow* w = find_window(*it->second.window)) {
      if (attribute == "AXPosition" && value.as_ax_point()) w->bounds.origin = *value.as_ax_point();
      if (attribute == "AXSize" && value.as_ax_size()) w->bounds.size = *value.as_ax_size();
    }
  }
  return {};
}

AxResult<bool> FakeDesktop::is_attribute_settable(AxElement element, std::string_view attribute) {
  auto it = ax_nodes.find(element.handle);
  if (it == ax_nodes.end()) return std::unexpected(AxError::invalid_element);
  return it->second.settable.contains(attribute);
}

AxResult<void> FakeDesktop::perform_action(AxElement element, std::string_view action) {
  if (!ax_nodes.contains(element.handle)) return std::unexpected(AxError::invalid_element);
  log.push_back("action " + std::to_string(element.handle) + " " + std::string(action));
  return {};
}

AxResult<AxElement> FakeDesktop::copy_element_at_position(AxElement element, float x, float y) {
  if (!ax_nodes.contains(element.handle)) return std::unexpected(AxError::invalid_element);
  for (const auto& [r, e] : hit_regions) {
    if (x >= r.origin.x && y >= r.origin.y && x < r.origin.x + r.size.width &&
        y < r.origin.y + r.size.height)
      return e;
  }
  return std::unexpected(AxError::no_value);
}

AxResult<std::int32_t> FakeDesktop::get_pid(AxElement element) {
  auto it = ax_nodes.find(element.handle);
  if (it == ax_nodes.end()) return std::unexpected(AxError::invalid_element);
  return it->second.pid;
}

AxResult<WindowNumber> FakeDesktop::get_window(AxElement element) {
  auto it = ax_nodes.find(element.handle);
  if (it == ax_nodes.end()) return std::unexpected(AxError::invalid_element);
  if (!it->second.window) return std::unexpected(AxError::failure);
  return *it->second.window;
}

std::optional<RunningApplication> FakeDesktop::running_application(std::int32_t pid) {
  auto it = applications.find(pid);
  if (it == applications.end()) return std::nullopt;
  return RunningApplication{pid, it->second.activation_policy, it->second.name,
                            it->second.bundle_url};
}

bool FakeDesktop::unhide(std::int32_t pid) {
  log.push_back("unhide " + std::to_string(pid));
  return applications.contains(pid);
}

bool FakeDesktop::activate(std::int32_t pid, std::uint64_t options) {
  log.push_back("activate " + std::to_string(pid) + " " + std::to_string(options));
  auto it = applications.find(pid);
  if (it == applications.end() || !it->second.activation_works) return false;
  for (auto& [p, app] : applications) app.active = p == pid;
  return true;
}

bool FakeDesktop::is_active(std::int32_t pid) {
  auto it = applications.find(pid);
  return it != applications.end() && it->second.active;
}

void FakeDesktop::open_application(std::string_view bundle_url) {
  log.push_back("open " + std::string(bundle_url));
  if (on_open_application) on_open_application();
}

void FakeDesktop::post(const InputEvent& event) {
  events.push_back(event);
  switch (event.type) {
    case EventType::left_mouse_down:
    case EventType::left_mouse_up:
    case EventType::right_mouse_down:
    case EventType::right_mouse_up:
    case EventType::mouse_moved:
    case EventType::left_mouse_dragged:
    case EventType::right_mouse_dragged:
      if (cursor) cursor = event.location;
      break;
    default:
      break;
  }
}

std::optional<CfValue> FakeDesktop::string_for_type(std::string_view type) {
  if (pasteboard_fault) throw std::runtime_error(*pasteboard_fault);
  auto it = pasteboard_items.find(type);
  if (it == pasteboard_items.end()) return std::nullopt;
  return it->second;
}

void FakeDesktop::clear_contents() {
  if (pasteboard_fault) throw std::runtime_error(*pasteboard_fault);
  log.push_back("clear");
  pasteboard_items.clear();
}

bool FakeDesktop::set_data(std::span<const std::uint8_t> bytes, std::string_view type) {
  log.push_back("setData " + std::string(type));
  if (!set_data_works) return false;
  pasteboard_items[std::string(type)] = CfValue::data({bytes.begin(), bytes.end()});
  return true;
}

std::optional<std::vector<std::uint8_t>> FakeDesktop::data_for_type(std::string_view type) {
  if (!readback_works) return std::nullopt;
  auto it = pasteboard_items.find(type);
  if (it == pasteboard_items.end() || !it->second.as_data()) return std::nullopt;
  return *it->second.as_data();
}

bool FakeDesktop::request() {
  ++screen_capture_requests;
  if (screen_capture_request_grants) screen_capture_granted = true;
  return screen_capture_granted;
}

void FakeDesktop::sleep_for(std::chrono::milliseconds d) {
  sleeps.push_back(d);
  clock_now += d;
}

}  // namespace macos
