#include "corvane_bridge/quenby.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/percent.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/private_access.hpp"
#include "macos/system_programs.hpp"

namespace corvane_bridge::quenby {

namespace record = base::record;

namespace {

constexpr std::string_view kUnreadableRecord = "无法读取画面连接记录，请检查文件权限。";

}  // namespace

base::json::ReadResult<Connection> read_connection(const base::json::Value& value) {
  Connection out;
  auto r = record::StructReader("struct Connection")
               .field("instanceId", record::into(out.instance_id, record::read_string))
               .field("url", record::into(out.url, record::read_string))
               .field("screenUrl", record::into(out.screen_url, record::read_string))
               .field("device", record::into(out.device, record::read_string))
               .field("password", record::into(out.password, record::read_string))
               .field("updatedAt", record::into(out.updated_at, record::read_string))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

bool Connection::valid(const base::Url& origin) const {
  return !instance_id.empty() && !device.empty() && !password.empty() &&
         validate_player_url(url, origin) && validate_player_url(screen_url, origin) &&
         base::time::parse_rfc3339(updated_at).has_value();
}

bool Connection::fresh(base::time::SystemTime start, const base::Url& origin) const {
  if (!valid(origin)) return false;
  auto written = base::time::parse_rfc3339(updated_at);
  return written && *written >= start;
}

base::Result<std::optional<Connection>> connection(const std::filesystem::path& path,
                                                   const base::Url& origin) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::fail(std::string(kUnreadableRecord));
  }
  std::string text;
  char buffer[4096];
  bool failed = false;
  while (text.size() <= kRecordLimit) {
    const std::size_t want = std::min(sizeof buffer, kRecordLimit + 1 - text.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return base::fail(std::string(kUnreadableRecord));
  if (text.size() > kRecordLimit) return std::nullopt;
  auto parsed = record::from_text<Connection>(text, read_connection);
  if (!parsed || !parsed->valid(origin)) return std::nullopt;
  return std::move(*parsed);
}

base::Result<base::Url> validate_player_url(std::string_view link, const base::Url& origin) {
  if (link.size() > kPlayerUrlLimit) return base::fail("画面连接地址无效。");
  auto url = base::Url::parse(link);
  if (!url) return base::fail("画面连接地址无效。");
  if (url->origin() != origin.origin() || url->scheme() != "https" || url->path() != "/" ||
      !url->username().empty() || !url->password().empty())
    return base::fail("画面连接地址不在允许的服务内。");
  return std::move(*url);
}

// ---- the host agent process ----

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHostFile = "CorvaneHost";
constexpr std::string_view kNoHome = "缺少当前用户的主目录，无法确定画面连接记录。";
constexpr std::string_view kNotReady =
    "画面程序未就绪，请检查程序运行及系统屏幕录制、辅助功能权限。";

std::string system_error(int err) { return std::strerror(err); }

}  // namespace

Settings& settings() {
  static Settings value;
  return value;
}

fs::path bundled_binary_for(const fs::path& own_executable) {
  fs::path folder = own_executable.parent_path();
  if (folder.empty()) folder = ".";
  if (folder.filename() == "MacOS") return folder / kHostFile;
  return folder / "quenby" / kHostFile;
}

fs::path bundled_binary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return bundled_binary_for(ec ? fs::path() : self);
}

base::Result<base::Url> endpoint() {
  auto url = base::Url::parse(settings().stream_origin);
  if (!url) return base::fail(url.error());
  if (url->scheme() != "https" || !url->has_host() || !url->username().empty() ||
      !url->password().empty() || url->path() != "/" || url->query() || url->fragment())
    return base::fail("Quenby 服务地址必须为 HTTPS 来源地址。");
  return url;
}

void configure_host_endpoint(base::Command& command, const base::Url& origin) {
  const std::string text = origin.origin();
  for (const char* name :
       {"VO_QUENBY_API_BASE_URL", "VO_QUENBY_WS_BASE_URL", "VO_QUENBY_WEB_INVITE_BASE_URL"})
    command.env[name] = text;
}

