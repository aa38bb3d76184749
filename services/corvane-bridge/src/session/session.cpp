#include "corvane_bridge/session.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/application_icons.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::session {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::array<std::string_view, 4> kTypes = {"discover-apps", "application-open",
                                                    "application-input", "application-detach"};
constexpr std::array<std::string_view, 2> kModes = {"stream", "dom"};
constexpr std::array<std::string_view, 15> kInputTypes = {
    "key",         "sync",         "text",          "click",          "hover",
    "select",      "scroll",       "selection",     "contextmenu",    "file-upload",
    "native-menu", "canvas-video", "resize-window", "respond-dialog", "directory-picker"};

record::StructReader variant(std::string text) { return tagged::variant(std::move(text), "type"); }

ReadResult<Mode> read_mode(const Value& v) {
  if (!v.is_string()) return std::unexpected(record::type_error(v, "variant identifier"));
  if (v.as_string() == kModes[0]) return Mode::Stream;
  if (v.as_string() == kModes[1]) return Mode::Dom;
  return std::unexpected(record::error_at(v, record::unknown_variant(v.as_string(), kModes)));
}

// Route and catalogue ids: the parser's description after the fixed words viewers look for.
ReadResult<base::Uuid> read_id(const Value& v) {
  auto id = record::read_uuid(v);
  if (!id && v.is_string()) id.error().message = "UUID parsing failed: " + id.error().message;
  return id;
}

// An input's command, read once here into what the capture replays.
ReadResult<application_capture::Queued> read_command(const Value& v) {
  return application_capture::Queued::read(v);
}

template <typename T>
ReadResult<Command> finish(ReadResult<void> r, T&& v) {
  return tagged::wrap<Command>(std::move(r), std::forward<T>(v));
}

}  // namespace

std::string_view name(Mode m) { return kModes[m == Mode::Stream ? 0 : 1]; }

ReadResult<Command> Command::read(const Value& v) {
  auto type = record::read_tag(v, "type", "internally tagged enum Command", kTypes);
  if (!type) return std::unexpected(type.error());
  if (*type == "discover-apps") {
    DiscoverApps d;
    auto r =
        variant("struct variant Command::DiscoverApps")
            .field("refresh", record::into(d.refresh, record::read_bool))
            .field("catalog",
                   record::into(d.catalog,
                                [](const Value& c) { return record::read_option(c, read_id); }),
                   record::Presence::Default)
            .read(v);
    return finish(r, std::move(d));
  }
  if (*type == "application-open") {
    ApplicationOpen o;
    auto r = variant("struct variant Command::ApplicationOpen")
                 .field("id", record::into(o.id, read_id))
                 .field("applicationId", record::into(o.applicationId, record::read_string))
                 .field("mode", record::into(o.mode, read_mode))
                 .read(v);
    return finish(r, std::move(o));
  }
  if (*type == "application-input") {
    ApplicationInput i;
    auto r = variant("struct variant Command::ApplicationInput")
                 .field("id", record::into(i.id, read_id))
                 .field("command", record::into(i.command, read_command))
                 .read(v);
    return finish(r, std::move(i));
  }
  ApplicationDetach d;
  auto r = variant("struct variant Command::ApplicationDetach")
               .field("id", record::into(d.id, read_id))
               .read(v);
  return finish(r, std::move(d));
}

bool input_allowed(const application_capture::Queued& queued) {
  // The seven input types the page replays are all allowed.
  if (queued.is_input()) return true;
  const std::string_view type = queued.type();
  return std::find(kInputTypes.begin(), kInputTypes.end(), type) != kInputTypes.end();
}

Request Request::read(const Value& v) {
  // A command that reads names its route and kind itself.
  auto read = Command::read(v);
  if (read) return of(std::move(*read));
  Request request{base::fail(read.error().message), std::nullopt, false};
  if (v.is_object()) {
    const Value* id = v.find("id");
    if (id && id->is_string()) {
      if (auto u = base::Uuid::parse(id->as_string())) request.reply_route = *u;
    }
    const Value* type = v.find("type");
    request.opening = type && type->is_string() && type->as_string() == "application-open";
  }
  return request;
}

