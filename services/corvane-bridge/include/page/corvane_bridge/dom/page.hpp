// The DOM capture of one page target: the recorder injected into the page reports through the
// emit binding, the page's own DevTools events (file choosers, JavaScript dialogs, style sheets,
// execution contexts) come over the same connection, and both turn into viewer messages in one
// order. Viewer input and commands are replayed into the page between those messages; teardown
// leaves the page as it was found.
//
// A Page lives in one capture task and is never shared: every operation takes it exclusively and
// operations interleave only at their awaits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/dom/page_relay.hpp"
#include "corvane_bridge/dom/records.hpp"
#include "corvane_bridge/dom/styles.hpp"

namespace corvane_bridge::dom {

// Texts of the page capture.
inline constexpr std::string_view kInactive = "page capture inactive";
inline constexpr std::string_view kNavigated = "page navigated; capture must be attached again";
inline constexpr std::string_view kQueueFull =
    "page event queue full; capture must be attached again";
inline constexpr std::string_view kMainExternal = "main external source is not verified";
inline constexpr std::string_view kInvalidDialog = "invalid dialog";
inline constexpr std::string_view kNoChooserTarget = "该文件入口未提供可用目标。";
inline constexpr std::string_view kChooserFailed = "文件请求创建失败。";
inline constexpr std::string_view kFolderInput =
    "此入口要求本地文件夹，请使用应用的远端目录选择入口。";
inline constexpr std::string_view kMainLost = "原生选择连接已断开，DOM 画面仍可使用。";
inline constexpr std::string_view kCleanupFailed = "应用采集清理未完成：页面调试连接不可用。";

// Bounds of the queue of items waiting for Page::process.
inline constexpr std::size_t kIncomingItems = 1'024;
inline constexpr std::size_t kIncomingBytes = 33'554'432;

namespace dialogs {

// The page's relay of file choosers and JavaScript dialogs.
struct Dialogs {
  // The file input whose chooser waits for files: the upload id and its backend node id.
  std::optional<std::pair<base::Uuid, std::uint64_t>> input;
  std::unique_ptr<FileUploads> files;
  // The JavaScript dialog open now.
  std::optional<base::Uuid> dialog;
};

}  // namespace dialogs

// One item waiting for Page::process.
struct Incoming {
  // A finished viewer message.
  struct Message {
    dom::Message value;
  };
  // A DevTools event of the page and the input sequence acknowledged when it was taken.
  struct Event {
    cdp::Event event;
    std::uint64_t sequence = 0;
  };
  // From the main-process side: a native request, or why that side stopped.
  struct Main {
    base::Result<NativeRequest> item;
  };

  std::variant<Message, Event, Main> value;

  // What the item counts against the queue's byte bound (compact JSON lengths; 0 for Main).
  std::size_t measured_size() const;
};

// Every time limit of the page capture; tests shorten them.
struct PageTimes {
  cdp::Times cdp{};
  // The whole recorder stop of teardown: connect and evaluate.
  std::chrono::steady_clock::duration stop = std::chrono::seconds(3);
};

struct PageOptions {
  PageTimes times{};
  // Builds the upload store of the page's file inputs (Page::configure_files).
  FileUploadsFactory files;
};

class Page {
 public:
  using Options = PageOptions;

  // Opens and prepares the connection to a page target (Runtime, Page, DOM and CSS domains,
  // the emit binding) and draws a new stream id. Events buffered meanwhile go to the style
  // tracker or, when it does not take them, to `incoming`.
  static base::Awaitable<base::Result<Page>> connect(std::string endpoint, Options options = {});

  // Brings the page forward, emulates focus, intercepts file choosers, takes the first style
  // snapshot and injects the recorder; `active` once that succeeded. `ready`, when given, is
  // awaited right before the injection and its failure ends the capture there: a check that
  // runs beside the page's preparation still decides whether the recorder goes in.
  base::Awaitable<base::Result<>> capture(
      std::string_view recorder,
      std::optional<base::Awaitable<base::Result<>>> ready = std::nullopt);

  // The next item for the run loop: outbox first, then what waits in `incoming`, then the next
  // event of the page or of the main-process side (neither preferred). Cancel-safe: whatever
  // was read is kept for the next call.
  base::Awaitable<base::Result<Incoming>> receive();
  // One item turned into at most one viewer message; an error ends the attachment.
  base::Awaitable<base::Result<std::optional<Message>>> process(Incoming item);
  // Reads the page's focus back for input sequence `n`, queued behind the events the connection
  // took meanwhile.
  base::Awaitable<base::Result<>> acknowledge_focus(std::uint64_t n);
  // {"type": "reset", "stream"}.
  Message reset() const;
  // A fresh file-input and dialog relay with its upload store under <folder>/"uploads".
  void configure_files(std::filesystem::path folder);
  // Offers the waiting execution contexts to the relay, then installs it. On failure the
  // context events are removed all the same and `native` is left as it was.
  base::Awaitable<base::Result<>> configure_native(std::unique_ptr<NativeDialogs> relay);

  // Replays one viewer input command.
  base::Awaitable<base::Result<>> perform(Input input);
  // Move, press and release of `button` ("left" or "right") at (rx, ry) of a recorder node.
  base::Awaitable<base::Result<>> pointer(std::string button, std::uint64_t node, double rx,
                                          double ry);
  // One viewer command that is not plain input ("respond-dialog", "file-upload",
  // "directory-picker", "native-menu", "canvas-video"); its messages go to `outbox`.
  base::Awaitable<base::Result<>> control(base::json::Value command);
  // Sends the held release when no dialog is open; keeps it while one is.
  base::Awaitable<base::Result<>> release_deferred();

  // Stops this capture's recorder, removes the relay's hooks, answers what still waits and
  // closes both connections. Never fails.
  static base::Awaitable<void> close(Page page);

  // The injection expression: stream, style snapshot, STUN value and the recorder script.
  std::string injection(std::string_view snapshot_json, std::string_view recorder) const;

  Page(Page&&) noexcept;
  Page& operator=(Page&&) noexcept;
  ~Page();

  cdp::Cdp cdp;
  std::string endpoint;
  std::deque<Message> outbox;
  styles::Styles styles;
  std::optional<dialogs::Dialogs> dialogs;
  std::unique_ptr<NativeDialogs> native;
  std::deque<Incoming> incoming;
  std::optional<std::string> stun;
  // One input step held back because a JavaScript dialog blocked the page: method, params.
  std::optional<std::pair<std::string, base::json::Value>> deferred;
  base::Uuid stream;
  std::uint64_t sequence = 0;
  bool active = false;

  Options options;

 private:
  Page(cdp::Cdp connection, std::string endpoint, Options options);

  // Steps of process for one DevTools event.
  base::Awaitable<base::Result<std::optional<Message>>> process_event(cdp::Event event,
                                                                      std::uint64_t sequence);
  base::Awaitable<base::Result<std::optional<Message>>> process_main(Incoming::Main main);
  // The file chooser and JavaScript dialog events; none when the event is neither.
  base::Awaitable<base::Result<std::optional<std::optional<Message>>>> dialog_event(
      const cdp::Event& event);
  base::Awaitable<base::Result<std::optional<Message>>> file_chooser(
      const base::json::Value& params);
  std::optional<Message> take_outbox();
  // The two sides of receive: each keeps what it read in `incoming` before its race can be
  // decided, so a receive that loses its own race loses nothing.
  base::Awaitable<base::Result<>> read_page();
  base::Awaitable<void> read_main(MainSession& main);
};

}  // namespace corvane_bridge::dom
