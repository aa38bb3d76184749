// The main-process inspector: a second DevTools connection, to the Node inspector of an
// Electron application's main process, through which the application's own open dialogs for the
// captured page become requests for the viewer. Over it a file picker, a folder picker and a
// hook on the main process's open-dialog function are installed; the pickers report each dialog
// through a binding, which the native relay reads with its state for the main process and
// answers through this connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/platform.hpp"

namespace corvane_bridge::inspector {

inline constexpr std::size_t kTargetListLimit = 1'048'576;
inline constexpr std::size_t kTargetLimit = 16;
inline constexpr std::string_view kTargetPlaceholder = "\"__CV_TARGET__\"";
inline constexpr std::string_view kClosed = "main inspector closed";

struct Limits {
  // The target list request as a whole.
  std::chrono::steady_clock::duration http_timeout = std::chrono::seconds(3);
};
inline constexpr Limits kLimits{};

// One entry of the inspector's "/json/list".
// Inspector targets are read without title or url.
using Target = applications::Target;

// The WebSocket address of the main inspector that 127.0.0.1:port lists: the first "node"
// target, owned by that port.
base::Awaitable<base::Result<std::string>> main_target(std::uint16_t port);

// The three scripts evaluated in the main process, in this order, and the bindings added before
// them; the dialog hook's text holds kTargetPlaceholder where the page's target id goes. The
// native relay supplies its own.
struct Scripts {
  std::string native_files;
  std::string directories;
  std::string dialog_hook;
  std::vector<std::string> bindings;
};

class Inspector {
 public:
  // Attaches to the main process of the verified instance `process` of `spec`, for the page
  // whose DevTools target id is `target_id`. Nothing is left behind on failure.
  static base::Awaitable<base::Result<Inspector>> connect(std::string target_id,
                                                          applications::Spec spec,
                                                          platform::Process process,
                                                          Scripts scripts);

  // The same in two steps: everything up to the dialog hook (connected, checked, the pickers
  // installed), then the hook itself, whose lease starts with it. A prepared inspector that is
  // not hooked is abandoned: its pickers are disposed and its connection closed.
  class Prepared {
   public:
    Prepared(Prepared&&) noexcept = default;
    Prepared& operator=(Prepared&&) noexcept = default;

   private:
    friend class Inspector;
    Prepared(cdp::Cdp connection, std::string target_id, std::uint64_t context, std::string hook)
        : cdp_(std::move(connection)),
          target_id_(std::move(target_id)),
          context_(context),
          hook_(std::move(hook)) {}
    cdp::Cdp cdp_;
    std::string target_id_;
    std::uint64_t context_ = 0;
    std::string hook_;
  };
  static base::Awaitable<base::Result<Prepared>> prepare(std::string target_id,
                                                         applications::Spec spec,
                                                         platform::Process process,
                                                         Scripts scripts);
  static base::Awaitable<base::Result<Inspector>> hook(Prepared prepared);
  static base::Awaitable<void> abandon(Prepared prepared);

  Inspector(Inspector&&) noexcept = default;
  Inspector& operator=(Inspector&&) noexcept = default;

  // Extends the hook's lease; "native dialog hook expired" once the main process dropped it.
  base::Awaitable<base::Result<>> renew();
  // The params of the next binding call in the main process; "main context changed" once its
  // contexts were cleared.
  base::Awaitable<base::Result<base::json::Value>> next_binding();
  // Disposes the hook and closes the connection; never fails, harmless twice.
  base::Awaitable<void> close();

  // The open connection, through which the pickers are answered; null once closed.
  media::DevTools* connection() { return cdp_ ? &*cdp_ : nullptr; }
  // The page's target id and the main execution context the pickers live in.
  const std::string& target_id() const { return target_id_; }
  std::uint64_t context() const { return context_; }

 private:
  Inspector(cdp::Cdp connection, std::string target_id, std::uint64_t context)
      : cdp_(std::move(connection)), target_id_(std::move(target_id)), context_(context) {}

  std::optional<cdp::Cdp> cdp_;
  std::string target_id_;
  std::uint64_t context_ = 0;
};

}  // namespace corvane_bridge::inspector