Request Request::of(Command command) {
  Request request{base::fail("no command"), std::nullopt, false};
  std::visit(
      [&](const auto& c) {
        if constexpr (requires { c.id; }) request.reply_route = c.id;
      },
      command.value);
  request.opening = std::holds_alternative<Command::ApplicationOpen>(command.value);
  request.command = std::move(command);
  return request;
}

namespace {
// The commands of two inputs of one route, folded into `last`'s.
template <typename T>
bool merge_inputs(T* last, const T* incoming) {
  if (!last || !incoming || last->id != incoming->id) return false;
  // The rule changes `last` only when it merges.
  return merge_into(last->command, incoming->command);
}
}  // namespace

bool merge_into(Request& last, const Request& incoming) {
  if (!last.command || !incoming.command) return false;
  return merge_inputs(std::get_if<Command::ApplicationInput>(&last.command->value),
                      std::get_if<Command::ApplicationInput>(&incoming.command->value));
}

bool merge_into(WorkerEntry& last, const WorkerEntry& incoming) {
  return merge_inputs(std::get_if<WorkerEntry::Input>(&last.value),
                      std::get_if<WorkerEntry::Input>(&incoming.value));
}

Value ready(std::string_view application_id, Mode mode, bool dom) {
  return Value::object({{"type", "application-ready"},
                        {"applicationId", application_id},
                        {"mode", name(mode)},
                        {"dom", dom}});
}

Value scoped(const base::Uuid& route, Value message) {
  return Value::object({{"type", "application-message"},
                        {"id", route.to_string()},
                        {"message", std::move(message)}});
}

namespace {
std::string cut(std::string_view text) {
  return std::string(base::text::cut_utf16(text, kTextLimit));
}
}  // namespace

Value opening_failure(std::string_view text) {
  return Value::object({{"type", "state"}, {"state", "offline"}, {"message", cut(text)}});
}

Value error_reply(std::string_view text) {
  return Value::object({{"type", "error"}, {"message", cut(text)}});
}

Event Event::unscoped(Value value) { return Event{Unscoped{std::move(value)}}; }
Event Event::scoped(const base::Uuid& route, Value message) {
  return Event{Scoped{route, std::move(message)}};
}
Event Event::binary(const base::Uuid& route, media::Bytes bytes) {
  return Event{Binary{route, std::move(bytes)}};
}

// ---- routes ----

base::Result<void> Routes::attach(const std::string& application_id, const base::Uuid& route) {
  for (const auto& [app, r] : bindings_)
    if (r == route && app != application_id) return base::fail(std::string(kRouteTaken));
  bindings_[application_id] = route;
  return {};
}