std::vector<std::string> host_process_args(bool personal, std::vector<std::string> args) {
  if (personal) args.emplace_back("--personal-device");
  return args;
}

std::vector<std::string> start_host_args(bool personal) {
  return host_process_args(personal, {"--exit-on-stdin-close"});
}

base::Awaitable<base::Result<bool>> existing_host() {
  std::vector<std::string> id_args{"-u"};
  BASE_CO_TRY(auto id, co_await platform::command(std::string(::macos::system_programs::kId),
                                                  std::move(id_args)));
  const std::string uid(base::text::trim(id));
  std::vector<std::string> ps_args{"-axo", "uid=,comm="};
  BASE_CO_TRY(auto listing, co_await platform::command(std::string(::macos::system_programs::kPs),
                                                       std::move(ps_args)));
  for (std::string_view line : base::text::split(listing, '\n')) {
    line = base::text::trim(line);
    std::size_t space = 0;
    std::size_t pos = 0;
    bool found = false;
    while (pos < line.size()) {
      std::size_t before = pos;
      if (base::text::is_white_space(base::text::next_scalar(line, pos))) {
        space = before;
        found = true;
        break;
      }
    }
    if (!found || line.substr(0, space) != uid) continue;
    const fs::path path(std::string(base::text::trim(line.substr(space))));
    if (path.filename() == kHostFile) co_return true;
  }
  co_return false;
}

Host::Host(const fs::path& data_folder, fs::path program, const fs::path& home, bool personal,
           Limits limits)
    : program_(std::move(program)),
      directory_(data_folder / "quenby"),
      record_path_(home / ".vo_quenby" /
                   (personal ? std::string("connection-production.json") : "connection.json")),
      personal_(personal),
      limits_(limits) {}

