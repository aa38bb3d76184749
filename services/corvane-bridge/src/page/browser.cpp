#include "corvane_bridge/browser.hpp"

#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "corvane_bridge/private_access.hpp"

namespace corvane_bridge::browser {

namespace fs = std::filesystem;
namespace record = base::record;
using base::json::Value;

namespace {

constexpr const char* kNotLaunched = "受控浏览器尚未启动。";
constexpr const char* kIdentityChanged = "受控浏览器身份已变化。";
constexpr const char* kProcessChanged = "浏览器进程已变化。";

struct Row {
  std::string_view id;
  std::string_view name;
  std::string_view windows_executable;
  std::string_view windows_signer;
  std::string_view bundle_id;
  std::string_view team_id;
};
constexpr Row kChrome{"chrome",
                      "Google Chrome",
                      "chrome.exe",
                      R"((?:^|,\s*)O=Google LLC(?:,|$))",
                      "com.google.Chrome",
                      "EQHXZ8M8AV"};
constexpr Row kEdge{"edge",
                    "Microsoft Edge",
                    "msedge.exe",
                    R"((?:^|,\s*)O=Microsoft Corporation(?:,|$))",
                    "com.microsoft.edgemac",
                    "UBF8T346G9"};

Candidate candidate(const fs::path& folder, const Row& row) {
  const std::string name(row.name);
  return Candidate{.executable = (folder / (name + ".app") / "Contents/MacOS" / name).string(),
                   .id = std::string(row.id),
                   .name = name,
                   .windows_executable = std::string(row.windows_executable),
                   .windows_signer = std::string(row.windows_signer),
                   .bundle_id = std::string(row.bundle_id),
                   .team_id = std::string(row.team_id)};
}

// HOME's Applications folder, when HOME names an absolute folder in valid text.
std::optional<fs::path> user_applications() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !base::text::is_valid_utf8(home)) return std::nullopt;
  const fs::path path(home);
  if (!path.is_absolute()) return std::nullopt;
  return path / "Applications";
}

base::json::ReadResult<std::string> read_version(const base::json::Value& value) {
  std::string url;
  auto r = record::StructReader("struct Version")
               .field("webSocketDebuggerUrl", record::into(url, record::read_string))
               .read(value);
  if (!r) return std::unexpected(r.error());
  return url;
}

// GET of a loopback DevTools document, the body capped at `limit` bytes.
base::Awaitable<base::Result<std::string>> get(std::uint16_t port, std::string_view path,
                                               std::size_t limit, std::string_view too_large) {
  auto body =
      co_await applications::fetch_devtools(port, path, limit, too_large, kLimits.http_timeout);
  if (!body) co_return base::fail(std::move(body.error().text));
  co_return std::move(*body);
}

bool same_instance(const applications::Application& app, const platform::Process& process) {
  return app.process && *app.process == process;
}

// The browser endpoint of the process in `held`, whose identity is checked before the endpoint
// is read and again once connected.
base::Awaitable<base::Result<cdp::Cdp>> connect_browser(Proof held) {
  BASE_CO_TRY(auto seen, co_await platform::macos::inspect(held.first));
  if (seen.process != held.second) co_return base::fail(kIdentityChanged);
  BASE_CO_TRY(auto endpoint, co_await browser_endpoint(held.second.port));
  BASE_CO_TRY(auto connection, co_await cdp::Cdp::connect_local(std::move(endpoint), "browser"));
  auto again = co_await platform::macos::inspect(held.first);
  if (!again || again->process != held.second) {
    co_await cdp::Cdp::close(std::move(connection));
    co_return base::fail(kProcessChanged);
  }
  co_return std::move(connection);
}

using Connecting = base::Task<base::Result<cdp::Cdp>>;

