#include "corvane_bridge/platform/macos.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/process.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "macos/system_programs.hpp"

namespace corvane_bridge::platform::macos {

namespace fs = std::filesystem;
namespace record = base::record;
namespace programs = ::macos::system_programs;

namespace {

constexpr std::string_view kNotFound = "未找到可核验的应用安装。";
constexpr std::string_view kNotRunning = "应用已安装，请先在设备上启动并开启本机 CDP 调试接口。";
constexpr std::string_view kNotAttachable =
    "应用已运行但没有可接入的调试接口，请正常退出应用后重新打开。";
constexpr std::string_view kProtected = "该应用正在承载当前开发会话，已保护，不接管。";
constexpr std::string_view kListenerMismatch = "调试端口归属不匹配或对外开放。";
constexpr std::string_view kLivenessFailed = "无法核验进程退出状态。";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// An unsigned decimal number as a number parser reads it: an optional "+", then digits only.
template <typename T>
base::Result<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  T value{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (p != text.data() + text.size()) return base::fail("invalid digit found in string");
  if (ec == std::errc::result_out_of_range)
    return base::fail("number too large to fit in target type");
  if (ec != std::errc()) return base::fail("invalid digit found in string");
  return value;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// The bridge's own row and its ancestors: never taken over or killed.
struct Own {
  Row row;
  std::set<std::uint32_t> protected_pids;
};

base::Result<Own> own_process(const std::vector<Row>& rows) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto find = [&](std::uint32_t pid) {
    return std::find_if(rows.begin(), rows.end(), [pid](const Row& r) { return r.pid == pid; });
  };
  auto it = find(self);
  if (it == rows.end()) return base::fail("missing current process");
  Own own{*it, {self}};
  for (auto row = it;;) {
    auto parent = find(row->ppid);
    if (parent == rows.end() || own.protected_pids.contains(parent->pid)) break;
    own.protected_pids.insert(parent->pid);
    row = parent;
  }
  return own;
}

base::Awaitable<base::Result<std::string>> command_line(std::uint32_t pid) {
  std::vector<std::string> args{"-ww", "-p", std::to_string(pid), "-o", "args="};
  co_return co_await command(std::string(programs::kPs), std::move(args));
}

// A row of the bridge's user and session running a wanted executable, with the command line
// read to check its profile (none when no profile was asked for).
struct Instance {
  Row row;
  std::optional<std::string> args;
};

// Rows of the bridge's user and session running that executable (and carrying the profile).
base::Awaitable<base::Result<std::vector<Instance>>> instances(const std::vector<Row>& rows,
                                                               const Row& own,
                                                               std::vector<std::string> executables,
                                                               std::optional<std::string> profile) {
  std::vector<Instance> out;
  for (const Row& row : rows) {
    if (row.uid != own.uid || row.session != own.session) continue;
    if (std::find(executables.begin(), executables.end(), row.command) == executables.end())
      continue;
    if (!profile) {
      out.push_back(Instance{row, std::nullopt});
      continue;
    }
    BASE_CO_TRY(std::string args, co_await command_line(row.pid));
    if (!profile_argument(args, *profile)) continue;
    out.push_back(Instance{row, std::move(args)});
  }
  co_return out;
}

base::Awaitable<base::Result<>> check_listener(std::uint32_t pid, std::uint16_t port) {
  std::vector<std::string> args{"-nP", "-a", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN",
                                "-Fpn"};
  BASE_CO_TRY(auto out, co_await command(std::string(programs::kLsof), std::move(args)));
  co_return verify_listeners(out, pid, port);
}

bool same_run(const Row& a, const Row& b) {
  return a.pid == b.pid && a.uid == b.uid && a.session == b.session && a.started == b.started &&
         a.command == b.command;
}

}  // namespace

base::Result<Info> parse_info(std::string_view json) {
  return record::from_text<Info>(json, [](const record::Value& v) -> record::ReadResult<Info> {
    Info out;
    auto r =
        record::StructReader("struct Info")
            .field("CFBundleIdentifier", record::into(out.bundle_identifier, record::read_string))
            .field("CFBundleExecutable", record::into(out.bundle_executable, record::read_string))
            .field("LSBackgroundOnly", record::into(out.background_only, record::read_bool),
                   record::Presence::Default)
            .read(v);
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

base::Result<std::vector<Row>> parse_processes(std::string_view output) {
  std::vector<Row> rows;
  for (std::string_view line : base::text::split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (words(line).empty()) continue;
    auto parts = words(line);
    if (parts.size() < 10) return base::fail("invalid process row");
    Row row;
    row.pid = BASE_TRY(parse_unsigned<std::uint32_t>(parts[0]));
    row.ppid = BASE_TRY(parse_unsigned<std::uint32_t>(parts[1]));
    row.uid = BASE_TRY(parse_unsigned<std::uint32_t>(parts[2]));
    row.session = std::string(parts[3]);
    row.started = join(parts, 4, 9);
    row.command = join(parts, 9, parts.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Awaitable<base::Result<std::vector<Row>>> processes() {
  std::vector<std::string> args{"-ww", "-axo", "pid=,ppid=,uid=,sess=,lstart=,comm="};
  BASE_CO_TRY(auto out, co_await command(std::string(programs::kPs), std::move(args)));
  co_return parse_processes(out);
}

bool profile_argument(std::string_view command_line, std::string_view profile) {
  const std::string needle = "--user-data-dir=" + std::string(profile);
  for (std::size_t at = command_line.find(needle); at != std::string_view::npos;
       at = command_line.find(needle, at + 1)) {
    if (at > 0 && !is_space(command_line[at - 1])) continue;
    std::string_view rest = command_line.substr(at + needle.size());
    if (base::text::is_blank(rest) || rest.starts_with(" --")) return true;
  }
  return false;
}

base::Result<> verify_listeners(std::string_view lsof_output, std::uint32_t pid,
                                std::uint16_t port) {
  const std::string p = std::to_string(port);
  std::uint32_t current = 0;
  bool seen = false;
  for (std::string_view line : base::text::split(lsof_output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == 'p') {
      current = BASE_TRY(parse_unsigned<std::uint32_t>(line.substr(1)));
    } else if (line[0] == 'n') {
      seen = true;
      std::string_view name = line.substr(1);
      if (current != pid ||
          (name != "127.0.0.1:" + p && name != "[::1]:" + p && name != "::1:" + p))
        return base::fail(std::string(kListenerMismatch));
    }
  }
  if (!seen) return base::fail("missing listener");
  return {};
}

std::optional<std::uint16_t> port_argument(std::string_view command_line, std::string_view prefix) {
  for (std::string_view word : words(command_line)) {
    if (!word.starts_with(prefix)) continue;
    if (auto port = parse_unsigned<std::uint16_t>(word.substr(prefix.size()))) return *port;
  }
  return std::nullopt;
}

base::Awaitable<base::Result<Observation>> inspect(applications::Spec spec) {
  // 1
  Observation obs;
  obs.message = std::string(kNotFound);
  const char* home = std::getenv("HOME");
  if (home == nullptr) co_return base::fail("environment variable not found");
  if (!base::text::is_valid_utf8(home))
    co_return base::fail("environment variable was not valid unicode");

  // 2
  std::vector<fs::path> candidates;
  if (spec.executable) {
    const fs::path exe(*spec.executable);
    fs::path bundle = exe;
    for (int i = 0; i < 3; ++i) {
      if (!bundle.has_relative_path()) co_return base::fail("invalid bundle executable");
      bundle = bundle.parent_path();
    }
    candidates.push_back(bundle);
  } else {
    candidates.push_back(fs::path(home) / "Applications" / (spec.name + ".app"));
    candidates.push_back(fs::path("/Applications") / (spec.name + ".app"));
  }

  // 3, with step 6's process listing run beside it when there is a bundle to check: the
  // listing needs nothing of the bundles, and is dropped (its run killed) when none verifies.
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<base::Task<base::Result<std::vector<Row>>>> listing;
  std::vector<fs::path> folders;
  for (const fs::path& bundle : candidates) {
    std::error_code ec;
    if (fs::is_directory(bundle, ec)) folders.push_back(bundle);
  }
  if (!folders.empty()) listing.emplace(base::spawn(ex, processes()));
  std::vector<std::string> verified;
  for (const fs::path& bundle : folders) {
    std::error_code ec;
    const std::string plist = (bundle / "Contents/Info.plist").string();
    if (!base::text::is_valid_utf8(plist)) co_return base::fail("invalid bundle path");
    std::vector<std::string> plutil_args{"-convert", "json", "-o", "-", plist};
    BASE_CO_TRY(auto json,
                co_await command(std::string(programs::kPlutil), std::move(plutil_args)));
    BASE_CO_TRY(Info info, parse_info(json));
    if (info.background_only) continue;
    if (std::find(spec.bundle_ids.begin(), spec.bundle_ids.end(), info.bundle_identifier) ==
        spec.bundle_ids.end())
      continue;
    if (info.bundle_executable.find('/') != std::string::npos || info.bundle_executable == "..")
      continue;
    const std::string requirement = "=anchor apple generic and certificate leaf[subject.OU] = \"" +
                                    spec.team_id + "\" and identifier \"" + info.bundle_identifier +
                                    "\"";
    const std::string bundle_text = bundle.string();
    if (!base::text::is_valid_utf8(bundle_text)) co_return base::fail("invalid bundle path");
    std::vector<std::string> codesign_args{"--verify", "--strict", "-R", requirement, bundle_text};
    // An unsigned or foreign bundle is skipped silently.
    if (!co_await command(std::string(programs::kCodesign), std::move(codesign_args))) continue;
    const fs::path executable =
        fs::canonical(bundle / "Contents/MacOS" / info.bundle_executable, ec);
    if (ec) co_return base::fail(ec.message());
    verified.push_back(base::text::utf8_lossy(executable.string()));
  }

  // 4
  if (spec.executable) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(*spec.executable, ec);
    if (ec) co_return base::fail(ec.message());
    std::erase_if(verified, [&](const std::string& path) { return fs::path(path) != wanted; });
  }

  // 5
  obs.installed = !verified.empty();
  if (verified.empty()) co_return obs;
  obs.executable = verified.front();

  // 6
  obs.message = std::string(kNotRunning);
  BASE_CO_TRY(auto listed, co_await listing->join());
  BASE_CO_TRY(std::vector<Row> rows, std::move(listed));
  BASE_CO_TRY(Own own, own_process(rows));

  // 7-8
  BASE_CO_TRY(std::vector<Instance> running,
              co_await instances(rows, own.row, verified, spec.profile));
  obs.running = !running.empty();
  if (running.empty()) co_return obs;

  // 9
  obs.message = std::string(kNotAttachable);
  if (running.size() > 1) co_return obs;
  const Row instance = running.front().row;
  if (own.protected_pids.contains(instance.pid)) {
    obs.message = std::string(kProtected);
    co_return obs;
  }

  // 10: the command line that step 7 read for the profile is this very question; it is asked
  // only when step 7 did not.
  std::optional<std::string> read = std::move(running.front().args);
  if (!read) {
    BASE_CO_TRY(read, co_await command_line(instance.pid));
  }
  const std::string args = std::move(*read);
  const auto port = port_argument(args, "--remote-debugging-port=");
  if (!port || *port < 1024) co_return obs;

  // 11-12 side by side: the inspector port's check decides only whether that port is offered,
  // and is dropped when the DevTools port's check fails the inspection.
  std::optional<std::uint16_t> inspector = port_argument(args, "--inspect=127.0.0.1:");
  if (inspector && *inspector < 1024) inspector.reset();
  std::optional<base::Task<base::Result<>>> inspector_check;
  if (inspector) inspector_check.emplace(base::spawn(ex, check_listener(instance.pid, *inspector)));
  BASE_CO_CHECK(co_await check_listener(instance.pid, *port));
  // An inspector port that does not check out is simply not offered.
  if (inspector_check) {
    auto checked = co_await inspector_check->join();
    if (!checked || !*checked) inspector.reset();
  }

  // 13
  BASE_CO_TRY(std::vector<Row> again, co_await processes());
  if (std::none_of(again.begin(), again.end(), [&](const Row& r) { return same_run(r, instance); }))
    co_return base::fail("process changed");

  // 14
  obs.message.clear();
  obs.process = Process{.command = instance.command,
                        .started = instance.started,
                        .inspector = inspector,
                        .pid = instance.pid,
                        .port = *port};
  co_return obs;
}

base::Awaitable<base::Result<>> quit_running(std::string executable,
                                             std::optional<std::string> profile) {
  // 1-3
  BASE_CO_TRY(std::vector<Row> rows, co_await processes());
  BASE_CO_TRY(Own own, own_process(rows));
  std::vector<std::string> executables{executable};
  BASE_CO_TRY(std::vector<Instance> running,
              co_await instances(rows, own.row, std::move(executables), profile));
  std::vector<Row> candidates;
  for (Instance& i : running) candidates.push_back(std::move(i.row));
  for (const Row& c : candidates)
    if (own.protected_pids.contains(c.pid))
      co_return base::fail("当前开发会话已保护，不退出应用。");
  if (candidates.size() > 1) co_return base::fail("同一用户存在多个应用实例，暂不退出。");

  // 4: kill only the very run that was found.
  if (!candidates.empty()) {
    BASE_CO_TRY(std::vector<Row> again, co_await processes());
    for (const Row& c : candidates)
      if (std::any_of(again.begin(), again.end(), [&](const Row& r) { return same_run(r, c); })) {
        std::vector<std::string> kill_args{"-KILL", std::to_string(c.pid)};
        (void)co_await command(std::string(programs::kKill), std::move(kill_args));
      }
  }

  // 5
  const auto deadline = std::chrono::steady_clock::now() + kLimits.quit_wait;
  for (;;) {
    BASE_CO_TRY(std::vector<Row> now, co_await processes());
    const bool alive = std::any_of(candidates.begin(), candidates.end(), [&](const Row& c) {
      return std::any_of(now.begin(), now.end(),
                         [&](const Row& r) { return r.pid == c.pid && r.started == c.started; });
    });
    if (!alive) co_return base::Result<>{};
    if (std::chrono::steady_clock::now() >= deadline)
      co_return base::fail("应用进程未退出，请重试。");
    co_await base::sleep(kLimits.quit_poll);
  }
}

namespace {

base::Awaitable<base::Result<base::Output>> liveness_run(base::Child& child) {
  BASE_CO_TRY(std::string out, co_await child.stdout_pipe()->read_to_end(kLimits.liveness_output));
  BASE_CO_TRY(base::ExitStatus status, co_await child.wait());
  co_return base::Output{status, std::move(out), {}};
}

}  // namespace

base::Awaitable<base::Result<bool>> process_alive(Process process) {
  base::Command cmd;
  cmd.program = programs::resolve(programs::kPs);
  cmd.args = {"-ww", "-p", std::to_string(process.pid), "-o",
              "pid=,ppid=,uid=,sess=,lstart=,comm="};
  cmd.stdout_ = base::Stdio::pipe;
  cmd.stderr_ = base::Stdio::null;
  auto ex = co_await boost::asio::this_coro::executor;
  BASE_CO_TRY(auto child, base::Child::spawn(ex, std::move(cmd)));
  auto r = co_await base::timeout(kLimits.liveness_timeout, liveness_run(child));
  if (!r) {
    child.kill(SIGKILL);
    (void)co_await child.wait();
    co_return base::fail(r.error());
  }
  if (!*r) {
    child.kill(SIGKILL);
    (void)co_await child.wait();
    co_return base::fail(std::string(kLivenessFailed));
  }
  const base::Output& out = **r;
  if (out.status.code == 1 && out.stdout_.empty()) co_return false;
  if (!out.status.success()) co_return base::fail(std::string(kLivenessFailed));
  if (!base::text::is_valid_utf8(out.stdout_))
    co_return base::fail("stream did not contain valid UTF-8");
  BASE_CO_TRY(std::vector<Row> rows, parse_processes(out.stdout_));
  co_return std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
    return r.pid == process.pid && r.started == process.started && r.command == process.command;
  });
}

}  // namespace corvane_bridge::platform::macos