Host::Host(Host&& o) noexcept
    : child_(std::move(o.child_)),
      program_(std::move(o.program_)),
      directory_(std::move(o.directory_)),
      record_path_(std::move(o.record_path_)),
      connection_(std::move(o.connection_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      personal_(o.personal_),
      limits_(o.limits_) {
  o.child_.reset();
}

Host& Host::operator=(Host&& o) noexcept {
  if (this != &o) {
    close_lock();
    child_ = std::move(o.child_);
    o.child_.reset();
    program_ = std::move(o.program_);
    directory_ = std::move(o.directory_);
    record_path_ = std::move(o.record_path_);
    connection_ = std::move(o.connection_);
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    personal_ = o.personal_;
    limits_ = o.limits_;
  }
  return *this;
}

// The child is kill-on-drop: it dies with the Host.
Host::~Host() { close_lock(); }

void Host::close_lock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

std::optional<pid_t> Host::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

base::Awaitable<base::Result<>> Host::prepare() {
  if (!record_path_.is_absolute()) co_return base::fail(std::string(kNoHome));
  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) co_return base::fail(ec.message());
  // Only an absolute path: nothing ever runs from the current folder.
  if (!program_.is_absolute() || !fs::is_regular_file(program_, ec))
    co_return base::fail("安装包缺少画面程序，请重新安装完整安装包。");
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Host::start() {
  // 1
  BASE_CO_TRY(auto origin, endpoint());
  // 2: a live child with its record is reused as it is.
  if (child_) {
    const bool exited = child_->try_wait().has_value();
    if (!exited && connection_) co_return base::Result<>{};
    co_await stop();
  }
  // 3-4
  if (!record_path_.is_absolute()) co_return base::fail(std::string(kNoHome));
  const fs::path record_folder = record_path_.parent_path();
  std::error_code ec;
  fs::create_directories(record_folder, ec);
  if (ec) co_return base::fail(ec.message());
  // 5-6: one host agent per user, whichever bridge starts it.
  const fs::path lock_path = record_folder / "bridge-host.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) co_return base::fail(system_error(errno));
  if (auto r = private_access::restrict(lock_path, false); !r) {
    ::close(fd);
    co_return base::fail(r.error());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    co_return base::fail("当前用户的另一个连接程序正在使用画面服务，请先关闭对应画面。");
  }
  // 7: a host agent the user started by hand is neither taken over nor closed.
  auto existing = co_await existing_host();
  if (!existing || *existing) {
    ::close(fd);
    if (!existing) co_return base::fail(existing.error());
    co_return base::fail(
        "当前用户已手动启动画面程序。请先在电脑上正常退出该程序，再重新请求画面；当前连接不会接管或"
        "关闭它。");
  }
  // 8-9
  if (auto r = co_await prepare(); !r) {
    ::close(fd);
    co_return base::fail(r.error());
  }
  if (auto r = private_access::restrict(record_folder, true); !r) {
    ::close(fd);
    co_return base::fail(r.error());
  }
  // 10-11: the host ends itself once the bridge's end of its standard input closes.
  const base::time::SystemTime start_moment = std::chrono::system_clock::now();
  base::Command cmd;
  cmd.program = program_.string();
  cmd.args = start_host_args(personal_);
  cmd.cwd = directory_.string();
  cmd.stdin_ = base::Stdio::pipe;
  cmd.stdout_ = base::Stdio::null;
  cmd.stderr_ = base::Stdio::null;
  // A developer's setting (the demo keeps the host's log beside its own): an absolute path.
  if (const char* log = std::getenv("CORVANE_HOST_LOG"); log && *log == '/') cmd.output_file = log;
  configure_host_endpoint(cmd, origin);
  if (!personal_) cmd.env["VO_QUENBY_INSTANCE_ID"] = std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = base::Child::spawn(ex, std::move(cmd));
  if (!child) {
    ::close(fd);
    co_return base::fail("画面程序启动失败，请检查安装与系统权限。");
  }
  // 12
  child_ = std::move(*child);
  close_lock();
  lock_fd_ = fd;
  // 13
  auto ready = co_await wait_ready(start_moment);
  if (!ready) {
    co_await stop();
    co_return base::fail(ready.error());
  }
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Host::wait_ready(base::time::SystemTime start_moment) {
  BASE_CO_TRY(auto origin, endpoint());
  const auto deadline = std::chrono::steady_clock::now() + limits_.ready_wait;
  for (;;) {
    // 1-2
    if (std::chrono::steady_clock::now() >= deadline)
      co_return base::fail("画面程序启动超时，未生成本次连接记录，请重试。");
    if (!child_ || child_->try_wait()) co_return base::fail("画面程序在启动完成前退出，请重试。");
    // 3-4: only this run's record, of this mode.
    BASE_CO_TRY(auto record, quenby::connection(record_path_, origin));
    if (record) {
      const std::string& id = record->instance_id;
      const bool mode_ok =
          personal_ ? (id.starts_with("personal_") && id.size() > 9) : !id.starts_with("personal");
      if (mode_ok && record->fresh(start_moment, origin)) {
        // 5
        if (auto r = private_access::restrict(record_path_, false); !r)
          co_return base::fail(r.error());
        connection_ = std::move(*record);
        co_return base::Result<>{};
      }
    }
    // 6
    co_await base::sleep(limits_.ready_poll);
  }
}

namespace {

base::Awaitable<base::Result<std::string>> finish_run(base::Child& child, std::size_t limit) {
  auto out = co_await child.stdout_pipe()->read_to_end(limit);
  if (!out) {
    if (out.error().text().starts_with("output exceeds"))
      co_return base::fail(std::string(kNotReady));
    co_return base::fail(out.error());
  }
  BASE_CO_TRY(auto status, co_await child.wait());
  if (!status.success()) co_return base::fail(std::string(kNotReady));
  if (!base::text::is_valid_utf8(*out)) co_return base::fail("stream did not contain valid UTF-8");
  co_return std::move(*out);
}

}  // namespace

base::Awaitable<base::Result<std::string>> Host::run(std::vector<std::string> args,
                                                     std::chrono::steady_clock::duration timeout) {
  // 1-2
  BASE_CO_TRY(auto origin, endpoint());
  BASE_CO_CHECK(co_await prepare());
  // 3
  const bool list_apps = !args.empty() && args.front() == "--list-apps";
  base::Command cmd;
  cmd.program = program_.string();
  cmd.args = std::move(args);
  cmd.cwd = directory_.string();
  cmd.stdin_ = base::Stdio::null;
  cmd.stdout_ = base::Stdio::pipe;
  cmd.stderr_ = base::Stdio::null;
  configure_host_endpoint(cmd, origin);
  if (!personal_) cmd.env["VO_QUENBY_INSTANCE_ID"] = std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = base::Child::spawn(ex, std::move(cmd));
  if (!child) co_return base::fail("画面程序无法执行。");
  // 4-5
  auto r = co_await base::timeout(timeout, finish_run(*child, limits_.run_output));
  if (!r) {
    child->kill(SIGKILL);
    (void)co_await child->wait();
    co_return base::fail(list_apps ? "查询应用窗口超时（60 秒），请稍后重试。"
                                   : "生成画面连接超时，请重试。");
  }
  co_return std::move(*r);
}

base::Awaitable<void> Host::stop() {
  connection_.reset();
  if (child_) {
    base::Child child = std::move(*child_);
    child_.reset();
    const bool killed = child.kill(SIGKILL);
    if (auto in = child.stdin_pipe()) in->close();
    // A child the signal could not reach may never exit: it is not waited for.
    if (killed) (void)co_await child.wait();
  }
  close_lock();
}

namespace {

base::Awaitable<void> pre_start(std::shared_ptr<SharedHost> shared) {
  auto guard = co_await shared->mutex.lock();
  auto r = co_await shared->host.start();
  if (!r)
    std::fprintf(stderr, "画面服务预启动失败，打开画面时可重试：%s\n", r.error().text().c_str());
}

}  // namespace

Service Service::start_with(const base::Executor& executor, const fs::path& data_folder,
                            fs::path program, fs::path home, bool personal, Limits limits) {
  auto shared =
      std::make_shared<SharedHost>(Host(data_folder, std::move(program), home, personal, limits));
  auto task = base::spawn(executor, pre_start(shared));
  return Service(std::move(shared), std::move(task));
}

Service Service::start(const base::Executor& executor, const fs::path& data_folder, bool personal,
                       Limits limits) {
  const char* home = std::getenv("HOME");
  return start_with(executor, data_folder, bundled_binary(), home ? fs::path(home) : fs::path(),
                    personal, limits);
}

base::Awaitable<void> Service::close(Service service) {
  service.task_.abort();
  (void)co_await service.task_.join();
  auto guard = co_await service.host_->mutex.lock();
  co_await service.host_->host.stop();
}

// ---- windows and player links ----

namespace {

constexpr std::size_t kMaxWindows = 10'000;
constexpr std::string_view kBadWindows = "电脑返回的应用窗口列表无效。";
constexpr std::string_view kWindowTimeout =
    "已请求启动应用，但等待可见窗口超时，请在设备上检查应用状态。";
constexpr std::string_view kStale = "画面连接已过期或与当前请求不匹配，请重试。";

record::ReadResult<Window> read_window(const record::Value& v) {
  Window w;
  auto r = record::StructReader("struct Window")
               .field("id", record::into(w.id, record::read_string))
               .field("pid", record::into(w.pid, record::read_integer<std::uint32_t>))
               .field("title", record::into(w.title, record::read_string))
               .field("app_name", record::into(w.app_name, record::read_string))
               .field("app_user_model_id",
                      record::into(w.app_user_model_id,
                                   [](const record::Value& x) {
                                     return record::read_option(x, record::read_string);
                                   }),
                      record::Presence::Default)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return w;
}

bool contains_key(const std::string& text, const std::string& key) {
  return !key.empty() && text.find(key) != std::string::npos;
}

std::string_view fragment_pairs_text(const base::Url& url) {
  auto fragment = url.fragment().value_or(std::string_view());
  auto q = fragment.find('?');
  if (q == std::string_view::npos) return {};
  return fragment.substr(q + 1);
}

}  // namespace

base::Result<std::vector<Window>> parse_windows(std::string_view json) {
  auto list = record::from_text<std::vector<Window>>(
      json, [](const record::Value& v) { return record::read_vec(v, read_window); });
  if (!list || list->size() > kMaxWindows) return base::fail(std::string(kBadWindows));
  for (const auto& w : *list)
    if (w.id.empty() || w.pid == 0) return base::fail(std::string(kBadWindows));
  return std::move(*list);
}

std::map<std::uint32_t, std::string> parse_process_names(std::string_view output) {
  std::map<std::uint32_t, std::string> names;
  for (std::string_view line : base::text::split(output, '\n')) {
    line = base::text::trim(line);
    std::size_t space = 0;
    while (space < line.size() &&
           !base::text::is_white_space(static_cast<unsigned char>(line[space])))
      ++space;
    if (space == line.size()) continue;
    auto number = line.substr(0, space);
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) continue;
    const auto path = base::text::trim(line.substr(space));
    names[pid] = base::text::utf8_lossy(fs::path(std::string(path)).filename().string());
  }
  return names;
}

std::string normalized_app_name(std::string_view name) {
  return stream_apps::normalized_name(name);
}

std::optional<Window> matching_window(const std::vector<Window>& windows,
                                      const stream_apps::Application& application) {
  if (application.kind == stream_apps::Kind::Store) {
    for (const auto& w : windows) {
      if (!w.app_user_model_id) continue;
      if (base::text::equals_ignore_ascii_case(*w.app_user_model_id, application.path) ||
          application.matches_store_window(*w.app_user_model_id))
        return w;
    }
    return std::nullopt;
  }
  const auto match_key = normalized_app_name(application.match);
  const auto title_key = normalized_app_name(application.title);
  if (application.kind == stream_apps::Kind::Bundle && !title_key.empty() &&
      title_key != match_key) {
    for (const auto& w : windows)
      if (normalized_app_name(w.app_name) == title_key) return w;
  }
  if (!match_key.empty()) {
    for (const auto& w : windows)
      if (normalized_app_name(w.app_name) == match_key) return w;
  }
  for (const auto& w : windows) {
    if (!w.app_name.empty()) continue;
    const auto title = base::text::unicode_lower(w.title);
    if (contains_key(title, title_key) || contains_key(title, match_key)) return w;
  }
  return std::nullopt;
}

std::string application_keyword(const stream_apps::Application& application) {
  return application.kind == stream_apps::Kind::Store ? application.path : application.match;
}

std::vector<std::string> link_host_args(bool personal, std::string_view mode,
                                        const std::optional<std::string>& keyword) {
  std::vector<std::string> args{"--print-link", "--json", "--timeout",
                                "15",           "--mode", std::string(mode)};
  if (keyword) {
    args.push_back("--app");
    args.push_back(*keyword);
  }
  return host_process_args(personal, std::move(args));
}

base::Result<base::Url> valid_url(std::string_view link) {
  auto origin = BASE_TRY(endpoint());
  return validate_player_url(link, origin);
}

std::map<std::string, std::string> fragment_query(const base::Url& link) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : base::percent::form_pairs(fragment_pairs_text(link))) out[k] = v;
  return out;
}

