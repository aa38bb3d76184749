// What the page capture needs of the native request relay: the application's native file,
// folder and menu pickers (page hooks and the main-process session) and the upload store of the
// page's own file inputs. The relay itself lives in its own modules; the page sees it only
// through these interfaces, so tests can put doubles in its place.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::media {
class DevTools;
}

namespace corvane_bridge::dom {

// A finished viewer message, written once, sorted by key, where it leaves for the viewer.
using Message = base::json::Value;

enum class NativeKind { File, Directory, Menu, External };

// One native request read from a hook's binding call. `body` and `detail` are the relay's own
// reading of it (ids, options, url ...); the page looks only at the kind.
struct NativeRequest {
  NativeKind kind = NativeKind::File;
  base::json::Value body;
  std::any detail;
};

// The upload store of one page (or of one relay). Dropping it cancels what it holds.
class FileUploads {
 public:
  struct Options {
    std::string accept;
    bool multiple = false;
  };
  struct Outcome {
    std::vector<Message> messages;
    // The stored files, once the upload is complete.
    std::optional<std::vector<std::string>> paths;
  };

  virtual ~FileUploads() = default;
  // The viewer messages of a new upload, one of them the "file-upload" "open" with the new id.
  virtual base::Result<std::vector<Message>> request(const base::Uuid& stream,
                                                     const Options& options) = 0;
  // One "file-upload" command of the viewer.
  virtual base::Result<Outcome> control(const base::json::Value& command) = 0;
  virtual std::vector<Message> finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                               std::uint64_t sequence, bool delivered) = 0;
  // The messages of the cancellation; empty when nothing was pending.
  virtual std::vector<Message> cancel() = 0;
  // As cancel, but only when the pending upload's deadline is at or before `now`.
  virtual std::vector<Message> expire(std::chrono::steady_clock::time_point /*now*/) { return {}; }
};

// Builds the upload store rooted at a folder (<folder>/"uploads").
using FileUploadsFactory = std::function<std::unique_ptr<FileUploads>(std::filesystem::path)>;

// The relay's session with the application's main process (its own inspector connection).
class MainSession {
 public:
  virtual ~MainSession() = default;
  // The next native request raised in the main process, or the reason that side stopped
  // ("main context changed", "main inspector closed", a connection failure). Events that are
  // no native request are dropped inside.
  virtual base::Awaitable<base::Result<NativeRequest>> next() = 0;
  // Teardown: disposes the main process's dialog hook, closes the inspector connection and
  // empties the session's tables.
  virtual base::Awaitable<void> dispose() = 0;
  // Extends the main process's hook lease; an error once the hook or the connection is gone.
  virtual base::Awaitable<base::Result<>> renew() = 0;
  // Answers one request raised in the main process (kinds File and Directory).
  virtual base::Awaitable<base::Result<>> finish(base::Uuid id, NativeKind kind,
                                                 base::json::Value answer) = 0;
};

// The native picker relay of one page.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;

  // Page-side relay state.
  virtual base::Awaitable<base::Result<>> observe_context(media::DevTools& page,
                                                          const base::json::Value& params) = 0;
  virtual void reset() = 0;
  // None when the call is no native request this relay accepts.
  virtual base::Result<std::optional<NativeRequest>> binding(const base::json::Value& params) = 0;
  // Answers the page's link hook for an external-link request.
  virtual base::Awaitable<base::Result<>> finish_external(media::DevTools& page, std::uint64_t id,
                                                          bool opened) = 0;

  // Whether a viewer command's "type" and "id" belong to a pending request of this relay.
  virtual bool owns(const base::json::Value& command) const = 0;
  // Answers the older unanswered requests of the same kind with their empty answer, then records
  // this one (raised in the main process or in the page).
  virtual base::Awaitable<void> prepare_request(media::DevTools& page, const NativeRequest& request,
                                                bool from_main) = 0;
  // The viewer messages that open the request.
  virtual base::Result<std::vector<Message>> request(const NativeRequest& request,
                                                     const base::Uuid& stream) = 0;
  // A viewer command for one of the relay's requests ("native-menu", "directory-picker",
  // "file-upload"), its stream already checked: delivers what the viewer chose to the hook
  // that asked and gives the messages for the viewer.
  virtual base::Awaitable<base::Result<std::vector<Message>>> control(
      media::DevTools& page, const base::json::Value& command, const base::Uuid& stream) = 0;

  // The periodic round: renews the page and main-process hooks and cancels the pickers whose
  // deadline has passed; the messages of those cancellations. While a JavaScript dialog blocks
  // the page only the main-process hook is renewed.
  virtual base::Awaitable<std::vector<Message>> maintain(media::DevTools& /*page*/,
                                                         bool /*page_blocked*/) {
    co_return std::vector<Message>{};
  }

  // The main-process session, when one is attached.
  virtual MainSession* main() = 0;
  virtual std::unique_ptr<MainSession> take_main() = 0;
  // Gives the relay its main-process session (a previous one is dropped).
  virtual void set_main(std::unique_ptr<MainSession> session) = 0;

  // Teardown on the cleanup connection: disposes the page hooks and the main-process hook,
  // cancels the pickers and forgets every pending request.
  virtual base::Awaitable<void> close(media::DevTools& cleanup) = 0;
};

}  // namespace corvane_bridge::dom
