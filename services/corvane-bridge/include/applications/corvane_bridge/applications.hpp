// The supported desktop applications (the catalogue), the verification state of one of them on
// this computer, and the DevTools target records tied to its verified instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/applications/catalogue_row.hpp"
#include "corvane_bridge/platform.hpp"

namespace corvane_bridge::applications {

// The built-in catalogue.
std::vector<Spec> supported();

// One entry of a DevTools target list (an application's, a browser's or a Node inspector's).
// "id", "type" and "webSocketDebuggerUrl" (absent: none) are always read; "title" and "url" only
// where a reader asks for them (left empty otherwise).
struct Target {
  std::string id;
  std::string type;
  std::string title;
  std::string url;
  std::optional<std::string> web_socket_debugger_url;
};
// The keys a list must carry besides id and type; the others are ignored. The same keys, in the
// order id, type, title, url, webSocketDebuggerUrl, make the array form of an entry.
struct TargetKeys {
  bool title = true;
  bool url = false;
};
base::json::ReadResult<Target> read_target(const base::json::Value& value, TargetKeys keys = {});
// A whole target list (a JSON array of targets).
base::Result<std::vector<Target>> parse_targets(std::string_view text, TargetKeys keys = {});

// A failed GET of a DevTools document, and whether the listener may still be coming up (no
// answer, or a body that broke off) rather than answering wrongly.
struct FetchFailure {
  std::string text;
  bool transient = false;
};
// GET of `path` from 127.0.0.1:port over plain HTTP (no proxy, redirects not followed), within
// `timeout`; a status other than 2xx fails with "HTTP status N", a body past `limit` bytes with
// `too_large` (exactly `limit` bytes are taken).
base::Awaitable<std::expected<std::string, FetchFailure>> fetch_devtools(
    std::uint16_t port, std::string_view path, std::size_t limit, std::string_view too_large,
    std::chrono::steady_clock::duration timeout);

// A page URL must be ws://127.0.0.1:{port}/devtools/page/{id} and nothing else.
base::Result<> validate_target(std::string_view url, std::uint16_t port, std::string_view id);

struct Window {
  std::string id;
  std::string title;
  std::string url;
  platform::Process process;
};

struct WindowSnapshot {
  std::vector<Window> windows;
  std::vector<std::string> pages;
  std::map<std::string, std::string> owners;
};

struct Limits {
  std::chrono::steady_clock::duration launch_wait = std::chrono::seconds(30);
  std::chrono::steady_clock::duration launch_poll = std::chrono::milliseconds(250);
};

// The verification state of one catalogue row.
struct Application {
  Spec spec;
  std::string message;
  std::optional<platform::Process> process;
  bool installed = false;
  // The launch's waits (ensure_open).
  Limits limits;

  explicit Application(Spec row) : spec(std::move(row)) {}

  // One look at the verified instance's visible top-level pages, one window each. `waiting`
  // tolerates pages whose window cannot be told yet (the look then simply finds none).
  base::Awaitable<base::Result<WindowSnapshot>> snapshot_verified(bool waiting) const;
  // refresh, then one strict look.
  base::Awaitable<base::Result<WindowSnapshot>> snapshot();
  // Looks until one finds a window, riding out an instance that is still starting; fails when
  // the instance is gone or `total` has passed.
  base::Awaitable<base::Result<std::vector<Window>>> wait_windows(
      std::chrono::steady_clock::duration total, std::chrono::steady_clock::duration pause) const;

  // Brings message, process and installed up to date; a failed inspection becomes the message.
  base::Awaitable<void> refresh();
  // Succeeds when an attachable instance exists afterwards, launching one when none runs.
  base::Awaitable<base::Result<>> ensure_open();
  // Closes one window of the verified instance, refusing when the instance is no longer the
  // window's process.
  base::Awaitable<base::Result<>> close_window(Window window);

 private:
  // Takes one inspection's outcome into message, process and installed.
  void take(const base::Result<platform::Observation>& observed);
};

}  // namespace corvane_bridge::applications
