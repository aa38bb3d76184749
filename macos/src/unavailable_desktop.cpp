#include "macos/unavailable_desktop.hpp"

namespace macos {

namespace {

class Unavailable final : public WindowServer,
                          public Accessibility,
                          public Workspace,
                          public EventPoster,
                          public Pasteboard,
                          public ScreenCaptureAccess {
 public:
  std::optional<CfArray> copy_window_info(std::uint32_t, WindowNumber) override {
    return std::nullopt;
  }
  DisplayId main_display_id() override { return 0; }
  std::optional<std::vector<DisplayId>> active_displays(std::uint32_t) override {
    return std::nullopt;
  }
  Rect display_bounds(DisplayId) override { return {}; }
  std::optional<ImageExtent> window_image_extent(Rect, std::uint32_t, WindowNumber,
                                                 std::uint32_t) override {
    return std::nullopt;
  }

  bool is_process_trusted() override { return false; }
  bool is_process_trusted_with_options(const CfDictionary&) override { return false; }
  AxElement create_application(std::int32_t) override { return {}; }
  AxElement create_system_wide() override { return {}; }
  AxResult<void> set_messaging_timeout(AxElement, float) override { return fail(); }
  AxResult<CfValue> copy_attribute_value(AxElement, std::string_view) override { return fail(); }
  AxResult<void> set_attribute_value(AxElement, std::string_view, const CfValue&) override {
    return fail();
  }
  AxResult<bool> is_attribute_settable(AxElement, std::string_view) override { return fail(); }
  AxResult<void> perform_action(AxElement, std::string_view) override { return fail(); }
  AxResult<AxElement> copy_element_at_position(AxElement, float, float) override { return fail(); }
  AxResult<std::int32_t> get_pid(AxElement) override { return fail(); }
  AxResult<WindowNumber> get_window(AxElement) override { return fail(); }

  bool has_running_application_class() override { return false; }
  std::optional<RunningApplication> running_application(std::int32_t) override {
    return std::nullopt;
  }
  bool unhide(std::int32_t) override { return false; }
  bool activate(std::int32_t, std::uint64_t) override { return false; }
  bool is_active(std::int32_t) override { return false; }
  bool can_open_applications() override { return false; }
  void open_application(std::string_view) override {}

  std::uint64_t flags_state(std::int32_t) override { return 0; }
  std::optional<Point> cursor_location() override { return std::nullopt; }
  void post(const InputEvent&) override {}

  bool has_pasteboard_class() override { return false; }
  bool has_data_class() override { return false; }
  bool has_general_pasteboard() override { return false; }
  std::optional<CfValue> string_for_type(std::string_view) override { return std::nullopt; }
  void clear_contents() override {}
  bool set_data(std::span<const std::uint8_t>, std::string_view) override { return false; }
  std::optional<std::vector<std::uint8_t>> data_for_type(std::string_view) override {
    return std::nullopt;
  }

  bool preflight() override { return false; }
  bool request() override { return false; }

 private:
  static std::unexpected<AxError> fail() { return std::unexpected(AxError::api_disabled); }
};

}  // namespace

Services unavailable_desktop() {
  auto u = std::make_shared<Unavailable>();
  return Services{u, u, u, u, u, u, system_clock()};
}

}  // namespace macos
