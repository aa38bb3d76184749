// The windows of a verified instance: its DevTools pages that the user actually sees, one per
// operating-system window.
#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/platform/macos.hpp"

namespace corvane_bridge::applications {

namespace {

constexpr std::size_t kTargetListBytes = 1'048'576;
constexpr std::size_t kTargets = 64;
constexpr std::size_t kTitleChars = 100;
constexpr auto kHttpTimeout = std::chrono::seconds(3);
constexpr std::string_view kUnmatched =
    "应用已运行，但未能确认窗口与内容页的对应关系。请将主窗口恢复到前台后重试。";
constexpr std::string_view kWaitTimedOut = "等待可接入的应用窗口超时，请确认应用已打开后重试。";

// A failed look, and whether waiting may ride it out (the instance may still be starting).
struct LookFailure {
  base::Error error;
  bool transient = false;
};
using Look = std::expected<WindowSnapshot, LookFailure>;

std::unexpected<LookFailure> lasting(std::string text) {
  return std::unexpected(LookFailure{base::Error(std::move(text)), false});
}
std::unexpected<LookFailure> passing(std::string text) {
  return std::unexpected(LookFailure{base::Error(std::move(text)), true});
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Whether the target list no longer holds `id`: a page closed after the list was read refuses its
// connection. An unreadable list proves nothing.
base::Awaitable<bool> target_gone(std::uint16_t port, const std::string& id) {
  auto body = co_await fetch_devtools(port, "/json/list", kTargetListBytes, "target list too large",
                                      kHttpTimeout);
  if (!body) co_return false;
  auto targets = parse_targets(*body);
  if (!targets) co_return false;
  co_return std::none_of(targets->begin(), targets->end(),
                         [&](const Target& t) { return t.id == id; });
}

bool transient_socket_error(const base::Error& e) {
  const std::string& t = e.text();
  return t == cdp::kConnectionFailed || t == cdp::kConnectionClosed || t == cdp::kConnectElapsed;
}

base::Awaitable<Look> look(const Application& app, bool waiting) {
  if (!app.process) co_return lasting(app.message);
  const platform::Process process = *app.process;

  auto body = co_await fetch_devtools(process.port, "/json/list", kTargetListBytes,
                                      "target list too large", kHttpTimeout);
  if (!body) {
    if (body.error().transient) co_return passing(std::move(body.error().text));
    co_return lasting(std::move(body.error().text));
  }
  auto targets = parse_targets(*body);
  if (!targets) co_return lasting(targets.error().text());
  if (targets->size() > kTargets) co_return lasting("too many targets");

  WindowSnapshot snapshot;
  for (const auto& t : *targets)
    if (t.type == "page") snapshot.pages.push_back(t.id);

  std::set<std::string> taken;
  std::set<std::string> gone;
  bool no_window = false;
  for (const auto& t : *targets) {
    if (t.type != "page" || !t.web_socket_debugger_url) continue;
    const std::string& url = *t.web_socket_debugger_url;
    if (auto ok = validate_target(url, process.port, t.id); !ok)
      co_return lasting(ok.error().text());
    auto connected = co_await cdp::Cdp::connect(url);
    if (!connected) {
      if (transient_socket_error(connected.error())) co_return passing(connected.error().text());
      if (co_await target_gone(process.port, t.id)) {
        gone.insert(t.id);
        continue;
      }
      co_return lasting(connected.error().text());
    }
    cdp::Cdp page = std::move(*connected);

    std::optional<std::string> key;
    bool minimized = false;
    bool needs_focus = false;
    auto info = co_await page.window_info(t.id);
    if (info) {
      if (!*info || (*info)->is_null()) {
        key = t.id;
        needs_focus = true;
        no_window = true;
      } else if (const auto& id = (*info)->member("windowId");
                 id.kind() == base::json::Value::Kind::kUInt) {
        // A negative id reads as kInt: not a window.
        key = "window:" + std::to_string(id.as_uint());
        const auto& state = (*info)->member("bounds").member("windowState");
        minimized = state.is_string() && state.as_string() == "minimized";
      }
      // Otherwise "not a window": the page is skipped.
    }
    bool visible = false;
    if (key) {
      std::string probe = std::string(
                              "window.top===window && document.visibilityState==='visible' && "
                              "innerWidth>0 && innerHeight>0 && (!") +
                          (needs_focus ? "true" : "false") + " || document.hasFocus())";
      auto value = co_await page.evaluate(std::move(probe));
      visible = value && value->is_bool() && value->as_bool() && !minimized;
    }
    co_await cdp::Cdp::close(std::move(page));
    if (!visible || !taken.insert(*key).second) continue;
    snapshot.windows.push_back(Window{t.id, first_chars(t.title, kTitleChars), url, process});
  }
  std::erase_if(snapshot.pages, [&](const std::string& id) { return gone.contains(id); });
  if (!waiting && snapshot.windows.empty() && no_window) co_return lasting(std::string(kUnmatched));
  co_return snapshot;
}

base::Awaitable<base::Result<std::vector<Window>>> wait_loop(
    const Application& app, std::chrono::steady_clock::duration pause) {
  for (;;) {
    auto one = co_await look(app, true);
    if (one) {
      if (!one->windows.empty()) co_return std::move(one->windows);
      co_await base::sleep(pause);
      continue;
    }
    if (!one.error().transient) co_return base::fail(one.error().error);
    if (!app.process) co_return base::fail("应用进程未就绪。");
    BASE_CO_TRY(auto alive, co_await platform::macos::process_alive(*app.process));
    if (!alive) co_return base::fail("应用已退出，请重新打开。");
    co_await base::sleep(pause);
  }
}

}  // namespace

base::Awaitable<base::Result<WindowSnapshot>> Application::snapshot_verified(bool waiting) const {
  auto one = co_await look(*this, waiting);
  if (!one) co_return base::fail(one.error().error);
  co_return std::move(*one);
}

base::Awaitable<base::Result<WindowSnapshot>> Application::snapshot() {
  co_await refresh();
  co_return co_await snapshot_verified(false);
}

base::Awaitable<base::Result<std::vector<Window>>> Application::wait_windows(
    std::chrono::steady_clock::duration total, std::chrono::steady_clock::duration pause) const {
  auto body = wait_loop(*this, pause);
  auto waited = co_await base::timeout(total, std::move(body));
  if (!waited) co_return base::fail(std::string(kWaitTimedOut));
  co_return std::move(*waited);
}

}  // namespace corvane_bridge::applications
