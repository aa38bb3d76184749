// The operations of Native that talk to the application: installing the hook scripts into the
// page's contexts, renewing them, delivering answers and disposing them.
#include <array>
#include <string>

#include "base/json_ascii.hpp"
#include "corvane_bridge/native.hpp"
#include "corvane_bridge/native_scripts.hpp"

namespace corvane_bridge::native {

using base::json::Value;

namespace {

constexpr std::string_view kIsolatedWorld = "Electron Isolated Context";
constexpr std::string_view kClearFilesHook = "globalThis.__cvChatGptFilesHook?.dispose();true";
constexpr std::string_view kPreloadFunction =
    "window.__SENTRY_IPC__?.[\"sentry-ipc\"]?.sendRendererStart";
constexpr std::string_view kRenewFilesHook = "globalThis.__cvChatGptFilesHook?.renew() === true";
constexpr std::string_view kRenewInvokeHook =
    "!!globalThis.__cvChatGptExternalHook?.renew && "
    "(globalThis.__cvChatGptExternalHook.renew(),true)";
constexpr std::string_view kDisposeMainWorld =
    "globalThis.__cvChatGptFilesHook?.dispose();globalThis.__cvNativeFiles?.dispose();"
    "globalThis.__cvDirectories?.dispose();true";
constexpr std::string_view kDisposeIsolated = "globalThis.__cvChatGptExternalHook?.dispose();true";
// The hook global that answers each Kind.
constexpr std::array<std::string_view, 3> kAnswerGlobals = {"__cvNativeFiles", "__cvDirectories",
                                                            "__cvMenuRequests"};
constexpr std::size_t kMaxScopes = 16;
constexpr std::size_t kMaxScopeProperties = 128;

// Values enter evaluated text only as JSON text, escaped to ASCII, so no viewer text (a path,
// an item id) can end the literal or a line.
std::string js(const Value& value) { return base::json::write_compact_ascii(value); }

std::string answer(std::string_view global, const Value& id, const Value& result) {
  return "globalThis." + std::string(global) + "?.finish(" + js(id) + "," + js(result) +
         ") === true";
}

// Non-negative integers read as unsigned.
std::optional<std::uint64_t> non_negative(const Value& v) {
  if (v.kind() == Value::Kind::kUInt) return v.as_uint();
  return std::nullopt;
}

// A remote object's id: the "objectId" under `holder` ("result", "value").
std::optional<std::string> object_id(const Value& v, std::string_view holder) {
  const Value& id = v.member(holder).member("objectId");
  if (!id.is_string()) return std::nullopt;
  return id.as_string();
}

base::Awaitable<base::Result<>> add_binding(media::DevTools& cdp, std::string_view name,
                                            std::uint64_t context) {
  // Members sorted by key, as the page has always been sent them.
  Value params = Value::object({{"executionContextId", context}, {"name", name}});
  BASE_CO_CHECK(co_await cdp.call("Runtime.addBinding", std::move(params)));
  co_return base::Result<>{};
}

// Evaluates a fixed text; the string is built here, not inside the caller's co_await.
base::Awaitable<base::Result<Value>> run(media::DevTools& cdp, std::uint64_t context,
                                         std::string_view text) {
  std::string expression(text);
  co_return co_await Native::evaluate(cdp, context, std::move(expression));
}

base::Awaitable<base::Result<Value>> properties(media::DevTools& cdp, std::string id) {
  Value params = Value::object({{"objectId", std::move(id)}, {"ownProperties", true}});
  co_return co_await cdp.call("Runtime.getProperties", std::move(params));
}

}  // namespace

base::Awaitable<base::Result<Value>> Native::evaluate(media::DevTools& cdp, std::uint64_t context,
                                                      std::string expression) {
  Value params = Value::object({{"awaitPromise", true},
                                {"contextId", context},
                                {"expression", std::move(expression)},
                                {"returnByValue", true}});
  BASE_CO_TRY(auto reply, co_await cdp.call("Runtime.evaluate", std::move(params)));
  if (reply.find("exceptionDetails")) co_return base::fail("native preload evaluation failed");
  Value* value = reply.find("result");
  value = value ? value->find("value") : nullptr;
  co_return value != nullptr ? std::move(*value) : Value();
}

base::Awaitable<base::Result<>> Native::observe_context(media::DevTools& cdp, const Value& params) {
  if (!chatgpt) co_return base::Result<>{};
  const Value& context = params.member("context");
  if (!context.is_object()) co_return base::Result<>{};
  const Value& is_default = context.member("auxData").member("isDefault");
  const bool ours = context.member("auxData").member("frameId").is_text(frame_id);
  const auto value = non_negative(context.member("id"));
  if (ours && is_default.is_true()) {
    if (!value) co_return base::fail("invalid page context");
    page_context = *value;
    co_return co_await install_files(cdp, *value);
  }
  if (ours && is_default.is_bool() && !is_default.as_bool() &&
      context.member("name").is_text(kIsolatedWorld)) {
    if (!value) co_return base::fail("invalid preload context");
    std::string group = "cv-native-" + std::to_string(*value);
    co_return co_await install(cdp, *value, std::move(group));
  }
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Native::install_files(media::DevTools& cdp, std::uint64_t context) {
  if (auto r = co_await run(cdp, context, kClearFilesHook); !r)
    co_return std::unexpected(r.error());
  for (auto name : {kFileBinding, kDirectoryBinding}) {
    if (auto r = co_await add_binding(cdp, name, context); !r) co_return r;
  }
  for (auto script : {scripts::native_files(), scripts::directories()}) {
    BASE_CO_CHECK(co_await run(cdp, context, script));
  }
  BASE_CO_TRY(auto hooked, co_await run(cdp, context, scripts::attachments_hook()));
  files_hook = hooked.is_true();
  co_return base::Result<>{};
}

namespace {

// The search of step 1 to 5: the ipcRenderer's object id, none when the page has none.
base::Awaitable<base::Result<std::optional<std::string>>> find_ipc(media::DevTools& cdp,
                                                                   std::uint64_t context,
                                                                   const std::string& group) {
  using Found = std::optional<std::string>;
  Value params = Value::object(
      {{"contextId", context}, {"expression", kPreloadFunction}, {"objectGroup", group}});
  BASE_CO_TRY(auto preload, co_await cdp.call("Runtime.evaluate", std::move(params)));
  auto function = object_id(preload, "result");
  if (!function) co_return Found{};
  BASE_CO_TRY(auto own, co_await properties(cdp, *function));
  std::optional<std::string> scopes;
  for (const auto& p : own.member("internalProperties").items()) {
    if (p.member("name").is_text("[[Scopes]]")) {
      scopes = object_id(p, "value");
      break;
    }
  }
  if (!scopes) co_return Found{};
  BASE_CO_TRY(auto list, co_await properties(cdp, *scopes));
  const auto& entries = list.member("result").items();
  for (std::size_t i = 0; i < entries.size() && i < kMaxScopes; ++i) {
    const Value& scope = entries[i];
    auto scope_id = object_id(scope, "value");
    if (!scope.member("value").member("description").is_text("Closure") || !scope_id) continue;
    BASE_CO_TRY(auto vars, co_await properties(cdp, *scope_id));
    const auto& items = vars.member("result").items();
    for (std::size_t j = 0; j < items.size() && j < kMaxScopeProperties; ++j) {
      const Value& item = items[j];
      auto candidate = object_id(item, "value");
      if (!item.member("value").member("type").is_text("object") || !candidate) continue;
      Value call = Value::object({{"functionDeclaration", scripts::ipc_renderer()},
                                  {"objectGroup", group},
                                  {"objectId", *candidate}});
      BASE_CO_TRY(auto got, co_await cdp.call("Runtime.callFunctionOn", std::move(call)));
      if (auto ipc = object_id(got, "result")) co_return ipc;
    }
  }
  co_return Found{};
}

}  // namespace

base::Awaitable<base::Result<>> Native::install(media::DevTools& cdp, std::uint64_t context,
                                                std::string group) {
  auto outcome = co_await hook_ipc(cdp, context, group);
  Value release = Value::object({{"objectGroup", group}});
  (void)co_await cdp.call("Runtime.releaseObjectGroup", std::move(release));
  co_return outcome;
}

base::Awaitable<base::Result<>> Native::hook_ipc(media::DevTools& cdp, std::uint64_t context,
                                                 const std::string& group) {
  BASE_CO_TRY(auto ipc, co_await find_ipc(cdp, context, group));
  if (!ipc) co_return base::Result<>{};
  for (auto name : {kFileBinding, kDirectoryBinding, kMenuBinding, kChatGptExternalBinding}) {
    if (auto r = co_await add_binding(cdp, name, context); !r) co_return r;
  }
  for (auto script : {scripts::native_files(), scripts::directories(), scripts::menu_requests()}) {
    BASE_CO_CHECK(co_await run(cdp, context, script));
  }
  Value call = Value::object({{"functionDeclaration", scripts::ipc_invoke_hook()},
                              {"objectId", *ipc},
                              {"returnByValue", true}});
  BASE_CO_TRY(auto hooked, co_await cdp.call("Runtime.callFunctionOn", std::move(call)));
  if (hooked.find("exceptionDetails") || !hooked.member("result").member("value").is_true())
    co_return base::fail("native hook installation failed");
  preload_context = context;
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Native::finish(media::DevTools& cdp, base::Uuid id, Kind kind,
                                               Value result) {
  auto entry = pending.find(id);
  if (entry == pending.end()) co_return base::fail("native request expired");
  if (entry->second.first != kind) co_return base::fail("native request kind mismatch");
  const std::uint64_t context = entry->second.second;
  std::string expression =
      answer(kAnswerGlobals[static_cast<std::size_t>(kind)], Value(id.to_string()), result);
  // An answer that could not be evaluated may be tried again (the viewer's retry of a folder
  // the application refused); once the script has answered, the request is over.
  BASE_CO_TRY(auto done, co_await evaluate(cdp, context, std::move(expression)));
  pending.erase(id);
  if (!done.is_true()) co_return base::fail("source native request expired");
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Native::renew(media::DevTools& cdp) {
  if (page_context) {
    const std::uint64_t context = *page_context;
    if (files_hook) {
      BASE_CO_TRY(auto renewed, co_await run(cdp, context, kRenewFilesHook));
      files_hook = renewed.is_true();
    }
    if (!files_hook) {
      // The hook lost its place: what waited in that context cannot be answered any more.
      std::erase_if(pending, [&](const auto& e) { return e.second.second == context; });
      if (auto r = co_await install_files(cdp, context); !r) co_return r;
    }
  }
  if (preload_context) {
    const std::uint64_t context = *preload_context;
    BASE_CO_TRY(auto renewed, co_await run(cdp, context, kRenewInvokeHook));
    if (!renewed.is_true()) {
      // The lease lapsed while the page could run nothing (a JavaScript dialog held it past
      // 15 s): the hook gave the application its own menus and pickers back and answered what
      // waited with nothing. Without a new hook they would stay the application's own. What
      // waited is still closed by its expiry; the new hook knows none of it.
      co_return co_await install(cdp, context, "cv-native-" + std::to_string(context));
    }
  }
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Native::finish_external(media::DevTools& cdp, std::uint64_t id,
                                                        bool opened) {
  if (!external_pending.contains(id)) co_return base::fail("external request expired");
  if (!preload_context) co_return base::fail("external context expired");
  const std::string_view global = chatgpt ? "__cvChatGptExternalHook" : "__cvExternalHook";
  std::string expression = answer(global, Value(id), Value(opened));
  auto done = co_await evaluate(cdp, *preload_context, std::move(expression));
  external_pending.erase(id);
  if (!done) co_return std::unexpected(done.error());
  if (!done->is_true()) co_return base::fail("source external request expired");
  co_return base::Result<>{};
}

base::Awaitable<void> Native::close(media::DevTools& cdp) {
  if (page_context) (void)co_await run(cdp, *page_context, kDisposeMainWorld);
  if (preload_context) (void)co_await run(cdp, *preload_context, kDisposeIsolated);
  reset();
}

}  // namespace corvane_bridge::native