base::Result<std::string> pin_window(std::string_view link, std::string_view window_id) {
  auto url = BASE_TRY(valid_url(link));
  auto fragment = url.fragment();
  if (!fragment || fragment->find('?') == std::string_view::npos)
    return base::fail("画面连接参数无效。");
  const auto q = fragment->find('?');
  auto pairs = base::percent::form_pairs(fragment->substr(q + 1));
  bool app_mode = false, pinned = false;
  for (const auto& [k, v] : pairs) {
    if (k == "mode" && v == "app") app_mode = true;
    if (k == "window") pinned = true;
  }
  if (!app_mode || pinned) return base::fail("只能固定应用流窗口。");
  pairs.emplace_back("window", std::string(window_id));
  const std::string text = url.text();
  const auto hash = text.find('#');
  auto pinned_url =
      base::Url::parse(text.substr(0, hash) + "#" + std::string(fragment->substr(0, q)) + "?" +
                       base::percent::form(pairs));
  if (!pinned_url) return base::fail("画面连接参数无效。");
  return pinned_url->text();
}

base::Awaitable<base::Result<std::vector<Window>>> Host::windows() {
  std::vector<std::string> args{"--list-apps", "--json"};
  BASE_CO_TRY(auto out, co_await run(std::move(args), limits_.list_timeout));
  BASE_CO_TRY(auto list, parse_windows(out));
  std::vector<std::uint32_t> unnamed;
  for (const auto& w : list)
    if (w.app_name.empty()) unnamed.push_back(w.pid);
  if (unnamed.empty()) co_return std::move(list);
  std::string joined;
  for (auto pid : unnamed) joined += (joined.empty() ? "" : ",") + std::to_string(pid);
  std::vector<std::string> ps_args{"-p", joined, "-o", "pid=,comm="};
  auto names =
      co_await platform::command(std::string(::macos::system_programs::kPs), std::move(ps_args));
  std::map<std::uint32_t, std::string> by_pid;
  if (names) {
    by_pid = parse_process_names(*names);
  } else {
    // ps exits 1 and prints nothing when none of the pids is alive: the windows stay unnamed.
    const bool any_alive = std::any_of(unnamed.begin(), unnamed.end(), [](std::uint32_t pid) {
      return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    });
    if (any_alive) co_return base::fail(names.error());
  }
  for (auto& w : list) {
    if (!w.app_name.empty()) continue;
    if (auto it = by_pid.find(w.pid); it != by_pid.end()) w.app_name = it->second;
  }
  co_return std::move(list);
}

