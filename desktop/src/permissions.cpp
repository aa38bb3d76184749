#include "permissions.hpp"

#include <signal.h>

#include "base/process.hpp"
#include "base/record.hpp"
#include "corvane_bridge/quenby.hpp"

namespace corvane_bridge_desktop::permissions {

namespace fs = std::filesystem;

base::Result<AccessibilityStatus> read_status(std::string_view text) {
  return base::record::from_text<AccessibilityStatus>(
      text, [](const base::json::Value& v) -> base::json::ReadResult<AccessibilityStatus> {
        AccessibilityStatus s;
        auto r = base::record::StructReader("struct AccessibilityStatus")
                     .field("accessibility",
                            base::record::into(s.accessibility, base::record::read_bool))
                     .unknown_keys(base::record::UnknownKeys::Refuse)
                     .read(v);
        if (!r) return std::unexpected(r.error());
        return s;
      });
}

fs::path bundled_binary() { return corvane_bridge::quenby::bundled_binary(); }

namespace {

struct Ran {
  base::ExitStatus status;
  std::string out;
};

base::Awaitable<base::Result<Ran>> run_agent(base::Child& child) {
  BASE_CO_TRY(std::string out, co_await child.stdout_pipe()->read_to_end(1 << 20));
  BASE_CO_TRY(base::ExitStatus status, co_await child.wait());
  co_return Ran{.status = status, .out = std::move(out)};
}

}  // namespace

base::Awaitable<base::Result<AccessibilityStatus>> query(fs::path program, bool prompt,
                                                         std::chrono::milliseconds limit) {
  constexpr std::string_view kCannotRun = "无法运行远程控制组件，请重新安装完整的桌面应用。";
  base::Command cmd{.program = program.string(),
                    .args = {prompt ? "--request-accessibility" : "--accessibility-status"}};
  cmd.stdin_ = base::Stdio::null;
  cmd.stdout_ = base::Stdio::pipe;
  cmd.stderr_ = base::Stdio::null;
  // Its own process group, so a time-out ends whatever it started too.
  cmd.new_session = true;
  const base::Executor ex = co_await base::asio::this_coro::executor;
  auto child = base::Child::spawn(ex, std::move(cmd));
  if (!child) co_return base::fail(std::string(kCannotRun));
  auto ran = co_await base::timeout(limit, run_agent(*child));
  if (!ran) {
    ::kill(-child->pid(), SIGKILL);
    child->kill(SIGKILL);
    (void)co_await child->wait();
    co_return base::fail("远程控制权限检测超时，请重试。");
  }
  if (!*ran) co_return base::fail(std::string(kCannotRun));
  if (!(*ran)->status.success()) {
    co_return base::fail("远程控制组件无法检测权限，请更新完整的桌面应用。");
  }
  auto parsed = read_status((*ran)->out);
  if (!parsed) co_return base::fail("远程控制组件返回了无效权限状态，请更新完整的桌面应用。");
  co_return *parsed;
}

base::Awaitable<base::Result<nlohmann::ordered_json>> accessibility_status(
    runtime::Desktop& desktop) {
  BASE_CO_TRY(auto status,
              co_await query(desktop.host_agent, false, desktop.limits.accessibility_query));
  co_return nlohmann::ordered_json{{"accessibility", status.accessibility}};
}

base::Awaitable<base::Result<void>> request_accessibility(webview::Shell& shell,
                                                          runtime::Desktop& desktop) {
  BASE_CO_TRY(auto status,
              co_await query(desktop.host_agent, true, desktop.limits.accessibility_query));
  if (status.accessibility) co_return base::Result<void>{};
  if (!shell.open(
          "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility")) {
    co_return base::fail("无法打开系统设置，请打开隐私与安全性中的辅助功能。");
  }
  co_return base::Result<void>{};
}

base::Result<void> reveal_accessibility_app(webview::Shell& shell) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("无法定位当前应用。");
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.empty() || contents.empty() || bundle.empty() || macos == contents ||
      contents == bundle) {
    return base::fail("无法定位当前应用。");
  }
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app") {
    return base::fail("请安装完整的 Corvane 桌面应用后授权。");
  }
  const fs::path canonical = fs::canonical(bundle, ec);
  // The file manager shows the bundle's folder; selecting the bundle itself has no Linux form.
  if (ec || !shell.open(canonical.parent_path().string())) {
    return base::fail("无法定位当前应用，请重新安装完整的 Corvane 桌面应用。");
  }
  return {};
}

}  // namespace corvane_bridge_desktop::permissions