std::optional<std::string> Routes::detach(const base::Uuid& route) {
  for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
    if (it->second == route) {
      std::string app = it->first;
      bindings_.erase(it);
      return app;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Routes::application(const base::Uuid& route) const {
  for (const auto& [app, r] : bindings_)
    if (r == route) return app;
  return std::nullopt;
}

// ---- the session's commands ----

namespace {
// The frame keeps its own copy of the step, so the task outlives nothing it uses.
base::Awaitable<void> run_discovery(std::function<base::Awaitable<void>(Discovery)> step,
                                    Discovery d) {
  co_await step(std::move(d));
}
}  // namespace

std::optional<Value> Supervisor::command(Request request) {
  auto outcome = [&]() -> base::Result<void> {
    auto& read = request.command;
    if (!read) return std::unexpected(read.error());
    if (auto* d = std::get_if<Command::DiscoverApps>(&read->value)) {
      discovery.abort_all();
      discovery.spawn(
          run_discovery(steps.discover, Discovery{rows, catalog, events, d->refresh, d->catalog}));
      return {};
    }
    if (auto* o = std::get_if<Command::ApplicationOpen>(&read->value)) {
      auto worker = workers.find(o->applicationId);
      if (worker == workers.end())
        worker =
            workers.emplace(o->applicationId, Worker::start(o->applicationId, *this, events)).first;
      if (auto bound = routes.attach(o->applicationId, o->id); !bound) return bound;
      worker->second.pending.replace(WorkerEntry{WorkerEntry::Open{o->id, o->mode}});
      return {};
    }
    if (auto* i = std::get_if<Command::ApplicationInput>(&read->value)) {
      if (!input_allowed(i->command)) return base::fail(std::string(kUnsupportedInput));
      auto app = routes.application(i->id);
      if (!app) return {};
      auto worker = workers.find(*app);
      if (worker == workers.end()) return {};
      bool queued = worker->second.pending.push(
          WorkerEntry{WorkerEntry::Input{i->id, std::move(i->command)}});
      if (!queued) return base::fail(std::string(kBusy));
      return {};
    }
    const auto& d = std::get<Command::ApplicationDetach>(read->value);
    if (auto app = routes.detach(d.id)) {
      auto worker = workers.find(*app);
      if (worker != workers.end())
        worker->second.pending.replace(WorkerEntry{WorkerEntry::Detach{d.id}});
    }
    return {};
  }();
  if (outcome) return std::nullopt;

  Value reply = request.opening ? opening_failure(outcome.error().text())
                                : error_reply(outcome.error().text());
  if (request.reply_route) reply = scoped(*request.reply_route, std::move(reply));
  return reply;
}

// ---- the application worker ----

namespace {

using base::Uuid;

std::string_view entry_type(const Value& v) {
  const Value& t = v.member("type");
  if (!t.is_string()) return {};
  return t.as_string();
}

// gcc12-workaround: JSON is built outside coroutines: g++ 12 destroys the temporaries of a braced
// JSON initializer twice inside a coroutine.
Value connecting() {
  return Value::object({{"type", "state"}, {"state", "connecting"}, {"message", kConnecting}});
}

// The resize request's own fields.
Value without_type(const Value& command) {
  std::vector<base::json::Member> fields;
  for (const auto& m : command.members())
    if (m.key != "type") fields.push_back(m);
  return Value::object(std::move(fields));
}

Value resized(const window_resize::Request& request, const window_resize::Outcome& outcome) {
  return Value::object({{"type", "window-resized"},
                        {"stream", request.stream.to_string()},
                        {"sequence", request.sequence},
                        {"result", outcome.to_json()}});
}

// One worker's state: its copy of the session's parts and the screen it serves.
struct WorkerState {
  std::string application_id;
  Rows rows;
  std::filesystem::path data_folder;
  std::string stun;
  bool personal = false;
  Host host;
  Catalog catalog;
  Steps steps;
  EventSender events;
  pending_input::Queue<WorkerEntry> pending;
  std::chrono::steady_clock::duration opening_limit;

  std::optional<Uuid> route{};
  std::optional<Mode> open_mode{};
  std::shared_ptr<Resolved> resolved{};
  std::optional<application_capture::Capture> capture{};
  std::optional<Uuid> pending_operation{};
  std::optional<window_resize::Binding> binding{};

  // A reply for a route; a failed send (the session is gone) is left to the caller.
  base::Awaitable<base::Result<void>> send(const Uuid& to, Value message) {
    return events.send(Event::scoped(to, std::move(message)));
  }

  base::Awaitable<void> close_capture() {
    if (!capture) co_return;
    auto c = std::move(*capture);
    capture.reset();
    co_await application_capture::Capture::close(std::move(c));
  }

  base::Awaitable<void> resize(const Uuid& id, const Value& command) {
    auto request = window_resize::Request::read(without_type(command));
    if (!request) co_return;
    auto outcome = co_await resize_outcome(*request);
    (void)co_await send(id, resized(*request, outcome));
  }

  base::Awaitable<window_resize::Outcome> resize_outcome(const window_resize::Request& request) {
    using window_resize::Outcome;
    if (!binding) co_return Outcome::failed(std::string(kNoBinding));
    if (auto valid = request.validate(); !valid) co_return Outcome::failed(valid.error().text());
    if (binding->application_id != application_id || binding->stream != request.stream)
      co_return Outcome::failed(std::string(kBindingChanged));
    if (request.sequence <= binding->last_sequence)
      co_return Outcome::failed(std::string(kStaleResize));
    // A failed resize still uses up its sequence.
    binding->last_sequence = request.sequence;
    base::Result<Outcome> done = base::fail("window resize failed");
    try {
      done = co_await binding->target.resize(request.width, request.height);
    } catch (const boost::system::system_error&) {
      throw;  // an abort
    } catch (const std::exception& e) {
      done = base::fail(e.what());
    }
    co_return done ? *done : Outcome::failed(done.error().text());
  }

  base::Awaitable<void> open(const Uuid& id, bool dom) {
    co_await close_capture();
    route = id;
    pending_operation.reset();
    binding.reset();
    (void)co_await send(id, connecting());
    Opening opening{application_id, resolved, dom,      open_mode, id,
                    data_folder,    stun,     personal, capture,   pending_operation,
                    binding,        catalog,  rows,     host,      events};
    auto done = co_await base::timeout(opening_limit, steps.open(opening));
    if (!done) {
      (void)co_await send(id, opening_failure(kOpeningTimedOut));
    } else if (!*done) {
      (void)co_await send(id, opening_failure(done->error()));
    } else {
      open_mode = dom ? Mode::Dom : Mode::Stream;
    }
  }

  base::Awaitable<void> entry(WorkerEntry e) {
    if (auto* input = std::get_if<WorkerEntry::Input>(&e.value)) {
      // The route may have changed since the session queued this input.
      if (route != input->id) co_return;
      const Uuid id = input->id;
      if (input->command.type() == "resize-window") {
        co_await resize(id, std::get<Value>(input->command.value));
      } else if (capture) {
        if (!capture->pending.push(std::move(input->command)))
          (void)co_await send(id, error_reply(kBusy));
      }
    } else if (auto* detach = std::get_if<WorkerEntry::Detach>(&e.value)) {
      if (route != detach->id) co_return;
      route.reset();
      pending_operation.reset();
      binding.reset();
      co_await close_capture();
    } else {
      const auto& open_entry = std::get<WorkerEntry::Open>(e.value);
      co_await open(open_entry.id, open_entry.mode == Mode::Dom);
    }
  }

  // False when the session is gone and the worker should stop.
  base::Awaitable<bool> capture_message(Value message) {
    if (!route) co_return true;
    if (entry_type(message) == "operation-result" && pending_operation == route) {
      if (message.member("id").is_text(route->to_string())) {
        pending_operation.reset();
        if (message.member("ok").is_true()) {
          (void)co_await send(*route, ready(application_id, Mode::Dom, true));
        } else {
          const Value& text = message.member("message");
          std::string t = text.is_string() ? text.as_string() : std::string(kAttachFailed);
          co_await close_capture();
          (void)co_await send(*route, opening_failure(t));
        }
        co_return true;
      }
    }
    co_return (co_await send(*route, std::move(message))).has_value();
  }

  base::Awaitable<bool> capture_packet(media::Bytes bytes) {
    if (!route) co_return true;
    auto packet = Event::binary(*route, std::move(bytes));
    auto sent = co_await events.send(std::move(packet));
    co_return sent.has_value();
  }
};

// The capture's next output: a message (tried first), a packet, or the end of either channel.
using CaptureOutput = std::variant<base::Result<Value>, base::Result<media::Bytes>>;

base::Awaitable<CaptureOutput> next_output(application_capture::Capture& capture) {
  auto r = co_await base::race_in_order(capture.events.recv(), capture.packets.recv());
  if (r.index() == 0) co_return CaptureOutput(std::in_place_index<0>, std::move(std::get<0>(r)));
  co_return CaptureOutput(std::in_place_index<1>, std::move(std::get<1>(r)));
}

base::Awaitable<void> run_worker(WorkerState s, base::StopReceiver stop) {
  for (;;) {
    if (s.capture) {
      auto r = co_await base::race_in_order(base::stopped(stop), s.pending.pop(),
                                            next_output(*s.capture));
      if (r.index() == 0) break;
      if (r.index() == 1) {
        co_await s.entry(std::move(std::get<1>(r)));
        continue;
      }
      auto out = std::move(std::get<2>(r));
      bool keep_going = true;
      if (out.index() == 0) {
        auto& message = std::get<0>(out);
        if (!message) {
          s.capture.reset();  // dropping stops and aborts the capture task
          continue;
        }
        keep_going = co_await s.capture_message(std::move(*message));
      } else {
        auto& packet = std::get<1>(out);
        if (!packet) {
          s.capture.reset();
          continue;
        }
        keep_going = co_await s.capture_packet(std::move(*packet));
      }
      if (!keep_going) break;
    } else {
      auto r = co_await base::race_in_order(base::stopped(stop), s.pending.pop());
      if (r.index() == 0) break;
      co_await s.entry(std::move(std::get<1>(r)));
    }
  }
  co_await s.close_capture();
}

}  // namespace

Worker Worker::start(std::string application_id, const Supervisor& supervisor, EventSender events) {
  pending_input::Queue<WorkerEntry> pending;
  auto [stop_tx, stop_rx] = base::stop_signal();
  WorkerState state{
      std::move(application_id), supervisor.rows, supervisor.data_folder,   supervisor.stun,
      supervisor.personal,       supervisor.host, supervisor.catalog,       supervisor.steps,
      std::move(events),         pending,         supervisor.limits.opening};
  auto task = base::spawn(supervisor.executor, run_worker(std::move(state), std::move(stop_rx)));
  return Worker(std::move(pending), base::StoppableTask(std::move(stop_tx), std::move(task)),
                supervisor.limits.worker_close);
}

base::Awaitable<void> Worker::close(Worker worker) {
  co_await base::StoppableTask::close(std::move(worker.task_), worker.close_limit_);
}

// ---- the opening sequence ----

namespace {

Value waiting_for_window() {
  return Value::object(
      {{"type", "state"}, {"state", "connecting"}, {"message", kWaitingForWindow}});
}

Value window_stream(const std::string& link, const std::optional<window_resize::Binding>& binding) {
  Value message = Value::object({{"type", "window-stream"}, {"url", link}});
  if (binding)
    message.add("resize", Value::object({{"stream", binding->stream.to_string()},
                                         {"window", binding->host_window_id}}));
  return message;
}

application_capture::Queued open_operation(const Uuid& id) {
  auto text = [](std::string s) { return Value::string(std::move(s)); };
  Value open = Value::object({{"type", {}, text("open")}});
  return application_capture::Queued::read(Value::object({{"type", {}, text("operation")},
                                                          {"id", {}, text(id.to_string())},
                                                          {"command", {}, std::move(open)}}));
}

// The DOM-mode capture of the application, its profile under the bridge's data folder.
CaptureStart page_capture(application_capture::Limits limits) {
  return [limits](const base::Executor& executor, applications::Spec spec,
                  std::filesystem::path profile, std::string stun) {
    return application_capture::Capture::start(executor, std::move(spec), profile.string(),
                                               std::move(stun), limits);
  };
}

std::string profile_folder_name(std::string id) {
  std::replace(id.begin(), id.end(), ':', '-');
  return id;
}

base::Awaitable<base::Result<>> send_to(EventSender& events, const Uuid& route, Value message) {
  auto event = Event::scoped(route, std::move(message));
  auto sent = co_await events.send(std::move(event));
  if (!sent) co_return base::fail("the application session is closed");
  co_return base::Result<>{};
}

// The stream-mode opening, all of it under the host-agent mutex.
base::Awaitable<base::Result<>> open_stream(Opening& o) {
  if (!o.host) co_return base::fail("画面程序尚未就绪。");
  auto held = co_await o.host->mutex.lock();
  auto& host = o.host->host;
  const std::optional<stream_apps::Application> app = o.resolved->application;
  if (app) {
    BASE_CO_TRY(auto listed, co_await host.windows());
    if (!quenby::matching_window(listed, *app)) {
      BASE_CO_CHECK(co_await stream_apps::launch(*app));
    }
  }
  BASE_CO_CHECK(co_await host.start());
  std::optional<quenby::Window> window;
  if (app) {
    auto waiting = waiting_for_window();
    auto sent = co_await send_to(o.events, o.route, std::move(waiting));
    if (!sent) co_return sent;
    BASE_CO_TRY(window, co_await host.wait_window(*app));
  }
  BASE_CO_TRY(std::string link, co_await host.link(app));
  if (o.personal && app && window) {
    auto job = [w = *window, a = *app] { return window_resize::Binding::bind(w, a); };
    auto bound = co_await base::run_blocking(std::move(job));
    BASE_CO_TRY(auto finished, finish_mac_window_binding(std::move(link), std::move(bound)));
    link = std::move(finished.first);
    o.binding = std::move(finished.second);
  } else if (app && window && app->kind == stream_apps::Kind::Store) {
    BASE_CO_TRY(link, quenby::pin_window(link, window->id));
  }
  auto stream = window_stream(link, o.binding);
  auto streamed = co_await send_to(o.events, o.route, std::move(stream));
  if (!streamed) co_return streamed;
  auto answer = ready(o.application_id, Mode::Stream, o.resolved->row.has_value());
  auto done = co_await send_to(o.events, o.route, std::move(answer));
  if (!done) co_return done;
  co_return base::Result<>{};
}

}  // namespace

base::Awaitable<base::Result<std::shared_ptr<Resolved>>> resolve(std::string application_id,
                                                                 Catalog catalog, Rows rows) {
  auto resolved = std::make_shared<Resolved>();
  if (application_id == kDesktop) co_return resolved;
  BASE_CO_TRY(auto found, co_await catalog->find(application_id));
  std::vector<applications::Spec> candidates;
  if (rows) candidates = *rows;
  auto row = co_await stream_apps::dom_spec(found, std::move(candidates));
  resolved->application = std::move(found);
  resolved->row = std::move(row);
  co_return resolved;
}

base::Awaitable<base::Result<>> prepare_mode(Resolved resolved, bool dom,
                                             std::optional<Mode> last_mode) {
  if (!resolved.row) {
    if (dom) co_return base::fail(std::string(kNoDomMode));
    co_return base::Result<>{};
  }
  BASE_CO_TRY(auto observed, co_await platform::macos::inspect(*resolved.row));
  const Mode wanted = dom ? Mode::Dom : Mode::Stream;
  const bool debug = observed.process.has_value();
  const bool quit = observed.running && (debug != dom || (last_mode && *last_mode != wanted));
  if (!quit) co_return base::Result<>{};
  if (!observed.executable) co_return base::fail("无法确定应用启动路径。");
  BASE_CO_CHECK(
      co_await platform::macos::quit_running(*observed.executable, resolved.row->profile));
  co_return base::Result<>{};
}

base::Result<std::pair<std::string, std::optional<window_resize::Binding>>>
finish_mac_window_binding(std::string link, base::Result<window_resize::Binding> bound) {
  if (!bound) {
    std::cerr << "macOS 窗口适配不可用，继续打开应用流: " << bound.error().text() << "\n";
    return std::pair(std::move(link), std::optional<window_resize::Binding>());
  }
  auto pinned = BASE_TRY(quenby::pin_window(link, bound->host_window_id));
  return std::pair(std::move(pinned), std::optional(std::move(*bound)));
}

base::Awaitable<base::Result<>> open_application(Opening& o, CaptureStart start_capture) {
  if (!o.resolved) {
    BASE_CO_TRY(o.resolved, co_await resolve(o.application_id, o.catalog, o.rows));
  }
  auto prepared = co_await prepare_mode(*o.resolved, o.dom, o.last_mode);
  if (!prepared) co_return prepared;
  if (!o.dom) co_return co_await open_stream(o);
  if (!o.resolved->row) co_return base::fail(std::string(kNoDomMode));
  const auto folder = o.data_folder / profile_folder_name(o.application_id);
  auto executor = co_await base::asio::this_coro::executor;
  auto capture = start_capture(executor, *o.resolved->row, folder, o.stun);
  (void)capture.pending.push(open_operation(o.route));
  o.capture.reset();  // dropping the old capture stops it
  o.capture.emplace(std::move(capture));
  o.pending_operation = o.route;
  co_return base::Result<>{};
}

// ---- discovery ----

namespace {

Value discovery_reply(Value applications, const std::optional<Uuid>& catalog) {
  Value reply =
      Value::object({{"type", "stream-applications"}, {"applications", std::move(applications)}});
  if (catalog) reply.add("catalog", catalog->to_string());
  return reply;
}

Value listed(const stream_apps::Application& app, bool dom, bool with_icon) {
  Value entry = app.to_public();
  entry.set("dom", dom);
  if (with_icon) entry.set("icon", *app.icon);
  return entry;
}

// The cached list, scanned first when there is none (under the catalogue's lock), and whether its
// icons were tried.
base::Awaitable<base::Result<std::pair<std::vector<stream_apps::Application>, bool>>> cached_list(
    stream_apps::SharedCatalog& shared, bool refresh) {
  auto lock = co_await shared.mutex.lock();
  auto& catalog = shared.catalog;
  if (refresh) {
    catalog.applications.reset();
    catalog.icons_loaded = false;
  }
  if (!catalog.applications) {
    BASE_CO_TRY(auto scanned, co_await stream_apps::mac_apps());
    BASE_CO_TRY(auto list, stream_apps::normalize(std::move(scanned)));
    catalog.applications = std::move(list);
    catalog.icons_loaded = false;
  }
  co_return std::pair(*catalog.applications, catalog.icons_loaded);
}

base::Awaitable<base::Result<Value>> discovery(const Discovery& d) {
  BASE_CO_TRY(auto cached, co_await cached_list(*d.catalog, d.refresh));
  auto list = std::move(cached.first);
  if (!cached.second) {
    co_await application_icons::load(list);
    auto lock = co_await d.catalog->mutex.lock();
    d.catalog->catalog.cache_icons(list);
  }
  std::vector<applications::Spec> rows;
  if (d.rows) rows = *d.rows;
  Value entries = Value::array({});
  std::size_t budget = 0;
  for (const auto& app : list) {
    auto row = co_await stream_apps::dom_spec(app, rows);
    const bool fits = app.icon && budget + app.icon->size() <= kIconBudget;
    if (fits) budget += app.icon->size();
    entries.push_back(listed(app, row.has_value(), fits));
  }
  co_return discovery_reply(std::move(entries), d.catalog_id);
}

}  // namespace

base::Awaitable<void> discover(Discovery d) {
  auto reply = co_await discovery(d);
  if (reply) {
    auto event = Event::unscoped(std::move(*reply));
    auto sent = co_await d.events.send(std::move(event));
    if (sent) co_return;
  }
  auto failed = Event::unscoped(error_reply(kDiscoveryFailed));
  (void)co_await d.events.send(std::move(failed));
}

// ---- the session task ----

namespace {

Steps built_in(Steps steps, const Limits& limits) {
  if (!steps.start_capture) steps.start_capture = page_capture(limits.capture);
  if (!steps.open)
    steps.open = [start = steps.start_capture](Opening& o) { return open_application(o, start); };
  if (!steps.discover) steps.discover = discover;
  return steps;
}

struct SessionArgs {
  Rows rows;
  std::filesystem::path data_folder;
  std::string stun;
  bool personal;
  Host host;
  Steps steps;
  Limits limits;
};

// The packet an event becomes; none when its route is not attached (decided now, as it is taken).
std::optional<media::Packet> route(const Supervisor& s, Event e) {
  if (auto* u = std::get_if<Event::Unscoped>(&e.value)) return media::Packet(std::move(u->value));
  if (auto* m = std::get_if<Event::Scoped>(&e.value)) {
    if (!s.routes.attached(m->route)) return std::nullopt;
    return media::Packet(scoped(m->route, std::move(m->message)));
  }
  auto& b = std::get<Event::Binary>(e.value);
  if (!s.routes.attached(b.route)) return std::nullopt;
  return media::Packet(std::move(b.bytes));
}

// Emits one packet; false when the owner is gone.
base::Awaitable<bool> emit(base::Sender<media::Packet>& packets, media::Packet packet) {
  co_return (co_await packets.send(std::move(packet))).has_value();
}

base::Awaitable<void> shut_down(Supervisor& s) {
  s.discovery.abort_all();
  std::vector<base::Task<void>> closing;
  for (auto& [id, worker] : s.workers)
    closing.push_back(base::spawn(s.executor, Worker::close(std::move(worker))));
  s.workers.clear();
  for (auto& t : closing) (void)co_await t.join();
}

base::Awaitable<void> run_session(SessionArgs args, pending_input::Queue<Request> pending,
                                  base::Sender<media::Packet> packets, base::StopReceiver stop) {
  auto executor = co_await base::asio::this_coro::executor;
  auto [events_tx, events_rx] = base::bounded<Event>(kEventCapacity);
  Supervisor s(executor, std::move(args.rows), std::move(args.data_folder), std::move(args.stun),
               args.personal, std::move(args.host), built_in(std::move(args.steps), args.limits),
               args.limits, std::move(events_tx));
  for (;;) {
    std::optional<media::Packet> out;
    if (s.discovery.empty()) {
      auto r = co_await base::race(base::stopped(stop), pending.pop(), events_rx.recv());
      if (r.index() == 0) break;
      if (r.index() == 1) {
        if (auto reply = s.command(std::move(std::get<1>(r)))) out = std::move(*reply);
      } else if (auto& e = std::get<2>(r)) {
        out = route(s, std::move(*e));
      }
    } else {
      auto r = co_await base::race(base::stopped(stop), s.discovery.join_next(), pending.pop(),
                                   events_rx.recv());
      if (r.index() == 0) break;
      if (r.index() == 2) {
        if (auto reply = s.command(std::move(std::get<2>(r)))) out = std::move(*reply);
      } else if (r.index() == 3) {
        if (auto& e = std::get<3>(r)) out = route(s, std::move(*e));
      }
    }
    if (out && !co_await emit(packets, std::move(*out))) break;
  }
  co_await shut_down(s);
}

}  // namespace

Session Session::start(const base::Executor& executor, Rows rows, std::filesystem::path data_folder,
                       std::string stun, bool personal, Host host, Steps steps, Limits limits) {
  pending_input::Queue<Request> pending;
  auto [packets_tx, packets_rx] = base::bounded<media::Packet>(kPacketCapacity);
  auto [stop_tx, stop_rx] = base::stop_signal();
  auto task = base::spawn(
      executor, run_session(SessionArgs{std::move(rows), std::move(data_folder), std::move(stun),
                                        personal, std::move(host), std::move(steps), limits},
                            pending, std::move(packets_tx), std::move(stop_rx)));
  return Session(std::move(pending), std::move(packets_rx),
                 base::StoppableTask(std::move(stop_tx), std::move(task)), limits.close);
}

base::Awaitable<void> Session::close(Session session) {
  co_await base::StoppableTask::close(std::move(session.task_), session.close_limit_);
}

}  // namespace corvane_bridge::session