// Ends a browser connection started beside steps that failed or changed the browser: the attempt
// is stopped, or the connection it made is closed.
base::Awaitable<void> drop_connection(std::optional<Connecting>& connecting) {
  if (!connecting) co_return;
  connecting->abort();
  auto joined = co_await connecting->join();
  connecting.reset();
  if (joined && *joined) co_await cdp::Cdp::close(std::move(**joined));
}

}  // namespace

std::vector<Candidate> candidates() {
  const auto user = user_applications();
  const fs::path system("/Applications");
  std::vector<Candidate> out;
  for (const Row* row : {&kChrome, &kEdge}) {
    if (user) out.push_back(candidate(*user, *row));
    out.push_back(candidate(system, *row));
  }
  return out;
}

base::Result<base::Url> web_url(std::string_view text) {
  if (base::text::utf16_length(text) > 16384) return base::fail("网页链接过长。");
  auto url = base::Url::parse(text);
  if (!url) return base::fail(url.error());
  const bool web = url->scheme() == "http" || url->scheme() == "https";
  if (!web || !url->username().empty() || !url->password().empty() || url->host().empty())
    return base::fail("只支持 HTTP/HTTPS 网页链接。");
  return url;
}

base::Awaitable<base::Result<std::vector<Target>>> list_tabs(std::uint16_t port) {
  BASE_CO_TRY(auto body,
              co_await get(port, "/json/list", kTargetListLimit, "browser target list too large"));
  BASE_CO_TRY(auto all, applications::parse_targets(body, {.title = true, .url = true}));
  if (all.size() > kTabLimit) co_return base::fail("too many browser tabs");
  std::vector<Target> pages;
  for (Target& t : all)
    if (t.type == "page") pages.push_back(std::move(t));
  co_return pages;
}

base::Awaitable<base::Result<std::string>> browser_endpoint(std::uint16_t port) {
  BASE_CO_TRY(auto body, co_await get(port, "/json/version", kVersionLimit,
                                      "browser version response too large"));
  BASE_CO_TRY(auto endpoint, record::from_text<std::string>(body, read_version));
  BASE_CO_TRY(auto url, base::Url::parse(endpoint));
  if (url.host() != "127.0.0.1" || url.port() != port)
    co_return base::fail("浏览器调试地址不属于此进程。");
  co_return std::move(endpoint);
}

Controlled Controlled::from_proof(Proof proof) {
  Controlled b(fs::path{});
  b.application_.emplace(std::move(proof.first));
  b.launched_ = std::move(proof.second);
  return b;
}

base::Awaitable<base::Result<>> Controlled::choose() {
  for (const Candidate& c : candidates()) {
    std::error_code ec;
    if (!fs::is_regular_file(c.executable, ec)) continue;
    // 1: the private profile folder, never through a link.
    const fs::path profile = root_ / "browser" / c.id;
    if (fs::is_symlink(fs::symlink_status(profile, ec)))
      co_return base::fail("浏览器资料目录不能是链接。");
    fs::create_directories(profile, ec);
    if (ec) co_return base::fail(ec.message());
    if (fs::is_symlink(fs::symlink_status(profile, ec)))
      co_return base::fail("浏览器资料目录不能是链接。");
    BASE_CO_CHECK(private_access::restrict(profile, true));
    const fs::path canonical_profile = fs::canonical(profile, ec);
    if (ec) co_return base::fail(ec.message());
    // 2
    const fs::path executable = fs::canonical(c.executable, ec);
    if (ec) co_return base::fail(ec.message());
    // 3
    applications::Spec spec;
    spec.id = "bridge-browser-" + c.id;
    spec.name = c.name;
    spec.windows_executable = c.windows_executable;
    spec.windows_signer = c.windows_signer;
    spec.bundle_ids = {c.bundle_id};
    spec.team_id = c.team_id;
    spec.executable = base::text::utf8_lossy(executable.native());
    spec.profile = base::text::utf8_lossy(canonical_profile.native());
    applications::Application app(std::move(spec));
    co_await app.refresh();
    if (app.installed) {
      application_.emplace(std::move(app));
      co_return base::Result<>{};
    }
  }
  co_return base::fail("未找到可核验的 Google Chrome 或 Microsoft Edge 安装。");
}

