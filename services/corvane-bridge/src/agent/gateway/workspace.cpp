// The Windows form of "open-workspace-folder": finds the cloud-drive folder under the user's
// profile and shows it in explorer.exe.
#include <algorithm>
#include <exception>
#include <utility>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "corvane_bridge/gateway.hpp"

namespace corvane_bridge::gateway {

namespace fs = std::filesystem;

namespace {

// Texts from the environment and the service are UTF-8, whatever the system's code page.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// A variable that is unset or empty names no folder (an empty one would make the root relative
// to the bridge's working folder).
std::optional<std::string> folder_variable(const Environment& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Both canonical: `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

}  // namespace

base::Result<fs::path> open_workspace_folder(const Environment& environment, WorkspaceSpace space,
                                             std::string_view path) {
  auto profile = folder_variable(environment, "USERPROFILE");
  if (!profile) return base::fail("Windows 用户目录不可用");
  const fs::path root = utf8_path(*profile) / utf8_path("云盘文件") /
                        utf8_path(space == WorkspaceSpace::Personal ? "我的文件" : "共享文件");
  fs::path target = root;
  for (const auto& component : BASE_TRY(workspace_components(path))) target /= utf8_path(component);

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return base::fail("云盘目录不可用");
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec) return base::fail("目标目录不可用");
  if (!within(canonical_root, canonical_target) || !fs::is_directory(canonical_target, ec))
    return base::fail("目标目录无效");
  return canonical_target;
}

base::Awaitable<base::Result<void>> open_workspace_folder_windows(
    Environment environment, WorkspaceSpace space, std::string path,
    std::chrono::steady_clock::duration wait) {
  // Posted, not awaited with run_blocking: a look-up stuck on an unreachable drive must not hold
  // the command channel past the limit (run_blocking cannot be cut short).
  auto [tx, rx] = base::oneshot<base::Result<fs::path>>();
  base::Runtime* rt = co_await base::current_runtime();
  base::asio::post(rt->blocking_pool(),
                   [tx = std::move(tx), environment, space, path = std::move(path)]() mutable {
                     base::Result<fs::path> found = base::fail("workspace folder look-up failed");
                     try {
                       found = open_workspace_folder(environment, space, path);
                     } catch (const std::exception& e) {
                       found = base::fail(e.what());
                     } catch (...) {
                     }
                     (void)tx.send(std::move(found));
                   });
  auto waited = co_await base::timeout(wait, rx.recv());
  if (!waited) co_return base::fail("读取云盘目录超时");
  if (!*waited) co_return base::fail(waited->error());
  BASE_CO_TRY(const fs::path folder, std::move(**waited));

  auto system_root = folder_variable(environment, "SystemRoot");
  if (!system_root) co_return base::fail("Windows 系统目录不可用");
  base::Command explorer;
  explorer.program = (utf8_path(*system_root) / "explorer.exe").string();
  explorer.args = {folder.string()};
  explorer.stdin_ = base::Stdio::null;
  explorer.stdout_ = base::Stdio::null;
  explorer.stderr_ = base::Stdio::null;
  explorer.kill_on_drop = false;  // the file manager outlives the command
  auto executor = co_await base::asio::this_coro::executor;
  if (!base::Child::spawn(executor, std::move(explorer)))
    co_return base::fail("无法启动资源管理器");
  co_return base::Result<void>{};
}

}  // namespace corvane_bridge::gateway
