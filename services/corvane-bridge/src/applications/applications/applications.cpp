#include "corvane_bridge/applications.hpp"

#include <algorithm>
#include <utility>

#include "base/http.hpp"
#include "base/record.hpp"
#include "base/url.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/platform/macos.hpp"

namespace corvane_bridge::applications {

namespace record = base::record;

namespace {

constexpr std::string_view kTencentSigner =
    R"((?:^|,\s*)O=Tencent Technology \(Shenzhen\) Company Limited(?:,|$))";
constexpr std::string_view kOpenAiSigner = R"((?:^|,\s*)O="?OpenAI OpCo, LLC"?(?:,|$))";

}  // namespace

std::vector<Spec> supported() {
  std::vector<Spec> rows(3);
  Spec& workbuddy = rows[0];
  workbuddy.id = "workbuddy";
  workbuddy.name = "WorkBuddy";
  workbuddy.windows_executable = "WorkBuddy.exe";
  workbuddy.windows_signer = std::string(kTencentSigner);
  workbuddy.bundle_ids = {"com.tencent.workbuddy.mac"};
  workbuddy.team_id = "FN2V63AD2J";

  // ChatGPT and Codex by OpenAI: either bundle is accepted, looked up as "ChatGPT.app".
  Spec& chatgpt = rows[1];
  chatgpt.id = "chatgpt";
  chatgpt.name = "ChatGPT";
  chatgpt.windows_executable = "ChatGPT.exe";
  chatgpt.windows_signer = std::string(kOpenAiSigner);
  chatgpt.store_packages = {{"OpenAI.Codex", "OpenAI.Codex_2p2nqsd0c76g0"},
                            {"OpenAI.ChatGPT-Desktop", "OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0"}};
  chatgpt.bundle_ids = {"com.openai.codex", "com.openai.chat"};
  chatgpt.team_id = "2DC432GLL2";

  // No bundle identifier: on macOS never installed.
  Spec& workbuddy_ai = rows[2];
  workbuddy_ai.id = "workbuddy-ai";
  workbuddy_ai.name = "WorkBuddy AI";
  workbuddy_ai.windows_executable = "WorkBuddyAI.exe";
  workbuddy_ai.windows_signer = std::string(kTencentSigner);
  return rows;
}

base::json::ReadResult<Target> read_target(const base::json::Value& value, TargetKeys keys) {
  Target out;
  record::StructReader reader("struct Target");
  reader.field("id", record::into(out.id, record::read_string))
      .field("type", record::into(out.type, record::read_string));
  if (keys.title) reader.field("title", record::into(out.title, record::read_string));
  if (keys.url) reader.field("url", record::into(out.url, record::read_string));
  reader.field("webSocketDebuggerUrl",
               record::into(out.web_socket_debugger_url,
                            [](const base::json::Value& v) {
                              return record::read_option(v, record::read_string);
                            }),
               record::Presence::Default);
  if (auto r = reader.read(value); !r) return std::unexpected(r.error());
  return out;
}

base::Result<std::vector<Target>> parse_targets(std::string_view text, TargetKeys keys) {
  return record::from_text<std::vector<Target>>(text, [keys](const base::json::Value& v) {
    return record::read_vec(v, [keys](const base::json::Value& e) { return read_target(e, keys); });
  });
}

base::Awaitable<std::expected<std::string, FetchFailure>> fetch_devtools(
    std::uint16_t port, std::string_view path, std::size_t limit, std::string_view too_large,
    std::chrono::steady_clock::duration timeout) {
  using Failed = std::unexpected<FetchFailure>;
  auto client = base::http::Client::create({.timeout = timeout});
  if (!client) co_return Failed(FetchFailure{client.error().text(), false});
  base::http::Request request{.url =
                                  "http://127.0.0.1:" + std::to_string(port) + std::string(path)};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return Failed(FetchFailure{response.error().text, true});
  const unsigned status = response->status();
  if (status < 200 || status > 299)
    co_return Failed(FetchFailure{"HTTP status " + std::to_string(status), false});
  auto body = co_await response->read_body(limit);
  if (!body) {
    if (body.error().stage == base::http::Stage::TooLarge)
      co_return Failed(FetchFailure{std::string(too_large), false});
    co_return Failed(FetchFailure{body.error().text, true});
  }
  co_return std::move(*body);
}

base::Result<> validate_target(std::string_view url, std::uint16_t port, std::string_view id) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return base::fail(parsed.error());
  if (id.empty() || id.size() > 160) return base::fail("invalid target id");
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return base::fail("invalid target id");
  }
  const base::Url& u = *parsed;
  if (u.scheme() != "ws" || u.host() != "127.0.0.1" || u.port() != port ||
      u.path() != "/devtools/page/" + std::string(id) || !u.username().empty() ||
      !u.password().empty() || u.query() || u.fragment())
    return base::fail("页面不属于已核验的应用端口。");
  return {};
}