base::Awaitable<base::Result<>> Controlled::ensure() {
  if (application_ && launched_) {
    co_await application_->refresh();
    if (same_instance(*application_, *launched_)) co_return base::Result<>{};
    launched_.reset();
    initial_tab_checked_ = false;
  } else if (!application_) {
    auto chosen = co_await choose();
    if (!chosen) co_return chosen;
  }
  auto opened = co_await application_->ensure_open();
  if (!opened) co_return opened;
  launched_ = application_->process;
  co_return base::Result<>{};
}

base::Awaitable<base::Result<applications::Window>> Controlled::open(std::string address) {
  // 1
  BASE_CO_TRY(const base::Url url, web_url(address));
  const std::string normalized = url.text();
  // 4 begins at once when a browser runs already: the connection's own identity checks bracket
  // its reads, so it needs nothing of 2 and 3. Its result is looked at only once they have passed,
  // and only when 2 kept that very browser (for another one, 4 starts again).
  auto ex = co_await boost::asio::this_coro::executor;
  const std::optional<Proof> early = proof();
  std::optional<Connecting> connecting;
  if (early) connecting.emplace(base::spawn(ex, connect_browser(*early)));
  // 2
  auto ensured = co_await ensure();
  if (!ensured) {
    co_await drop_connection(connecting);
    co_return base::fail(ensured.error());
  }
  if (!early || early->second != *launched_) {
    co_await drop_connection(connecting);
    connecting.emplace(base::spawn(ex, connect_browser(*proof())));
  }
  // 3
  auto tabs = co_await targets();
  if (!tabs) {
    co_await drop_connection(connecting);
    co_return base::fail(tabs.error());
  }
  std::optional<std::string> initial;
  if (!initial_tab_checked_ && tabs->size() == 1) {
    const std::string& first = tabs->front().url;
    if (first == "chrome://newtab/" || first == "edge://newtab/" || first == "about:blank")
      initial = tabs->front().id;
  }
  if (!tabs->empty()) {
    auto first = window(tabs->front());
    if (!first) {
      co_await drop_connection(connecting);
      co_return base::fail(first.error());
    }
  }
  // 4, 5
  BASE_CO_TRY(auto connected, co_await connecting->join());
  BASE_CO_TRY(cdp::Cdp connection, std::move(connected));
  Value params = Value::object({{"url", normalized}});
  auto created = co_await connection.call("Target.createTarget", std::move(params));
  co_await cdp::Cdp::close(std::move(connection));
  if (!created) co_return base::fail(created.error());
  const auto& id = created->member("targetId");
  if (!id.is_string()) co_return base::fail("浏览器未确认创建标签。");
  const std::string target_id = id.as_string();
  // 6
  initial_tab_checked_ = true;
  // 7
  std::optional<applications::Window> found;
  std::optional<applications::Window> initial_window;
  for (int lookup = 0; lookup < kLimits.tab_lookups && !found; ++lookup) {
    BASE_CO_TRY(auto listed, co_await windows());
    for (applications::Window& w : listed) {
      if (w.id == target_id) found = w;
      if (initial && w.id == *initial) initial_window = w;
    }
    if (!found) co_await base::sleep(kLimits.tab_lookup_sleep);
  }
  if (!found) co_return base::fail("浏览器标签尚未就绪，请重试。");
  // 8: best effort, once the new tab is listed.
  if (initial_window) (void)co_await close_window(*initial_window);
  co_return std::move(*found);
}

base::Awaitable<base::Result<std::vector<Target>>> Controlled::targets() {
  if (!launched_) co_return base::fail(kNotLaunched);
  co_await application_->refresh();
  if (!same_instance(*application_, *launched_)) co_return base::fail(kIdentityChanged);
  co_return co_await list_tabs(launched_->port);
}

