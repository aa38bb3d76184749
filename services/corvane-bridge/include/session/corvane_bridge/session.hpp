// A viewer's session with the bridge: the commands it sends and the messages that wrap what its
// open applications report.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/stoppable.hpp"
#include "base/sync.hpp"
#include "base/task_set.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/pending_input.hpp"
#include "corvane_bridge/stream_apps.hpp"
#include "corvane_bridge/window_resize.hpp"

namespace corvane_bridge::quenby {
struct SharedHost;
}

namespace corvane_bridge::session {

enum class Mode { Stream, Dom };

std::string_view name(Mode m);

// Every time limit of sessions and workers, and of the captures they start; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration close = std::chrono::seconds(15);
  std::chrono::steady_clock::duration worker_close = std::chrono::seconds(12);
  std::chrono::steady_clock::duration opening = std::chrono::seconds(120);
  application_capture::Limits capture;
};

inline constexpr std::size_t kEventCapacity = 16;
inline constexpr std::size_t kPacketCapacity = 16;
// Texts sent to a viewer, in UTF-16 code units (the unit the viewer's schema counts).
inline constexpr std::size_t kTextLimit = 500;

inline constexpr std::string_view kRouteTaken = "画面标识已被其他应用使用。";
inline constexpr std::string_view kBusy = "应用操作繁忙，请重试。";
inline constexpr std::string_view kConnecting = "正在打开应用画面";
inline constexpr std::string_view kOpeningTimedOut = "应用画面准备超时，请重试。";
inline constexpr std::string_view kAttachFailed = "应用画面接入失败，请重试。";
inline constexpr std::string_view kNoBinding = "当前画面不支持窗口自动适配。";
inline constexpr std::string_view kBindingChanged = "画面连接已变化，请重新打开应用。";
inline constexpr std::string_view kStaleResize = "尺寸请求已失效。";

// What workers and discovery tasks report to their session.
struct Event {
  struct Unscoped {
    base::json::Value value;
  };
  struct Scoped {
    base::Uuid route;
    base::json::Value message;
  };
  struct Binary {
    base::Uuid route;
    media::Bytes bytes;
  };
  std::variant<Unscoped, Scoped, Binary> value;

  // gcc12-workaround: built by plain functions: g++ 12 may destroy a braced temporary twice inside
  // a coroutine.
  static Event unscoped(base::json::Value value);
  static Event scoped(const base::Uuid& route, base::json::Value message);
  static Event binary(const base::Uuid& route, media::Bytes bytes);
};
using EventSender = base::Sender<Event>;

// The supported catalogue rows, shared read-only by a session, its workers and discovery.
using Rows = std::shared_ptr<const std::vector<applications::Spec>>;
// The host-agent service behind its async mutex, one for every session of the runtime.
using Host = std::shared_ptr<quenby::SharedHost>;
using Catalog = std::shared_ptr<stream_apps::SharedCatalog>;

// The stream application and supported row an opening resolved; kept for the worker's life.
// The whole screen ("stream:desktop") has neither.
struct Resolved {
  std::optional<stream_apps::Application> application;
  std::optional<applications::Spec> row;
};

inline constexpr std::string_view kDesktop = "stream:desktop";
inline constexpr std::string_view kNoDomMode = "这个应用不支持 DOM 模式。";
inline constexpr std::string_view kWaitingForWindow = "正在等待应用窗口";

// The worker state an opening sequence reads and fills.
struct Opening {
  const std::string& application_id;
  std::shared_ptr<Resolved>& resolved;
  bool dom;                       // the requested mode
  std::optional<Mode> last_mode;  // of the last opening that succeeded
  base::Uuid route;               // every event of the opening goes to it
  const std::filesystem::path& data_folder;
  const std::string& stun;
  bool personal;
  std::optional<application_capture::Capture>& capture;
  std::optional<base::Uuid>& pending_operation;
  std::optional<window_resize::Binding>& binding;
  const Catalog& catalog;
  const Rows& rows;
  const Host& host;
  EventSender& events;
};

