// The runtime's tables and the dispatch of device commands.
#include <atomic>
#include <cstddef>
#include <utility>

#include "base/memory.hpp"
#include "corvane_bridge/gateway.hpp"

namespace corvane_bridge::gateway {

using base::Uuid;
using base::json::Value;

namespace {

// gcc12-workaround: session commands and held records are built here, outside coroutines: g++ 12
// may destroy a braced temporary twice inside one.
using SessionCommand = session::Command;
SessionCommand discover_apps(bool refresh, const Uuid& request) {
  return SessionCommand{SessionCommand::DiscoverApps{refresh, request}};
}
SessionCommand open_app(const Uuid& route, const std::string& app) {
  return SessionCommand{SessionCommand::ApplicationOpen{route, app, session::Mode::Stream}};
}
SessionCommand app_input(const Uuid& route, const base::json::Value& command) {
  return SessionCommand{
      SessionCommand::ApplicationInput{route, application_capture::Queued::read(command)}};
}
SessionCommand app_detach(const Uuid& route) {
  return SessionCommand{SessionCommand::ApplicationDetach{route}};
}
Pending held(const Uuid& request) { return Pending{{}, std::chrono::steady_clock::now(), request}; }
DomEntry dom_entry(base::StopSender stop, base::StopReceiver done) {
  return DomEntry{std::move(stop), std::move(done)};
}
bool is_resize(const base::json::Value& c) {
  const auto* type = c.find("type");
  return type && type->is_string() && type->as_string() == "resize-window";
}

// Counts the DOM routes whose peer runs, in the whole program (the allocator is the program's).
class LiveRoute {
 public:
  LiveRoute() { routes().fetch_add(1); }
  ~LiveRoute() {
    if (live_) routes().fetch_sub(1);
  }
  LiveRoute(const LiveRoute&) = delete;
  LiveRoute& operator=(const LiveRoute&) = delete;
  // Ends this route's count; true when no other route runs.
  bool end() {
    live_ = false;
    return routes().fetch_sub(1) == 1;
  }