namespace {

base::Awaitable<base::Result<Window>> poll_window(Host& host,
                                                  const stream_apps::Application& application) {
  for (;;) {
    BASE_CO_TRY(auto listed, co_await host.windows());
    if (auto w = matching_window(listed, application)) co_return std::move(*w);
    co_await base::sleep(host.limits().window_poll);
  }
}

}  // namespace

base::Awaitable<base::Result<Window>> Host::wait_window(stream_apps::Application application) {
  auto found = co_await base::timeout(limits_.window_wait, poll_window(*this, application));
  if (!found) co_return base::fail(std::string(kWindowTimeout));
  co_return std::move(*found);
}

base::Awaitable<base::Result<std::string>> Host::link(std::optional<stream_apps::Application> app) {
  BASE_CO_CHECK(co_await start());
  const std::string mode = app ? "app" : "screen";
  std::optional<std::string> keyword;
  if (app) keyword = application_keyword(*app);
  auto args = link_host_args(personal_, mode, keyword);
  BASE_CO_TRY(auto out, co_await run(std::move(args), limits_.link_timeout));
  std::string url_text, screen_text;
  auto read = record::from_text<bool>(out, [&](const record::Value& v) -> record::ReadResult<bool> {
    auto r = record::StructReader("struct Link")
                 .field("url", record::into(url_text, record::read_string))
                 .field("screenUrl", record::into(screen_text, record::read_string))
                 .read(v);
    if (!r) return std::unexpected(r.error());
    return true;
  });
  if (!read) co_return base::fail("返回的画面连接记录无效。");
  BASE_CO_TRY(auto url, valid_url(app ? url_text : screen_text));
  auto pairs = fragment_query(url);
  if (!connection_) co_return base::fail("画面程序尚未就绪。");
  auto is = [&](const char* key, const std::string& value) {
    auto it = pairs.find(key);
    return it != pairs.end() && it->second == value;
  };
  const bool matches = !pairs.empty() && is("mode", mode) && is("device", connection_->device) &&
                       is("password", connection_->password) && (!keyword || is("app", *keyword));
  if (!matches) co_return base::fail(std::string(kStale));
  co_return url.text();
}

}  // namespace corvane_bridge::quenby
