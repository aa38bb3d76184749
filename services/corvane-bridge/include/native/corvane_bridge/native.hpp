// The native request state of one captured page (or of the application's main process): which
// execution contexts may speak for the page, the binding calls of the hook scripts read into
// typed requests, and the bookkeeping of the requests still waiting for an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/directories.hpp"
#include "corvane_bridge/files.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/menus.hpp"

namespace corvane_bridge::native {

struct Defaults {
  // How often the capture renews the hooks; their leases last 15 s, so two renewals may fail.
  std::chrono::milliseconds renew_interval{std::chrono::seconds(5)};
};

inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxRemembered = 4096;
inline constexpr std::size_t kMaxExternal = 32;
inline constexpr std::size_t kMaxPayload = 300000;
inline constexpr std::uint64_t kMaxExternalId = 9007199254740991ULL;

inline constexpr std::string_view kFileBinding = "__cvNativeFileRequest";
inline constexpr std::string_view kDirectoryBinding = "__cvDirectoryRequest";
inline constexpr std::string_view kMenuBinding = "__cvMenuRequest";
inline constexpr std::string_view kChatGptExternalBinding = "__cvChatGptExternal";
inline constexpr std::string_view kExternalBinding = "__cvExternal";

// The order is the index of the hook global that answers each kind.
enum class Kind : std::uint8_t { File = 0, Directory = 1, Menu = 2 };

// The payload of a picker binding: "id" and "options" required, "targetId" a string, null or
// absent; no other key. Also the three values as an array.
template <typename O>
struct Picker {
  base::Uuid id;
  O options;
  std::optional<std::string> targetId;
  static base::json::ReadResult<Picker> read(const base::json::Value& v);
};

// The payload of an external-link binding.
struct External {
  std::uint64_t id = 0;
  std::string url;
  static base::json::ReadResult<External> read(const base::json::Value& v);
};

struct Request {
  using File = Picker<files::Options>;
  using Directory = Picker<directories::Options>;
  using Menu = menus::Menu;
  std::variant<File, Directory, Menu, External> value;
};

// The rule a link must pass before it may be opened (the controlled browser's web-link check);
// its error text is the request's error.
using LinkCheck = std::function<base::Result<>(std::string_view url)>;

class Native {
 public:
  // The state of a captured page; hooks go into the page only for the "chatgpt" application.
  static Native create(std::string_view application_id, std::string frame_id, std::string target_id,
                       LinkCheck link_check);
  // The state of the application's main process, which speaks from its one context.
  static Native main(std::string target_id, std::uint64_t context, LinkCheck link_check);

  // Forgets the contexts and every request (navigation, reload, close).
  void reset();
  // A "Runtime.bindingCalled" event's params: the native request it carries, none when the
  // call is not one for this state, or an error for a bad request.
  base::Result<std::optional<Request>> binding(const base::json::Value& params);
  // True when the id is new and now pending; false when it was seen since the last reset.
  base::Result<bool> remember(const base::Uuid& id, Kind kind, std::uint64_t context);

  // Hook installation over the page's (or the main process's) DevTools connection.

  // "Runtime.evaluate" in one context, awaited and by value: the value, or null.
  static base::Awaitable<base::Result<base::json::Value>> evaluate(media::DevTools& cdp,
                                                                   std::uint64_t context,
                                                                   std::string expression);
  // Installs what a new execution context of the page should carry.
  base::Awaitable<base::Result<>> observe_context(media::DevTools& cdp,
                                                  const base::json::Value& params);
  // The file hooks of the page's main world.
  base::Awaitable<base::Result<>> install_files(media::DevTools& cdp, std::uint64_t context);
  // The ipc invoke hook of the isolated context, found through the preload's closures.
  base::Awaitable<base::Result<>> install(media::DevTools& cdp, std::uint64_t context,
                                          std::string group);
  // Answers one pending picker or menu request with a JSON result. The request stays pending
  // when the answer could not be evaluated, and ends once the script answered.
  base::Awaitable<base::Result<>> finish(media::DevTools& cdp, base::Uuid id, Kind kind,
                                         base::json::Value result);
  // Keeps the page's hooks alive (every Defaults::renew_interval); a hook whose lease lapsed is
  // installed again.
  base::Awaitable<base::Result<>> renew(media::DevTools& cdp);
  // Answers one external-link request.
  base::Awaitable<base::Result<>> finish_external(media::DevTools& cdp, std::uint64_t id,
                                                  bool opened);
  // Disposes the page's hooks and forgets everything.
  base::Awaitable<void> close(media::DevTools& cdp);

  bool chatgpt = false;
  std::string frame_id;
  std::string target_id;
  std::optional<std::uint64_t> preload_context;
  std::optional<std::uint64_t> page_context;
  bool files_hook = false;
  std::unordered_map<base::Uuid, std::pair<Kind, std::uint64_t>> pending;
  std::unordered_set<base::Uuid> remembered;
  std::set<std::uint64_t> external_pending;

 private:
  base::Result<std::optional<Request>> external(std::string_view payload);
  base::Awaitable<base::Result<>> hook_ipc(media::DevTools& cdp, std::uint64_t context,
                                           const std::string& group);
  template <typename O>
  base::Result<std::optional<Request>> picker(std::string_view payload, Kind kind,
                                              std::uint64_t context);

  LinkCheck link_check_;
};

}  // namespace corvane_bridge::native
