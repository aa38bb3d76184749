// The Accessibility interface (AXUIElement) as the host uses it: trust checks, application and
// system-wide elements, attributes, actions, messaging time-outs, the element at a point, and
// the element-to-window-number call.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "macos/cf_value.hpp"
#include "macos/window_server.hpp"

namespace macos {

enum class AxError {
  failure,
  illegal_argument,
  invalid_element,
  cannot_complete,  // includes a messaging time-out
  attribute_unsupported,
  action_unsupported,
  not_implemented,
  api_disabled,
  no_value,
};

template <typename T>
using AxResult = std::expected<T, AxError>;

inline constexpr std::string_view kTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool is_process_trusted() = 0;
  // AXIsProcessTrustedWithOptions; "AXTrustedCheckOptionPrompt" true asks the system to prompt.
  virtual bool is_process_trusted_with_options(const CfDictionary& options) = 0;
  // Null on failure.
  virtual AxElement create_application(std::int32_t pid) = 0;
  virtual AxElement create_system_wide() = 0;
  virtual AxResult<void> set_messaging_timeout(AxElement element, float seconds) = 0;
  virtual AxResult<CfValue> copy_attribute_value(AxElement element, std::string_view attribute) = 0;
  virtual AxResult<void> set_attribute_value(AxElement element, std::string_view attribute,
                                             const CfValue& value) = 0;
  virtual AxResult<bool> is_attribute_settable(AxElement element, std::string_view attribute) = 0;
  virtual AxResult<void> perform_action(AxElement element, std::string_view action) = 0;
  virtual AxResult<AxElement> copy_element_at_position(AxElement element, float x, float y) = 0;
  virtual AxResult<std::int32_t> get_pid(AxElement element) = 0;
  // _AXUIElementGetWindow.
  virtual AxResult<WindowNumber> get_window(AxElement element) = 0;
};

}  // namespace macos