 private:
  static std::atomic<std::size_t>& routes() {
    static std::atomic<std::size_t> count{0};
    return count;
  }
  bool live_ = true;
};

// The frame keeps its own copy of the task function. Once the last route's peer and session are
// gone, the allocator gives back what their peak took (page records of many MB), off the io
// threads. Not while another route runs: the release locks each arena as it walks it (about a
// millisecond per MB given back), which would hold up that route's clicks.
base::Awaitable<Uuid> run_dom_peer(DomPeerTask task, DomPeerStart start) {
  LiveRoute live;
  const Uuid route = co_await task(std::move(start));
  if (live.end()) co_await base::run_blocking([] { base::release_free_memory(); });
  co_return route;
}

Value messages(std::vector<Value> list) {
  return Value::object({{"messages", Value::array(std::move(list))}});
}
Value no_messages() { return messages({}); }

bool closes_request(const Value& message) {
  const Value& inner = message.member("message");
  if (!inner.is_object()) return false;
  const Value& type = inner.member("type");
  if (type.is_text("error") || type.is_text("window-resized") || type.is_text("application-ready"))
    return true;
  return inner.member("state").is_text("offline");
}

}  // namespace

Runtime::Runtime(const base::Executor& executor, Settings settings)
    : executor_(executor), settings_(std::move(settings)), dom_tasks_(executor) {
  if (!settings_.dom_peer) settings_.dom_peer = dom_peer_task;
  if (!settings_.host) {
    service_.emplace(quenby::Service::start(executor_, settings_.data_folder, settings_.personal,
                                            settings_.limits.quenby));
    settings_.host = service_->host();
  }
  session_.emplace(start_session());
}

session::Session Runtime::start_session() {
  return session::Session::start(executor_, settings_.rows, settings_.data_folder, settings_.stun,
                                 settings_.personal, settings_.host, settings_.steps,
                                 settings_.limits.session);
}

base::Result<void> Runtime::push(session::Command command) {
  if (!session_->pending.push(session::Request::of(std::move(command))))
    return base::fail("设备忙碌");
  return {};
}

base::Awaitable<base::Result<std::optional<Value>>> Runtime::command(Outgoing outgoing,
                                                                     const Uuid& request,
                                                                     Command command) {
  using Out = base::Result<std::optional<Value>>;
  auto held_ok = [](base::Result<void> pushed) -> Out {
    if (!pushed) return std::unexpected(pushed.error());
    return std::optional<Value>();
  };
  auto matches = [this](const Uuid& id, const std::string& app) {
    auto r = routes.find(id);
    return r != routes.end() && r->second == app;
  };

  if (auto* d = std::get_if<Command::Discover>(&command.value)) {
    if (discovery) co_return base::fail("正在查询应用，请稍后重试。");
    discovery.emplace(held(request));
    co_return held_ok(push(discover_apps(d->refresh, request)));
  }
  if (auto* o = std::get_if<Command::Open>(&command.value)) {
    if (pending.contains(o->id)) co_return base::fail("应用正在打开");
    if (auto replaced = co_await replace_application(o->applicationId); !replaced)
      co_return std::unexpected(replaced.error());
    routes[o->id] = o->applicationId;
    pending[o->id] = held(request);
    co_return held_ok(push(open_app(o->id, o->applicationId)));
  }
  if (auto* i = std::get_if<Command::Input>(&command.value)) {
    if (!matches(i->id, i->applicationId)) co_return base::fail("应用控制页已失效");
    if (pending.contains(i->id)) co_return base::fail("窗口正在处理请求");
    if (!is_resize(i->command)) co_return base::fail("流管理通道只接收窗口尺寸请求");
    pending[i->id] = held(request);
    co_return held_ok(push(app_input(i->id, i->command)));
  }
  if (auto* d = std::get_if<Command::Detach>(&command.value)) {
    if (matches(d->id, d->applicationId)) {
      routes.erase(d->id);
      (void)push(app_detach(d->id));
    }
    co_return no_messages();
  }
  if (auto* o = std::get_if<Command::DomOffer>(&command.value)) {
    for (const auto& server : o->iceServers) BASE_CO_CHECK(server.validate());
    if (!protocol::valid_secret(o->key) || o->offer.size() > kOfferLimit)
      co_return base::fail("Invalid DOM offer");
    if (dom_peers.contains(o->id)) co_return base::fail("DOM 控制页已存在");
    if (auto replaced = co_await replace_application(o->applicationId); !replaced)
      co_return std::unexpected(replaced.error());
    routes[o->id] = o->applicationId;
    auto [stop_tx, stop_rx] = base::stop_signal();
    auto [done_tx, done_rx] = base::stop_signal();
    dom_peers.insert_or_assign(o->id, dom_entry(std::move(stop_tx), std::move(done_rx)));
    DomPeerStart start{o->id,
                       o->applicationId,
                       std::move(o->offer),
                       std::move(o->key),
                       std::move(o->iceServers),
                       settings_.rows,
                       settings_.data_folder,
                       settings_.stun,
                       settings_.personal,
                       settings_.host,
                       outgoing,
                       request,
                       std::move(stop_rx),
                       std::move(done_tx),
                       settings_.steps,
                       settings_.answering,
                       settings_.limits};
    dom_tasks_.spawn(run_dom_peer(settings_.dom_peer, std::move(start)));
    co_return std::optional<Value>();
  }
  if (auto* d = std::get_if<Command::DomClose>(&command.value)) {
    if (matches(d->id, d->applicationId)) {
      if (auto stopped = co_await stop_client(d->id); !stopped)
        co_return std::unexpected(stopped.error());
      routes.erase(d->id);
    }
    co_return no_messages();
  }
  if (auto* w = std::get_if<Command::OpenWorkspaceFolder>(&command.value)) {
    // macOS has no cloud-drive desktop; only a Windows bridge opens the folder.
    if (!settings_.windows_environment) co_return base::fail("云电脑桌面连接不可用");
    BASE_CO_CHECK(co_await open_workspace_folder_windows(settings_.windows_environment, w->space,
                                                         std::move(w->path),
                                                         settings_.limits.workspace_folder));
    co_return no_messages();
  }
  // paired
  co_return no_messages();
}

base::Awaitable<base::Result<void>> Runtime::stop_client(const Uuid& route) {
  auto entry = dom_peers.find(route);
  if (entry == dom_peers.end()) co_return base::Result<void>{};
  if (auto stop = std::exchange(entry->second.stop, std::nullopt))
    (void)stop->send(std::monostate{});
  auto done = co_await base::timeout(settings_.limits.dom_stop, base::stopped(entry->second.done));
  if (!done) co_return base::fail("旧 DOM 连接仍在关闭，请稍后重试。");
  dom_peers.erase(route);
  co_return base::Result<void>{};
}

base::Awaitable<base::Result<void>> Runtime::replace_application(const std::string& app) {
  std::vector<Uuid> shown;
  for (const auto& [route, id] : routes)
    if (id == app) shown.push_back(route);
  for (const auto& route : shown) {
    if (auto stopped = co_await stop_client(route); !stopped) co_return stopped;
    routes.erase(route);
    pending.erase(route);
    (void)push(app_detach(route));
  }
  co_return base::Result<void>{};
}

std::optional<Value> Runtime::accept(const media::Packet& packet) {
  const auto* message = std::get_if<Value>(&packet);
  if (!message || !message->is_object()) return std::nullopt;
  const Value& type = message->member("type");
  if (type.is_text("stream-applications") || type.is_text("error")) {
    if (!discovery) return std::nullopt;
    auto record = std::move(*discovery);
    discovery.reset();
    return answer_frame(record.request, messages(std::vector<Value>(1, *message)));
  }
  const Value& id = message->member("id");
  if (!id.is_string()) return std::nullopt;
  auto route = Uuid::parse(id.as_string());
  if (!route) return std::nullopt;
  auto entry = pending.find(*route);
  if (entry == pending.end()) return std::nullopt;
  entry->second.messages.push_back(*message);
  if (!closes_request(*message)) return std::nullopt;
  auto record = std::move(entry->second);
  pending.erase(entry);
  return answer_frame(record.request, messages(std::move(record.messages)));
}

base::Awaitable<void> Runtime::dom_task_ended(const Uuid& route) {
  auto entry = dom_peers.find(route);
  if (entry == dom_peers.end()) co_return;
  // Fired (or its sender gone) when the task ended through its own steps; a zero wait polls it.
  auto done = co_await base::timeout(std::chrono::steady_clock::duration::zero(),
                                     base::stopped(entry->second.done));
  if (!done) co_return;
  dom_peers.erase(entry);
  routes.erase(route);
}

void Runtime::expire(std::chrono::steady_clock::time_point now) {
  if (discovery && now - discovery->since > settings_.limits.held) discovery.reset();
  std::erase_if(pending,
                [&](const auto& p) { return now - p.second.since >= settings_.limits.held; });
}

void Runtime::forget_held() {
  pending.clear();
  discovery.reset();
}

base::Awaitable<void> Runtime::stop_dom(bool reap) {
  dom_peers.clear();  // every stop sender goes: each peer takes that as its stop
  auto drain = [](base::TaskSet<Uuid>& set) -> base::Awaitable<void> {
    while (co_await set.join_next()) {
    }
  };
  auto drained = co_await base::timeout(settings_.limits.dom_stop, drain(dom_tasks_));
  if (!drained) {
    // A peer inside blocking work ends only once that work returns: a stopping bridge does not
    // wait for it (the peer owns what it uses).
    dom_tasks_.abort_all();
    if (reap) co_await drain(dom_tasks_);
  }
}

base::Awaitable<void> Runtime::replace_session() {
  auto old = std::move(*session_);
  session_.emplace(start_session());
  co_await session::Session::close(std::move(old));
}

base::Awaitable<void> Runtime::close() {
  co_await stop_dom(false);
  if (session_) {
    auto s = std::move(*session_);
    session_.reset();
    co_await session::Session::close(std::move(s));
  }
  if (service_) {
    auto service = std::move(*service_);
    service_.reset();
    co_await quenby::Service::close(std::move(service));
  }
}

}  // namespace corvane_bridge::gateway
