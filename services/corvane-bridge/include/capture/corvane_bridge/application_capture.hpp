// The DOM-mode capture of one desktop application: the handle through which a session's worker
// starts it, feeds it input and reads what it produces, and the capture's working state with the
// steps that drive it (opening, attaching, commands, the run loop, screenshots, maintenance).
//
// The state belongs to the capture task alone; the input queue's lock is the only one here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/stoppable.hpp"
#include "base/sync.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/browser.hpp"
#include "corvane_bridge/dom/page.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/pending_input.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/window_observer.hpp"

namespace corvane_bridge::application_capture {

// Every wait and limit of a capture; tests shorten them.
struct Limits {
  // The whole close of a handle before its task is aborted.
  std::chrono::steady_clock::duration close = std::chrono::seconds(12);
  // Handing one message or one packet to the worker.
  std::chrono::steady_clock::duration event = std::chrono::seconds(5);
  std::chrono::steady_clock::duration packet = std::chrono::seconds(10);
  // One command of the run loop, opening included.
  std::chrono::steady_clock::duration command = std::chrono::seconds(100);
  // Opening: the wait for a capturable window and the pause between looks.
  std::chrono::steady_clock::duration window_wait = std::chrono::seconds(30);
  std::chrono::steady_clock::duration window_retry = std::chrono::seconds(1);
  // The window observer's period and the page maintenance's.
  std::chrono::steady_clock::duration observer_period = std::chrono::seconds(3);
  std::chrono::steady_clock::duration maintenance = std::chrono::seconds(5);
  // While a lost page waits to be attached again: how often the application's process is checked,
  // so that a viewer learns it quit instead of waiting for it.
  std::chrono::steady_clock::duration exit_check = std::chrono::seconds(1);
  // The application's launch.
  applications::Limits applications;
};

inline constexpr std::size_t kEventCapacity = 4;
inline constexpr std::size_t kPacketCapacity = 1;
// The viewer's schema allows this many catalogue entries and error texts of this many UTF-16
// units.
inline constexpr std::size_t kCatalogEntries = 64;
inline constexpr std::size_t kMessageUnits = 500;
// A page whose records outgrow its DevTools connection (cdp::kMessageLimit).
inline constexpr std::string_view kPageTooLarge = "应用页面内容过大，无法在 DOM 模式下显示。";

using Events = base::Sender<base::json::Value>;
using Packets = base::Sender<media::Bytes>;

// ---- what the capture uses of its neighbours --------------------------------------------------

// The native picker relay of a new page: owner name, main frame id, the page's DevTools target id.
using NativeFactory = std::function<base::Result<std::unique_ptr<dom::NativeDialogs>>(
    std::string owner, std::string frame, std::string target)>;
// A main-process session made up to its dialog hook: `hook` installs the hook (its lease starts
// then) and gives the session; `abandon` takes back what was installed and closes the connection.
class PendingMain {
 public:
  virtual ~PendingMain() = default;
  virtual base::Awaitable<base::Result<std::unique_ptr<dom::MainSession>>> hook() = 0;
  virtual base::Awaitable<void> abandon() = 0;
};
// The main-process session of an application window's page, up to its hook: the page's DevTools
// target id, the application's row and the window's verified process.
using MainFactory = std::function<base::Awaitable<base::Result<std::unique_ptr<PendingMain>>>(
    std::string target, applications::Spec spec, platform::Process process)>;

struct Seams {
  // Options of every page (DevTools times, the upload store of its file inputs).
  dom::Page::Options page{};
  // Without it no page gets a native relay, and no notice is sent for that.
  NativeFactory native;
  // Without it no page gets a main-process session, and no notice is sent for that.
  MainFactory main;
  // Without it external links fail as an unavailable browser.
  std::shared_ptr<browser::Browser> browser;
  window_observer::BrowserSnapshot browser_snapshot;

  // What a real capture uses: page uploads, the native relay with its uploads under
  // <profile>/"uploads", the main-process inspector and a controlled browser made for `profile`.
  static Seams standard(const std::string& profile);
};

// ---- the capture's own commands ----------------------------------------------------------------

struct Command {
  struct Open {};
  struct Sync {};
  struct Select {
    std::string id;
  };
  std::variant<Open, Sync, Select> value;

  static base::json::ReadResult<Command> read(const base::json::Value& v);
};

struct Operation {
  std::string type;
  base::Uuid id;
  Command command;

  static base::json::ReadResult<Operation> read(const base::json::Value& v);
};

// One entry of the capture's input queue, read once where it is queued: a viewer input to replay
// as its record (or the reader's refusal of it), anything else (the capture's commands,
// operations, page controls) as the JSON value that came.
struct Queued {
  // A viewer input whose record did not read, answered with the reader's text when its turn
  // comes; the value as it came, for the merge rule.
  struct Unread {
    base::Error error;
    base::json::Value value;
  };
  std::variant<base::json::Value, dom::Input, Unread> value;

  Queued() = default;
  static Queued read(base::json::Value v);

  // Whether it is one of the seven input types the page replays.
  bool is_input() const { return !std::holds_alternative<base::json::Value>(value); }
  // The "type" of a command queued as JSON; empty for inputs and untyped values.
  std::string_view type() const;