void Application::take(const base::Result<platform::Observation>& observed) {
  if (observed) {
    message = observed->message;
    process = observed->process;
    installed = observed->installed;
  } else {
    process.reset();
    installed = false;
    message = "无法核验本机应用，请重试。";
  }
}

namespace {

// How long a probe of the launched DevTools port waits for the connection, how often it is
// probed during a pause, and every how many pauses the instance is inspected while it is closed.
constexpr auto kPortProbe = std::chrono::milliseconds(100);
constexpr auto kProbeStep = std::chrono::milliseconds(25);
constexpr unsigned kLookEvery = 4;

// One pause of the launch wait. It ends early once the port starts to answer; a port that
// already answered before it (an inspection that failed all the same) gets the whole pause.
base::Awaitable<void> launch_pause(std::uint16_t port, std::chrono::steady_clock::duration pause,
                                   bool answered) {
  if (answered) {
    co_await base::sleep(pause);
    co_return;
  }
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return;
    co_await base::sleep(std::min<std::chrono::steady_clock::duration>(kProbeStep, end - now));
    if (co_await platform::port_answers(port, kPortProbe)) co_return;
  }
}

}  // namespace

base::Awaitable<void> Application::refresh() { take(co_await platform::macos::inspect(spec)); }

base::Awaitable<base::Result<>> Application::ensure_open() {
  // 1-2: one inspection serves both steps. The launch's own look would ask the same programs
  // the same questions a moment after the refresh did, so the refresh's answer is kept for it:
  // its failure is returned, as the second inspection's would be.
  auto observed = co_await platform::macos::inspect(spec);
  take(observed);
  if (process) co_return base::Result<>{};
  // 2: a running instance without a usable port is reported, never restarted here.
  BASE_CO_TRY(platform::Observation obs, std::move(observed));
  if (obs.running)
    co_return base::fail("应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。");
  if (!obs.executable) co_return base::fail("未找到可核验的应用安装。");
  // 3
  BASE_CO_TRY(platform::Launched launched,
              co_await platform::launch(*obs.executable, spec.profile));
  // 4: an inspection runs several system programs, and while the instance starts its DevTools
  // port is closed and each one finds nothing: then only every fourth pause ends in one (enough to
  // find an instance that listens elsewhere). A pause ends as soon as the port starts to answer,
  // so the instance is looked at the moment it can be verified. The round that finds the wait
  // over always looks: the port's short probe can miss a ready instance on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + limits.launch_wait;
  for (unsigned round = 0;; ++round) {
    const bool answers = co_await platform::port_answers(launched.port, kPortProbe);
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (answers || last || round % kLookEvery == 0) {
      co_await refresh();
      if (process) {
        if (process->port == launched.port) co_return base::Result<>{};
        co_return base::fail("应用启动端口与当前实例不匹配，已拒绝接入。");
      }
    }
    if (last) co_return base::fail("应用已启动，但调试接口尚未就绪，请稍后重试。");
    co_await launch_pause(launched.port, limits.launch_poll, answers);
  }
}

base::Awaitable<base::Result<>> Application::close_window(Window window) {
  if (auto r = validate_target(window.url, window.process.port, window.id); !r)
    co_return base::fail(r.error());
  BASE_CO_TRY(auto page, co_await cdp::Cdp::connect(window.url));
  co_await refresh();
  // The same run of the same program: the inspector port is no part of that identity.
  const auto& was = window.process;
  if (!process || process->pid != was.pid || process->port != was.port ||
      process->command != was.command || process->started != was.started) {
    co_await cdp::Cdp::close(std::move(page));
    co_return base::fail("应用身份已变化，已拒绝关闭窗口。");
  }
  auto params = base::json::Value::object({{"targetId", window.id}});
  auto closed = co_await page.call("Target.closeTarget", std::move(params));
  co_await cdp::Cdp::close(std::move(page));
  if (!closed) co_return base::fail(closed.error());
  const auto& success = closed->member("success");
  if (!success.is_bool() || !success.as_bool()) co_return base::fail("窗口未确认关闭，请重试。");
  co_return base::Result<>{};
}

}  // namespace corvane_bridge::applications