// One "discover-apps" request, handed to a discovery task.
struct Discovery {
  Rows rows;
  Catalog catalog;
  EventSender events;
  bool refresh = false;
  std::optional<base::Uuid> catalog_id;
};

inline constexpr std::string_view kDiscoveryFailed = "无法查询已安装应用，请重试。";
// Icon characters one discovery reply carries at most.
inline constexpr std::size_t kIconBudget = 2'097'152;

// Answers one "discover-apps" with one "stream-applications" reply, or the failure reply: the
// session's catalogue scanned when empty or refreshed, icons tried once per cached list, the DOM
// marks worked out anew.
base::Awaitable<void> discover(Discovery d);

// Starts the DOM-mode capture of a supported application with its profile folder and STUN URL.
using CaptureStart = std::function<application_capture::Capture(
    const base::Executor&, applications::Spec, std::filesystem::path, std::string)>;

// The opening sequence and the discovery task, as the session runs them; the capture start is
// the one the built-in opening uses.
struct Steps {
  std::function<base::Awaitable<base::Result<void>>(Opening&)> open;
  std::function<base::Awaitable<void>(Discovery)> discover;
  CaptureStart start_capture;
};

// The application's stream entry and supported row; "stream:desktop" has neither.
base::Awaitable<base::Result<std::shared_ptr<Resolved>>> resolve(std::string application_id,
                                                                 Catalog catalog, Rows rows);
// Quits a running instance that does not fit the requested mode (its DevTools port, or the mode
// it was last opened in); refuses DOM mode without a supported row.
base::Awaitable<base::Result<>> prepare_mode(Resolved resolved, bool dom,
                                             std::optional<Mode> last_mode);
// The link pinned to the bound window, with the binding; after a failed binding (noted on
// standard error) the link unchanged and no binding.
base::Result<std::pair<std::string, std::optional<window_resize::Binding>>>
finish_mac_window_binding(std::string link, base::Result<window_resize::Binding> bound);
// The whole opening: resolution, mode preparation, then the stream opening or the DOM capture.
base::Awaitable<base::Result<>> open_application(Opening& opening, CaptureStart start_capture);

// One session command, tagged by "type"; every variant refuses keys it does not list.
struct Command {
  struct DiscoverApps {
    bool refresh = false;
    std::optional<base::Uuid> catalog;  // missing or null: none
  };
  struct ApplicationOpen {
    base::Uuid id;              // the route id the viewer chose
    std::string applicationId;  // looked up by the session, not checked here
    Mode mode = Mode::Stream;
  };
  struct ApplicationInput {
    base::Uuid id;
    application_capture::Queued command;  // read here; the capture replays it
  };
  struct ApplicationDetach {
    base::Uuid id;
  };

  std::variant<DiscoverApps, ApplicationOpen, ApplicationInput, ApplicationDetach> value;

  static base::json::ReadResult<Command> read(const base::json::Value& v);
};

// The 15 input types an open application takes; the session answers others with
// kUnsupportedInput.
bool input_allowed(const application_capture::Queued& command);
inline constexpr std::string_view kUnsupportedInput = "不支持的应用输入。";

// One message for the session, read once where it arrives (a viewer's control channel or the
// command channel): its command or the reader's refusal, and where a failure's reply goes.
struct Request {
  base::Result<Command> command;
  std::optional<base::Uuid> reply_route;  // the message's "id", when that is a UUID
  bool opening = false;                   // an "application-open": a failure is an offline state

  // The message as our JSON reader gave it; only a refusal looks at its "id" and "type" itself.
  static Request read(const base::json::Value& v);
  // A command the bridge built itself.
  static Request of(Command command);
};
// Two inputs of one route fold their commands by the input merge rule; nothing else merges.
bool merge_into(Request& last, const Request& incoming);

// What a session hands one application worker.
struct WorkerEntry {
  struct Open {
    base::Uuid id;
    Mode mode = Mode::Stream;
  };
  struct Detach {
    base::Uuid id;
  };
  struct Input {
    base::Uuid id;
    application_capture::Queued command;
  };
  std::variant<Open, Detach, Input> value;
};
// Two inputs of one route fold their commands by the input merge rule; nothing else merges.
bool merge_into(WorkerEntry& last, const WorkerEntry& incoming);

