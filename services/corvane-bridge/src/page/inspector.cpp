#include "corvane_bridge/inspector.hpp"

#include <utility>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/platform/macos.hpp"

namespace corvane_bridge::inspector {

namespace {

constexpr std::string_view kDisposeAll =
    "globalThis.__cvFileDialogHook?.dispose();globalThis.__cvNativeFiles?.dispose();"
    "globalThis.__cvDirectories?.dispose();true";
constexpr std::string_view kRenew =
    "!!globalThis.__cvFileDialogHook?.renew && (globalThis.__cvFileDialogHook.renew(),true)";
constexpr std::string_view kDisposeHook = "globalThis.__cvFileDialogHook?.dispose();true";

// Whether the running instance is still exactly the verified process.
base::Awaitable<base::Result<>> same_owner(const applications::Spec& spec,
                                           const platform::Process& process) {
  BASE_CO_TRY(auto seen, co_await platform::macos::inspect(spec));
  if (seen.process != process) co_return base::fail("main process ownership changed");
  co_return base::Result<>{};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The steps after the connection exists, up to the dialog hook (10 to 16 of attaching): the main
// execution context's id and the hook's text for the page.
struct Installed {
  std::uint64_t context = 0;
  std::string hook;
};
base::Awaitable<base::Result<Installed>> install(cdp::Cdp& connection, const std::string& target_id,
                                                 const applications::Spec& spec,
                                                 const platform::Process& process,
                                                 const Scripts& scripts) {
  // 10
  BASE_CO_CHECK(co_await same_owner(spec, process));
  // 11
  BASE_CO_TRY(const auto pid, co_await connection.evaluate("process.pid"));
  if (pid.kind() != base::json::Value::Kind::kUInt || pid.as_uint() != process.pid)
    co_return base::fail("main inspector process mismatch");
  // 12, 13
  BASE_CO_CHECK(co_await connection.call("Runtime.enable", base::json::Value::object({})));
  std::vector<std::uint64_t> contexts;
  for (const cdp::Event& e : connection.take_events()) {
    if (e.method != "Runtime.executionContextCreated") continue;
    const auto& id = e.params.member("context").member("id");
    if (id.kind() == base::json::Value::Kind::kUInt) contexts.push_back(id.as_uint());
  }
  if (contexts.size() != 1) co_return base::fail("ambiguous main execution context");
  const std::uint64_t context = contexts.front();
  // 14
  for (const std::string& name : scripts.bindings) {
    auto params = base::json::Value::object({{"executionContextId", context}, {"name", name}});
    BASE_CO_CHECK(co_await connection.call("Runtime.addBinding", std::move(params)));
  }
  // 15
  for (const std::string* script : {&scripts.native_files, &scripts.directories}) {
    BASE_CO_CHECK(co_await connection.evaluate(*script));
  }
  // 16
  co_return Installed{context,
                      replace_all(scripts.dialog_hook, kTargetPlaceholder,
                                  base::json::write_compact(base::json::Value(target_id)))};
}

// Clean-up after a failure from step 10 on: the three disposals, then the connection goes.
base::Awaitable<void> discard(cdp::Cdp& connection) {
  (void)co_await connection.evaluate(std::string(kDisposeAll));
  co_await cdp::Cdp::close(std::move(connection));
}

}  // namespace

base::Awaitable<base::Result<std::string>> main_target(std::uint16_t port) {
  // 4, 5
  auto body = co_await applications::fetch_devtools(
      port, "/json/list", kTargetListLimit, "inspector response too large", kLimits.http_timeout);
  if (!body) co_return base::fail(std::move(body.error().text));
  // 6
  BASE_CO_TRY(auto targets, applications::parse_targets(*body, {.title = false}));
  if (targets.size() > kTargetLimit) co_return base::fail("too many inspector targets");
  // 7
  const Target* node = nullptr;
  for (const Target& t : targets)
    if (t.type == "node") {
      node = &t;
      break;
    }
  if (!node) co_return base::fail("missing main inspector");
  if (!node->web_socket_debugger_url) co_return base::fail("missing inspector address");
  // 8
  BASE_CO_TRY(auto url, base::Url::parse(*node->web_socket_debugger_url));
  const bool owned = base::Uuid::parse(node->id).has_value() && url.scheme() == "ws" &&
                     url.host() == "127.0.0.1" && url.port() == port &&
                     url.path() == "/" + node->id && url.username().empty() &&
                     url.password().empty() && !url.query() && !url.fragment();
  if (!owned) co_return base::fail("invalid owned inspector target");
  co_return *node->web_socket_debugger_url;
}

base::Awaitable<base::Result<Inspector>> Inspector::connect(std::string target_id,
                                                            applications::Spec spec,
                                                            platform::Process process,
                                                            Scripts scripts) {
  auto preparing =
      prepare(std::move(target_id), std::move(spec), std::move(process), std::move(scripts));
  BASE_CO_TRY(auto prepared, co_await std::move(preparing));
  co_return co_await hook(std::move(prepared));
}

base::Awaitable<base::Result<Inspector::Prepared>> Inspector::prepare(std::string target_id,
                                                                      applications::Spec spec,
                                                                      platform::Process process,
                                                                      Scripts scripts) {
  // 1
  const std::string page =
      "ws://127.0.0.1:" + std::to_string(process.port) + "/devtools/page/" + target_id;
  if (auto r = applications::validate_target(page, process.port, target_id); !r)
    co_return base::fail(r.error());
  // 2
  if (!process.inspector)
    co_return base::fail("原生目录与文件入口需要主进程调试，请正常退出应用后从 CV 打开。");
  // 3
  BASE_CO_CHECK(co_await same_owner(spec, process));
  // 4 to 8
  BASE_CO_TRY(auto address, co_await main_target(*process.inspector));
  // 9
  BASE_CO_TRY(auto connection, co_await cdp::Cdp::connect_local(std::move(address), "inspector"));
  // 10 to 16
  auto installed = co_await install(connection, target_id, spec, process, scripts);
  if (!installed) {
    co_await discard(connection);
    co_return base::fail(installed.error());
  }
  co_return Prepared(std::move(connection), std::move(target_id), installed->context,
                     std::move(installed->hook));
}

base::Awaitable<base::Result<Inspector>> Inspector::hook(Prepared prepared) {
  // 17
  auto hooked = co_await prepared.cdp_.evaluate(std::move(prepared.hook_));
  if (!hooked) {
    co_await discard(prepared.cdp_);
    co_return base::fail(hooked.error());
  }
  co_return Inspector(std::move(prepared.cdp_), std::move(prepared.target_id_), prepared.context_);
}

base::Awaitable<void> Inspector::abandon(Prepared prepared) { co_await discard(prepared.cdp_); }

base::Awaitable<base::Result<>> Inspector::renew() {
  if (!cdp_) co_return base::fail(std::string(kClosed));
  BASE_CO_TRY(auto renewed, co_await cdp_->evaluate(std::string(kRenew)));
  if (!renewed.is_true()) co_return base::fail("native dialog hook expired");
  co_return base::Result<>{};
}

base::Awaitable<base::Result<base::json::Value>> Inspector::next_binding() {
  if (!cdp_) co_return base::fail(std::string(kClosed));
  for (;;) {
    BASE_CO_TRY(auto event, co_await cdp_->next_event());
    if (event.method == "Runtime.executionContextsCleared")
      co_return base::fail("main context changed");
    if (event.method == "Runtime.bindingCalled") co_return std::move(event.params);
  }
}

base::Awaitable<void> Inspector::close() {
  std::optional<cdp::Cdp> connection = std::move(cdp_);
  cdp_.reset();
  if (connection) {
    (void)co_await connection->evaluate(std::string(kDisposeHook));
    co_await cdp::Cdp::close(std::move(*connection));
  }
}

}  // namespace corvane_bridge::inspector
