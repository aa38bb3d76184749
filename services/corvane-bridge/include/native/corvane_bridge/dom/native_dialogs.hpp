// The per-page switchboard of the native request relay: each picker or menu request that a hook
// raises (in the page or in the application's main process) becomes the viewer messages of one
// of three sessions (uploads, folder picker, context menu); the viewer's answer goes back to the
// hook that asked. External links become an internal message that the capture opens in the
// controlled browser.
//
// One capture task owns it and calls one operation at a time; nothing here is locked.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/directories.hpp"
#include "corvane_bridge/dom/page_relay.hpp"
#include "corvane_bridge/files.hpp"
#include "corvane_bridge/inspector.hpp"
#include "corvane_bridge/menus.hpp"
#include "corvane_bridge/native.hpp"

namespace corvane_bridge::dom::native_dialogs {

inline constexpr std::string_view kCreateFailed = "选择请求创建失败。";
inline constexpr std::string_view kExpired = "选择请求已失效。";
inline constexpr std::string_view kKindMismatch = "选择请求类型不匹配。";
inline constexpr std::string_view kStaleStream = "选择请求的画面已失效。";
inline constexpr std::string_view kMainExpired = "主进程选择请求已失效。";
inline constexpr std::string_view kMenuFailed = "菜单操作未完成或已失效，请重新打开菜单。";

// The time limits of the three sessions; tests shorten them.
struct Defaults {
  files::Defaults files{};
  directories::Defaults directories{};
  menus::Defaults menus{};
};

// A request of the relay's state as the page carries it.
NativeRequest page_request(native::Request request);

// The pickers and dialog hook the main-process inspector installs, with their bindings.
inspector::Scripts main_scripts();

// A hooked main-process inspector with the native request state of its dialogs: binding calls
// become requests, and answers go back to the picker that asked.
class MainInspector {
 public:
  explicit MainInspector(inspector::Inspector hooked);

  // Extends the hook's lease.
  base::Awaitable<base::Result<>> renew();
  // Hands the viewer's answer (a list of paths, [] when cancelled) to the picker that asked.
  base::Awaitable<base::Result<>> finish(base::Uuid id, native::Kind kind,
                                         base::json::Value answer);
  // The next dialog raised in the main process for the page.
  base::Awaitable<base::Result<native::Request>> next_request();
  // Disposes the hook, closes the connection and forgets every request; harmless twice.
  base::Awaitable<void> close();

  const native::Native& native() const { return native_; }

 private:
  inspector::Inspector inspector_;
  native::Native native_;
};

// The main-process inspector as the page's main-process session.
std::unique_ptr<MainSession> main_session(inspector::Inspector inspector);

class NativeDialogs final : public dom::NativeDialogs {
 public:
  // The relay of the page whose main frame is `frame_id` and whose DevTools target is
  // `target_id`; the native file pickers' uploads live under `uploads`.
  NativeDialogs(std::string_view application_id, std::string frame_id, std::string target_id,
                std::filesystem::path uploads, Defaults defaults = {});

  base::Awaitable<base::Result<>> observe_context(media::DevTools& page,
                                                  const base::json::Value& params) override;
  void reset() override;
  base::Result<std::optional<NativeRequest>> binding(const base::json::Value& params) override;
  base::Awaitable<base::Result<>> finish_external(media::DevTools& page, std::uint64_t id,
                                                  bool opened) override;

  bool owns(const base::json::Value& command) const override;
  base::Awaitable<void> prepare_request(media::DevTools& page, const NativeRequest& request,
                                        bool from_main) override;
  base::Result<std::vector<Message>> request(const NativeRequest& request,
                                             const base::Uuid& stream) override;
  base::Awaitable<base::Result<std::vector<Message>>> control(media::DevTools& page,
                                                              const base::json::Value& command,
                                                              const base::Uuid& stream) override;
  base::Awaitable<std::vector<Message>> maintain(media::DevTools& page, bool page_blocked) override;

  MainSession* main() override { return main_.get(); }
  std::unique_ptr<MainSession> take_main() override { return std::move(main_); }
  void set_main(std::unique_ptr<MainSession> session) override { main_ = std::move(session); }

  base::Awaitable<void> close(media::DevTools& cleanup) override;

  // Answers one native request in the context that raised it; on an error it stays recorded.
  base::Awaitable<base::Result<>> finish(media::DevTools& page, base::Uuid id, native::Kind kind,
                                         base::json::Value result);

  const native::Native& state() const { return native_; }
  const files::FileUploads& uploads() const { return files_; }
  const menus::MenuSession& menus() const { return menus_; }
  const directories::DirectorySession& directories() const { return directories_; }
  // Native request id -> (kind, raised in the main process).
  const std::unordered_map<base::Uuid, std::pair<native::Kind, bool>>& requests() const {
    return requests_;
  }

 private:
  // The sessions' pending requests whose deadline has passed, closed; their hooks answered.
  base::Awaitable<std::vector<Message>> expire(media::DevTools& page);

  native::Native native_;
  std::unique_ptr<MainSession> main_;
  files::FileUploads files_;
  menus::MenuSession menus_;
  directories::DirectorySession directories_;
  std::unordered_map<base::Uuid, std::pair<native::Kind, bool>> requests_;
  // (viewer-side request id, native request id) of the open upload and folder picker.
  std::optional<std::pair<base::Uuid, base::Uuid>> file_source_;
  std::optional<std::pair<base::Uuid, base::Uuid>> directory_source_;
};

}  // namespace corvane_bridge::dom::native_dialogs
