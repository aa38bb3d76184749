// The panel's 13 commands and their dispatcher.
#include <memory>

#include "corvane_bridge/cv_api.hpp"
#include "permissions.hpp"
#include "runtime.hpp"

namespace corvane_bridge_desktop::runtime {

namespace status = corvane_bridge::status;

nlohmann::ordered_json view(std::string_view server, std::string_view name, bool autostart,
                            const Snapshot& snapshot, bool visible, bool always_on_top) {
  nlohmann::ordered_json j;
  j["productName"] = kProductName;
  j["server"] = server;
  j["name"] = name;
  j["version"] = kVersion;
  j["autostart"] = autostart;
  j["status"] = status::to_json(snapshot).to_ordered();
  j["visible"] = visible;
  j["alwaysOnTop"] = always_on_top;
  return j;
}

base::Awaitable<base::Result<nlohmann::ordered_json>> snapshot(webview::Shell& shell,
                                                               Desktop& desktop) {
  auto guard = co_await desktop.lock.lock();
  const std::string server = desktop.runtime.server;
  const std::string name = desktop.runtime.name;
  auto autostart = shell.login_item_enabled();
  if (!autostart) co_return base::fail("无法读取登录后启动设置");
  const Snapshot current = desktop.runtime.snapshot.borrow();
  bool visible = false, on_top = false;
  if (auto w = shell.window(kPanel)) {
    visible = w->is_visible().value_or(false);
    on_top = w->is_always_on_top().value_or(false);
  }
  co_return view(server, name, *autostart, current, visible, on_top);
}

base::Awaitable<base::Result<void>> disconnect(Desktop& desktop, base::Uuid connection_id) {
  constexpr std::string_view kEnded = "该连接已结束，请刷新后重试。";
  auto guard = co_await desktop.lock.lock();
  const Snapshot current = desktop.runtime.snapshot.borrow();
  if (!current.connectionId || *current.connectionId != connection_id) {
    co_return base::fail(std::string(kEnded));
  }
  if (!desktop.runtime.running) co_return base::fail(with_product("{} 未运行"));
  base::Sender<status::Disconnect> sender = desktop.runtime.running->disconnect;
  guard.unlock();
  auto [reply_tx, reply_rx] = base::oneshot<bool>();
  if (!sender.try_send(
          status::Disconnect{.connectionId = connection_id, .reply = std::move(reply_tx)})) {
    co_return base::fail("暂时无法断开，请稍后重试。");
  }
  auto answer = co_await reply_rx.recv();
  if (!answer || !*answer) co_return base::fail(std::string(kEnded));
  co_return base::Result<void>{};
}

base::Awaitable<base::Result<void>> unpair(webview::Shell& shell, Desktop& desktop) {
  auto guard = co_await desktop.lock.lock();
  if (!desktop.runtime.running || !desktop.runtime.snapshot.borrow().paired) {
    co_return base::fail("这台电脑当前没有配对，请刷新后重试。");
  }
  co_await stop(desktop.runtime);
  const std::string server = desktop.runtime.server;
  guard.unlock();

  base::Result<void> outcome;
  {
    auto identity =
        corvane_bridge::identity::DeviceIdentity::open(desktop.identity_directory(server), server);
    if (!identity) {
      outcome = base::fail("无法读取本机电脑身份。");
    } else if (auto api =
                   corvane_bridge::cv_api::CvApi::create(server, identity->identity().secret);
               !api) {
      outcome = base::fail("无法连接 Corvane 服务。");
    } else {
      const corvane_bridge::protocol::Action action =
          corvane_bridge::protocol::Unpair{.id = identity->identity().id};
      auto answer = co_await api->request(action);
      if (!answer) {
        outcome = base::fail(answer.error().text());
      } else if (answer->is_paired()) {
        outcome = base::fail("服务端未确认解除配对，请稍后重试。");
      }
    }
    // The identity (and its run lock) goes here, before the restart opens it again.
  }
  auto restarted = co_await start_bridge(shell, desktop, server);
  if (!outcome) co_return outcome;
  co_return restarted;
}

base::Awaitable<base::Result<void>> open_workspace(webview::Shell& shell, Desktop& desktop) {
  std::string server;
  {
    auto guard = co_await desktop.lock.lock();
    server = desktop.runtime.server;
  }
  if (!shell.open(server + "/workspace")) {
    co_return base::fail("无法打开浏览器，请手动打开 Corvane 网页。");
  }
  co_return base::Result<void>{};
}

void hide_panel(webview::Shell& shell, std::string_view window) {
  if (auto w = shell.window(window)) (void)w->hide();
}

void quit_bridge(webview::Shell& shell) { shell.request_exit(0); }

base::Result<bool> set_autostart(webview::Shell& shell, Desktop& desktop, bool enabled) {
  BASE_TRY(mark_autostart_initialized(desktop.autostart_marker_path));
  auto changed = enabled ? shell.enable_login_item() : shell.disable_login_item();
  if (!changed) return base::fail("无法修改登录后启动设置");
  auto now = shell.login_item_enabled();
  if (!now) return base::fail("无法确认登录后启动设置");
  return *now;
}

base::Result<void> open_data(webview::Shell& shell, Desktop& desktop) {
  std::error_code ec;
  fs::create_directories(desktop.data_dir, ec);
  if (ec || !shell.open(fs::absolute(desktop.data_dir, ec).string())) {
    return base::fail("无法打开本地数据目录");
  }
  return {};
}

bool trusted_caller(const webview::Shell& shell, const webview::Call& call) {
  const std::string origin = std::string(shell.app_scheme()) + "://localhost/";
  return call.top_frame && call.window == kPanel && call.url.starts_with(origin);
}

namespace {

using Json = nlohmann::ordered_json;

// Runs an async command as a task and answers when it ends.
template <typename T>
void spawn_command(base::Runtime& rt, webview::Reply reply, base::Awaitable<base::Result<T>> body) {
  rt.spawn(
        [](webview::Reply reply, base::Awaitable<base::Result<T>> body) -> base::Awaitable<void> {
          auto r = co_await std::move(body);
          if (!r) {
            reply(std::unexpected(r.error()));
          } else if constexpr (std::is_void_v<T>) {
            reply(Json(nullptr));
          } else {
            reply(Json(*r));
          }
        }(std::move(reply), std::move(body)))
      .detach();
}

}  // namespace

bool dispatch(base::Runtime& rt, webview::Shell& shell, Desktop& desktop, const webview::Call& call,
              webview::Reply reply) {
  if (!trusted_caller(shell, call)) return false;
  const std::string& c = call.command;
  const nlohmann::json& args = call.args;
  auto arg = [&](const char* key) -> const nlohmann::json* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  if (c == "snapshot") {
    spawn_command(rt, std::move(reply), snapshot(shell, desktop));
  } else if (c == "start_bridge") {
    const nlohmann::json* server = arg("server");
    if (server == nullptr || !server->is_string()) {
      reply(base::fail("invalid args `server` for command `start_bridge`: expected a string"));
      return true;
    }
    spawn_command(rt, std::move(reply), start_bridge(shell, desktop, server->get<std::string>()));
  } else if (c == "stop_bridge") {
    spawn_command(rt, std::move(reply), [](Desktop& d) -> base::Awaitable<base::Result<void>> {
      co_await shutdown(d);
      co_return base::Result<void>{};
    }(desktop));
  } else if (c == "disconnect") {
    const nlohmann::json* id = arg("connectionId");
    auto uuid = id != nullptr && id->is_string() ? base::Uuid::parse(id->get<std::string>())
                                                 : base::Result<base::Uuid>(base::fail(""));
    if (!uuid) {
      reply(base::fail("invalid args `connectionId` for command `disconnect`: expected a UUID"));
      return true;
    }
    spawn_command(rt, std::move(reply), disconnect(desktop, *uuid));
  } else if (c == "unpair") {
    spawn_command(rt, std::move(reply), unpair(shell, desktop));
  } else if (c == "open_workspace") {
    spawn_command(rt, std::move(reply), open_workspace(shell, desktop));
  } else if (c == "accessibility_status") {
    spawn_command(rt, std::move(reply), permissions::accessibility_status(desktop));
  } else if (c == "request_accessibility") {
    spawn_command(rt, std::move(reply), permissions::request_accessibility(shell, desktop));
  } else if (c == "hide_panel") {
    hide_panel(shell, call.window);
    reply(Json(nullptr));
  } else if (c == "quit_bridge") {
    quit_bridge(shell);
    reply(Json(nullptr));
  } else if (c == "set_autostart") {
    const nlohmann::json* enabled = arg("enabled");
    if (enabled == nullptr || !enabled->is_boolean()) {
      reply(base::fail("invalid args `enabled` for command `set_autostart`: expected a boolean"));
      return true;
    }
    auto r = set_autostart(shell, desktop, enabled->get<bool>());
    reply(r ? base::Result<Json>(Json(*r)) : std::unexpected(r.error()));
  } else if (c == "open_data") {
    auto r = open_data(shell, desktop);
    reply(r ? base::Result<Json>(Json(nullptr)) : std::unexpected(r.error()));
  } else if (c == "reveal_accessibility_app") {
    auto r = permissions::reveal_accessibility_app(shell);
    reply(r ? base::Result<Json>(Json(nullptr)) : std::unexpected(r.error()));
  } else {
    return false;
  }
  return true;
}

}  // namespace corvane_bridge_desktop::runtime