base::Awaitable<base::Result<cdp::Cdp>> Controlled::socket() {
  auto held = proof();
  if (!held) co_return base::fail(kNotLaunched);
  co_return co_await connect_browser(std::move(*held));
}

base::Result<applications::Window> Controlled::window(Target target) const {
  if (!target.web_socket_debugger_url) return base::fail("browser tab has no debug address");
  if (auto r = applications::validate_target(*target.web_socket_debugger_url, launched_->port,
                                             target.id);
      !r)
    return base::fail(r.error());
  return applications::Window{
      .id = std::move(target.id),
      .title = std::string(base::text::cut_scalars(target.title, 100)),
      .url = std::move(*target.web_socket_debugger_url),
      .process = *launched_,
  };
}

base::Awaitable<base::Result<std::vector<applications::Window>>> Controlled::windows() {
  std::vector<applications::Window> out;
  if (!launched_) co_return out;
  BASE_CO_TRY(auto tabs, co_await targets());
  for (Target& t : tabs) {
    BASE_CO_TRY(auto w, window(std::move(t)));
    out.push_back(std::move(w));
  }
  co_return out;
}

base::Awaitable<base::Result<>> Controlled::verify(const applications::Window& w) {
  if (!launched_ || *launched_ != w.process) co_return base::fail("浏览器窗口不属于此连接。");
  if (!application_) co_return base::fail("浏览器已断开。");
  co_await application_->refresh();
  if (!same_instance(*application_, w.process)) co_return base::fail(kProcessChanged);
  co_return applications::validate_target(w.url, w.process.port, w.id);
}

base::Awaitable<base::Result<>> Controlled::activate(const applications::Window& w) {
  auto verified = co_await verify(w);
  if (!verified) co_return verified;
  BASE_CO_TRY(auto page, co_await cdp::Cdp::connect(w.url));
  Value params = Value::object({{"targetId", w.id}});
  auto done = co_await page.call("Target.activateTarget", std::move(params));
  co_await cdp::Cdp::close(std::move(page));
  if (!done) co_return base::fail(done.error());
  co_return base::Result<>{};
}

std::optional<Proof> Controlled::proof() const {
  if (!application_ || !launched_) return std::nullopt;
  return Proof{application_->spec, *launched_};
}

base::Awaitable<base::Result<>> Controlled::close_window(const applications::Window& w) {
  auto verified = co_await verify(w);
  if (!verified) co_return verified;
  co_return co_await application_->close_window(w);
}

base::Awaitable<base::Result<applications::WindowSnapshot>> snapshot(Browser& browser) {
  // 1
  BASE_CO_TRY(auto tabs, co_await browser.targets());
  BASE_CO_TRY(auto connection, co_await browser.socket());
  // 2
  auto infos = co_await connection.call("Target.getTargets", Value::object({}));
  co_await cdp::Cdp::close(std::move(connection));
  if (!infos) co_return base::fail(infos.error());
  applications::WindowSnapshot out;
  // 3
  const auto& list = infos->member("targetInfos").items();
  if (list.size() > kTargetInfoLimit) co_return base::fail("too many browser targets");
  for (const auto& info : list) {
    const auto& target = info.member("targetId");
    const auto& opener = info.member("openerId");
    if (!target.is_string() || !opener.is_string()) continue;
    for (const Target& t : tabs)
      if (t.id == target.as_string()) {
        out.owners[t.id] = opener.as_string();
        break;
      }
  }
  // 4, 5
  for (const Target& t : tabs) out.pages.push_back(t.id);
  for (Target& t : tabs) {
    if (t.url != "about:blank" && !web_url(t.url)) continue;
    BASE_CO_TRY(auto w, browser.window(std::move(t)));
    out.windows.push_back(std::move(w));
  }
  co_return out;
}

}  // namespace corvane_bridge::browser