// {"message", "state": "offline", "type": "state"}, the text cut to 500 UTF-16 units.
base::json::Value opening_failure(std::string_view text);
inline base::json::Value opening_failure(const base::Error& e) { return opening_failure(e.text()); }
// {"message", "type": "error"}, the text cut the same way.
base::json::Value error_reply(std::string_view text);

// {"applicationId", "dom", "mode", "type": "application-ready"}.
base::json::Value ready(std::string_view application_id, Mode mode, bool dom);
// {"id": route, "message", "type": "application-message"}.
base::json::Value scoped(const base::Uuid& route, base::json::Value message);

// Which application holds which route id: an application has at most one route, a route
// belongs to at most one application.
class Routes {
 public:
  // Fails with kRouteTaken when another application holds `route`; otherwise binds it,
  // replacing the application's earlier route.
  base::Result<void> attach(const std::string& application_id, const base::Uuid& route);
  // The application that held `route`, now unbound.
  std::optional<std::string> detach(const base::Uuid& route);
  std::optional<std::string> application(const base::Uuid& route) const;
  bool attached(const base::Uuid& route) const { return application(route).has_value(); }

 private:
  std::map<std::string, base::Uuid> bindings_;
};

struct Supervisor;

// The task that owns the one screen of one application that a viewer has open.
class Worker {
 public:
  static Worker start(std::string application_id, const Supervisor& supervisor, EventSender events);
  // Signals stop, waits at most Limits::worker_close (12 s), then aborts and waits.
  static base::Awaitable<void> close(Worker worker);

  pending_input::Queue<WorkerEntry> pending;

 private:
  Worker(pending_input::Queue<WorkerEntry> p, base::StoppableTask t,
         std::chrono::steady_clock::duration close_limit)
      : pending(std::move(p)), task_(std::move(t)), close_limit_(close_limit) {}
  base::StoppableTask task_;
  std::chrono::steady_clock::duration close_limit_;
};

// What a session task owns and lends to its workers.
struct Supervisor {
  Supervisor(base::Executor ex, Rows r, std::filesystem::path folder, std::string stun_url,
             bool personal_device, Host h, Steps s, Limits l, EventSender sender)
      : executor(ex),
        rows(std::move(r)),
        data_folder(std::move(folder)),
        stun(std::move(stun_url)),
        personal(personal_device),
        host(std::move(h)),
        steps(std::move(s)),
        limits(l),
        discovery(ex),
        events(std::move(sender)) {}

  base::Executor executor;
  Rows rows;
  std::filesystem::path data_folder;
  std::string stun;
  bool personal = false;
  Host host;
  Steps steps;
  Limits limits;
  Catalog catalog = std::make_shared<stream_apps::SharedCatalog>();
  base::TaskSet<void> discovery;
  std::map<std::string, Worker> workers;
  Routes routes;
  EventSender events;

  // Handles one request; the reply to emit, when it failed.
  std::optional<base::json::Value> command(Request request);
};

// A viewer's session: its owner pushes requests into `pending` and reads `packets`.
class Session {
 public:
  // Spawns the session task on `executor`. Steps left empty are the built-in ones, whose
  // captures get `limits.capture`.
  static Session start(const base::Executor& executor, Rows rows, std::filesystem::path data_folder,
                       std::string stun, bool personal, Host host, Steps steps, Limits limits);
  // Signals stop, waits at most Limits::close (15 s), then aborts the task and waits for it.
  static base::Awaitable<void> close(Session session);

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  pending_input::Queue<Request> pending;
  base::Receiver<media::Packet> packets;

 private:
  Session(pending_input::Queue<Request> p, base::Receiver<media::Packet> k, base::StoppableTask t,
          std::chrono::steady_clock::duration close_limit)
      : pending(std::move(p)),
        packets(std::move(k)),
        task_(std::move(t)),
        close_limit_(close_limit) {}
  base::StoppableTask task_;
  std::chrono::steady_clock::duration close_limit_;
};

}  // namespace corvane_bridge::session
