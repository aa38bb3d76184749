// Command line, preferences, the autostart marker, the status log and Desktop::load.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/private_file.hpp"
#include "base/record.hpp"
#include "corvane_bridge/config.hpp"
#include "runtime.hpp"

namespace corvane_bridge_desktop {

std::string with_product(std::string_view text) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, kProductName);
  return out;
}

}  // namespace corvane_bridge_desktop

namespace corvane_bridge_desktop::runtime {

namespace {

constexpr std::string_view kCommandName = "corvane-bridge-desktop";

Options::Exit usage_error(std::string message) {
  return Options::Exit{2, "",
                       fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try "
                                   "'--help'.\n",
                                   message, kCommandName)};
}

std::string help_text() {
  return fmt::format(
      "Corvane 桌面应用\n\nUsage: {} [OPTIONS]\n\nOptions:\n"
      "      --data-dir <DATA_DIR>\n      --server <SERVER>\n      --autostart\n"
      "  -h, --help                 Print help\n  -V, --version              Print version\n",
      kCommandName);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A small file's bytes, at most `limit` + 1 of them (enough to tell a file that is too large);
// the errno when it cannot be opened or read (a folder, say).
std::expected<std::string, int> read_small(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[4096];
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The identity file of a folder, when it reads.
std::optional<corvane_bridge::identity::Identity> read_identity(const fs::path& folder) {
  auto text = read_small(folder / "identity" / "device.json", 1 << 20);
  if (!text) return std::nullopt;
  auto identity = base::record::from_text<corvane_bridge::identity::Identity>(
      *text, corvane_bridge::identity::read);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

}  // namespace

std::variant<Options, Options::Exit> Options::parse_from(std::span<const std::string> args) {
  Options out;
  bool seen_data = false, seen_server = false, seen_autostart = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return Exit{0, help_text(), ""};
    if (arg == "-V" || arg == "--version") {
      return Exit{0, fmt::format("{} {}\n", kCommandName, kVersion), ""};
    }
    if (!arg.starts_with("--") || arg == "--") {
      if (arg == "--" && i + 1 >= args.size()) continue;
      const std::string& shown = arg == "--" ? args[i + 1] : arg;
      return usage_error(fmt::format("unexpected argument '{}' found", shown));
    }
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    bool* seen = nullptr;
    std::string display;
    if (body == "data-dir") {
      seen = &seen_data;
      display = "--data-dir <DATA_DIR>";
    } else if (body == "server") {
      seen = &seen_server;
      display = "--server <SERVER>";
    } else if (body == "autostart") {
      seen = &seen_autostart;
      display = "--autostart";
    } else {
      return usage_error(fmt::format("unexpected argument '--{}' found", body));
    }
    if (*seen) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", display));
    }
    *seen = true;
    if (body == "autostart") {
      if (inline_value) {
        return usage_error(fmt::format(
            "unexpected value '{}' for '--autostart' found; no more were expected", *inline_value));
      }
      out.autostart = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return usage_error(
          fmt::format("a value is required for '{}' but none was supplied", display));
    }
    if (body == "data-dir") {
      out.data_dir = fs::path(value);
    } else {
      out.server = value;
    }
  }
  return out;
}

Options Options::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto r = parse_from(args);
  if (auto* parsed = std::get_if<Options>(&r)) return std::move(*parsed);
  const Exit& exit = std::get<Exit>(r);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

// ---------------------------------------------------------------- preferences

base::Result<Preferences> read_preferences(std::string_view text) {
  return base::record::from_text<Preferences>(
      text, [](const base::json::Value& v) -> base::json::ReadResult<Preferences> {
        Preferences p;
        auto r = base::record::StructReader("struct Preferences")
                     .field("server", base::record::into(p.server, base::record::read_string))
                     .unknown_keys(base::record::UnknownKeys::Refuse)
                     .read(v);
        if (!r) return std::unexpected(r.error());
        return p;
      });
}

std::string write_preferences(const Preferences& preferences) {
  nlohmann::ordered_json j{{"server", preferences.server}};
  return base::json::write_compact(j);
}

base::Result<void> save_preferences(const fs::path& path, const Preferences& preferences) {
  constexpr std::string_view kFailed = "无法保存桌面应用设置";
  const fs::path folder = path.parent_path();
  if (folder.empty()) return base::fail(std::string(kFailed));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(std::string(kFailed));
  if (!base::private_file::replace(path, write_preferences(preferences), 0644))
    return base::fail(std::string(kFailed));
  return {};
}

base::Result<void> mark_autostart_initialized(const fs::path& marker) {
  constexpr std::string_view kFailed = "无法保存登录后启动设置";
  const fs::path folder = marker.parent_path();
  if (folder.empty()) return base::fail(std::string(kFailed));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(std::string(kFailed));
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << kAutostartMarker;
  out.close();
  if (!out) return base::fail(std::string(kFailed));
  return {};
}

// ---------------------------------------------------------------- status log

void write_log(const fs::path& path, nlohmann::json record) {
  if (record.is_object()) record["timeMs"] = now_ms();
  const fs::path folder = path.parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  const auto size = fs::file_size(path, ec);
  if (!ec && size >= kLogRotateBytes) {
    const fs::path previous = folder / "bridge.previous.log";
    fs::remove(previous, ec);
    fs::rename(path, previous, ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per record, so concurrent writers never interleave within a line.
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

nlohmann::json status_record(std::string_view server, const Snapshot& snapshot) {
  nlohmann::json j = nlohmann::json::object();
  j["event"] = "bridge-status";
  j["server"] = server;
  j["service"] = corvane_bridge::status::to_string(snapshot.service);
  j["paired"] = snapshot.paired;
  j["connectionId"] = snapshot.connectionId ? nlohmann::json(snapshot.connectionId->to_string())
                                            : nlohmann::json(nullptr);
  j["error"] = snapshot.error ? nlohmann::json(*snapshot.error) : nlohmann::json(nullptr);
  return j;
}

// ---------------------------------------------------------------- Desktop

base::WatchReceiver<Snapshot> closed_status(std::optional<std::string> error) {
  Snapshot stopped;
  stopped.service = corvane_bridge::status::Service::Stopped;
  stopped.error = std::move(error);
  auto [tx, rx] = base::watch(std::move(stopped));
  return std::move(rx);
}

AgentLoop idle_agent() {
  return [](AgentArgs args) -> base::Awaitable<base::Result<void>> {
    (void)co_await args.stop.recv();
    corvane_bridge::status::modify(args.monitor.snapshot,
                                   [](Snapshot& s) { corvane_bridge::status::change::stopped(s); });
    co_return base::Result<void>{};
  };
}

namespace {

// The login item is switched on once per user, unless a choice was already made.
void apply_login_default(webview::Shell& shell, const Desktop& d) {
  auto marker = read_small(d.autostart_marker_path, kAutostartMarker.size());
  if (marker && *marker == kAutostartMarker) return;
  if (!shell.enable_login_item()) {
    write_log(d.log_path, {{"event", "autostart-default-failed"}});
    return;
  }
  if (!mark_autostart_initialized(d.autostart_marker_path)) {
    write_log(d.log_path, {{"event", "autostart-marker-failed"}});
  }
}

}  // namespace

base::Result<std::unique_ptr<Desktop>> Desktop::load(webview::Shell& shell,
                                                     const Options& options) {
  auto d = std::make_unique<Desktop>();
  if (options.data_dir) {
    d->data_dir = *options.data_dir;
    d->preferences_path = d->data_dir / "desktop-preferences-production.json";
  } else {
    d->data_dir = BASE_TRY(corvane_bridge::config::default_directory());
    d->preferences_path = BASE_TRY(shell.config_dir()) / "preferences-production.json";
  }
  d->log_path = d->data_dir / "bridge.log";

  std::optional<Preferences> preferences;
  if (auto text = read_small(d->preferences_path, kPreferencesLimit); text) {
    if (text->size() > kPreferencesLimit) return base::fail("桌面应用设置文件超过大小限制");
    preferences = BASE_TRY(read_preferences(*text));
  } else if (text.error() != ENOENT) {
    return base::fail(std::strerror(text.error()));
  }

  d->autostart_marker_path = d->preferences_path;
  d->autostart_marker_path.replace_extension("autostart-initialized");
  if (!options.data_dir) apply_login_default(shell, *d);

  const std::string default_origin(corvane_bridge::config::default_server_origin());
  std::optional<corvane_bridge::identity::Identity> default_identity = read_identity(d->data_dir);
  if (default_identity && default_identity->server != default_origin) default_identity.reset();

  const std::string chosen = options.server            ? *options.server
                             : preferences.has_value() ? preferences->server
                                                       : default_origin;
  d->server = BASE_TRY(corvane_bridge::config::server_origin(chosen));
  d->start_at_launch =
      options.server.has_value() || preferences.has_value() || default_identity.has_value();

  write_log(d->log_path,
            {{"event", "application-start"}, {"version", kVersion}, {"server", d->server}});

  d->runtime.server = d->server;
  d->runtime.name = default_identity ? default_identity->name : "这台电脑";
  d->runtime.snapshot = closed_status(std::nullopt);
  d->agent = idle_agent();
  return d;
}

fs::path Desktop::identity_directory(std::string_view origin) const {
  auto identity = read_identity(data_dir);
  if (identity && identity->server != origin) {
    return data_dir / "environments" / base::crypto::sha256_hex(origin);
  }
  return data_dir;
}

}  // namespace corvane_bridge_desktop::runtime