 private:
  struct Made {};
  Queued(Made, std::variant<base::json::Value, dom::Input, Unread> v) : value(std::move(v)) {}
};
// The input merge rule on entries: a newer hover of one stream replaces the older, scrolls of one
// point sum within the limit; an unread input folds as its JSON value did; nothing else folds.
bool merge_into(Queued& last, const Queued& incoming);
using Inputs = pending_input::Queue<Queued>;

// ---- the working state
// ---------------------------------------------------------------------------

// Replaces the first entry with the same id in place, else appends.
void upsert_window(std::vector<applications::Window>& windows, applications::Window window);
// Records every tab opened (directly or through a chain of tabs) by a recorded tab.
void inherit_browser_owners(std::map<std::string, std::uint64_t>& owners,
                            const std::map<std::string, std::string>& openers);
// The recorded tabs that `targets` no longer lists.
std::vector<std::string> orphan_owners(const std::map<std::string, std::uint64_t>& owners,
                                       const std::vector<std::string>& targets);
// Cuts a text to the viewer's limit, never inside a character.
std::string cut_message(const std::string& text);

class State {
 public:
  State(const base::Executor& executor, applications::Spec spec, std::string profile,
        std::string stun, Seams seams, Limits limits);

  State(State&&) = delete;

  // The window catalogue ("tabs").
  base::json::Value catalog_message() const;
  base::Awaitable<base::Result<>> catalog(Events& events);
  void watch_active();
  void invalidate_observer();

  base::Awaitable<base::Result<>> open(Events& events);
  base::Awaitable<base::Result<>> attach(Events& events, std::string id);
  // One of the capture's commands or a page control.
  base::Awaitable<base::Result<>> control(base::json::Value command, Events& events);
  // One viewer input, replayed in the page.
  base::Awaitable<base::Result<>> replay(dom::Input input);
  // Sends one message, waiting at most Limits::event for room.
  base::Awaitable<base::Result<>> emit(Events& events, base::json::Value message);
  // Runs until an error ends it.
  base::Awaitable<base::Error> run(Inputs pending, Events& events, Packets& packets);

  // The page maintenance of one round.
  base::Awaitable<void> maintain();
  // Closes the attached page, if any.
  base::Awaitable<void> close_page();
  // Ends the observer's task and the screenshot job in flight and waits for both, so that nothing
  // of the capture still runs once its task has ended.
  base::Awaitable<void> end_side_tasks();

  std::optional<dom::Page> page;
  applications::Application application;
  std::vector<applications::Window> windows;
  std::string selected;
  // The window last refused as too large: the observer does not attach it again by itself, which
  // would have the page record all of itself anew every period; the viewer's commands still do.
  std::string oversized;
  std::string profile;
  media::Capture media;
  // The screenshot connection of the attached page (media.shots), while it works; `refused` once
  // it could not be opened, so that screenshots go over the page's own connection.
  struct {
    std::shared_ptr<cdp::Cdp> connection;
    bool refused = false;
  } shots;
  std::string stun;
  std::chrono::steady_clock::time_point next_frame;
  std::chrono::steady_clock::time_point next_maintenance;
  // When the application's process is next checked, while no page is attached after one was lost.
  std::optional<std::chrono::steady_clock::time_point> next_exit_check;
  window_observer::Observer observer;
  std::map<std::string, std::uint64_t> owners;
  std::uint64_t generation = 0;
  bool frames = true;
  Seams seams;
  Limits limits;

 private:
  base::Awaitable<base::Result<>> attach_inner(Events& events, std::string id);
  base::Awaitable<base::Result<>> window_update(window_observer::Update update, Events& events);
  base::Awaitable<base::Result<>> queued(Queued value, Events& events);
  base::Awaitable<base::Result<>> served(Queued command, Events& events);
  base::Awaitable<base::Result<>> page_item(base::Result<dom::Incoming> item, Events& events);
  base::Awaitable<base::Result<>> external(dom::Message message, Events& events);
  base::Awaitable<base::Result<>> tick(Events& events, Packets& packets);
  // Tells the viewer when the application of a lost page has quit.
  base::Awaitable<base::Result<>> check_exit(Events& events);
  // Opens the screenshot connection of the attached page when it has none that works.
  base::Awaitable<void> connect_shots();
};

// What a capture task is given: its copy of the input queue, the sending ends of both channels
// and the stop signal's receiving end. The task ends both channels by returning.
struct TaskEnds {
  Inputs pending;
  Events events;
  Packets packets;
  base::StopReceiver stop;
};
using TaskBody = std::function<base::Awaitable<void>(TaskEnds)>;

class Capture {
 public:
  // Starts the capture of one application on `executor`: the worker then pushes the "open"
  // operation. Never fails; opening failures arrive as messages.
  static Capture start(const base::Executor& executor, applications::Spec spec, std::string profile,
                       std::string stun, Limits limits);
  // The same with the given neighbours (tests).
  static Capture start(const base::Executor& executor, applications::Spec spec, std::string profile,
                       std::string stun, Seams seams, Limits limits);
  // Creates the queue, the channels and the stop signal and spawns `body` as the capture task
  // (start's body, or a test's); `close_limit` bounds close's wait.
  static Capture launch(const base::Executor& executor, TaskBody body,
                        std::chrono::steady_clock::duration close_limit = Limits{}.close);

  // Signals stop, waits for the task at most its close limit (12 s), aborts it on time-out and
  // waits again.
  static base::Awaitable<void> close(Capture capture);

  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept = default;
  // Dropping a capture that was not closed signals stop and aborts its task at once.

  Inputs pending;
  base::Receiver<base::json::Value> events;
  base::Receiver<media::Bytes> packets;

 private:
  Capture(Inputs p, base::Receiver<base::json::Value> e, base::Receiver<media::Bytes> k,
          base::StoppableTask t, std::chrono::steady_clock::duration close_limit)
      : pending(std::move(p)),
        events(std::move(e)),
        packets(std::move(k)),
        task_(std::move(t)),
        close_limit_(close_limit) {}
  base::StoppableTask task_;
  std::chrono::steady_clock::duration close_limit_;
};

}  // namespace corvane_bridge::application_capture
