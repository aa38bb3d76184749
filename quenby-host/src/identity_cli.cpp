// The one-shot command modes: --list-apps and --print-link.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "quenby_host/identity.hpp"

namespace quenby_host::identity {

namespace pid = quenby_proto::identity;
namespace win = quenby_proto::window;
using Clock = std::chrono::steady_clock;

namespace {

void print_err_line(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Left-aligned to `width` characters (counted as Unicode scalars); longer values stay whole.
std::string pad(std::string_view value, std::size_t width) {
  std::size_t chars = base::text::scalar_count(value);
  std::string out(value);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

base::Result<StreamTarget> resolve_cli_stream_target(const std::optional<std::string>& mode,
                                                     const std::optional<std::string>& app) {
  std::string mode_text = mode ? std::string(base::text::trim(*mode)) : std::string();
  std::string app_text = app ? std::string(base::text::trim(*app)) : std::string();
  bool mode_given = !mode_text.empty();
  bool app_given = !app_text.empty();
  if (!mode_given) {
    if (app_given) return StreamTarget::application(app_text);
    if (app) return base::fail("--app value cannot be empty");
    return StreamTarget::none();
  }
  bool is_app = base::text::equals_ignore_ascii_case(mode_text, "app");
  if (app_given) {
    if (is_app) return StreamTarget::application(app_text);
    return base::fail(
        fmt::format("--app cannot be combined with --mode {} (expected --mode app)", mode_text));
  }
  if (base::text::equals_ignore_ascii_case(mode_text, "screen")) return StreamTarget::screen();
  if (is_app) return base::fail("--mode app requires --app <application_keyword>");
  return base::fail(
      fmt::format("Invalid --mode value: {} (expected 'screen' or 'app')", mode_text));
}

std::vector<win::CliAppWindowRecord> extract_cli_app_window_records(
    const std::vector<ports::CaptureTarget>& targets) {
  std::vector<win::CliAppWindowRecord> rows;
  for (const auto& t : targets) {
    if (t.screen) continue;
    win::CliAppWindowRecord row;
    row.id = t.window.id;
    row.app_name = t.application ? *t.application : t.window.app_name.value_or("");
    row.title = t.window.name;
    row.pid = t.pid;
    row.hwnd = t.native_id;
    row.bounds = t.window.bounds;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_cli_app_table(const std::vector<win::CliAppWindowRecord>& rows) {
  std::string out = fmt::format("{} {} {} {} {} TITLE", pad("INDEX", 6), pad("PID", 8),
                                pad("HWND", 12), pad("SIZE", 12), pad("APP", 24));
  std::size_t index = 1;
  for (const auto& r : rows) {
    std::string pid = r.pid ? std::to_string(*r.pid) : "-";
    std::string size = r.bounds ? fmt::format("{}x{}", r.bounds->width, r.bounds->height) : "-";
    std::string app = base::text::is_blank(r.app_name) ? "-" : r.app_name;
    out += fmt::format("\n{} {} {} {} {} {}", pad(std::to_string(index++), 6), pad(pid, 8),
                       pad(std::to_string(r.hwnd), 12), pad(size, 12), pad(app, 24), r.title);
  }
  return out;
}

int print_link_from_record(std::string_view text,
                           const std::optional<std::filesystem::path>& output) {
  if (output) {
    // Folder failures are ignored: the write below reports through the status.
    return write_private_file(*output, std::string(text) + "\n") ? 0 : 1;
  }
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int run_list_apps_cli(ports::Platform& platform, bool json,
                      const std::optional<std::filesystem::path>& output, bool print_link,
                      bool mode_or_app_given) {
  if (print_link) {
    print_err_line("--list-apps cannot be combined with --print-link");
    return 1;
  }
  if (mode_or_app_given) {
    print_err_line("--list-apps cannot be combined with --mode or --app");
    return 1;
  }
  // An empty list would read as "no windows open"; the real answer is that none can be seen.
  if (auto error = platform.desktop_error()) {
    print_err_line("Error: " + *error);
    return 1;
  }
  auto controller = platform.new_controller();
  auto rows = extract_cli_app_window_records(controller->enumerate_ordered_targets());
  std::string text;
  if (rows.empty() && json) {
    text = "[]";
  } else if (rows.empty()) {
    platform.ensure_platform_permissions(false, true);
    text = "No visible application windows detected.";
  } else if (json) {
    text = win::write_cli_app_window_records(rows);
  } else {
    text = render_cli_app_table(rows);
  }
  return print_link_from_record(text, output);
}

boost::asio::awaitable<int> run_print_link_cli(const config::HostConfig& config,
                                               const http::HttpClient& http,
                                               PrintLinkOptions options, const Timings& timings) {
  if (options.user && !pid::is_valid_cli_username(*options.user)) {
    print_err_line(fmt::format("Invalid --user value: {}", *options.user));
    co_return 1;
  }
  auto target = resolve_cli_stream_target(options.mode, options.app);
  if (!target) {
    print_err_line(target.error().text());
    co_return 1;
  }
  std::filesystem::path record_path =
      options.user ? std::filesystem::path(
                         fmt::format("/Users/{}/.vo_quenby/connection.json", *options.user))
                   : config::expand_tilde_path(config.identity.connection_file);
  auto os_user = options.user ? options.user : current_os_username();
  auto wait = std::min<std::uint64_t>(
      options.timeout_secs, static_cast<std::uint64_t>(timings.print_link_metadata_cap.count()));
  std::string expected =
      co_await current_host_identity(config, http, options.personal_device, os_user, wait, timings);
  if (expected.empty()) {
    if (options.personal_device) co_return 1;
    if (config.identity.cloud_instance_isolation) co_return 4;
  }

  // A huge --timeout saturates instead of overflowing the clock.
  auto start = Clock::now();
  auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  auto deadline = options.timeout_secs >= static_cast<std::uint64_t>(room)
                      ? Clock::time_point::max()
                      : start + std::chrono::seconds(options.timeout_secs);
  bool other_host_seen = false;
  for (;;) {
    if (auto text = read_text_file(record_path)) {
      if (auto record = pid::ConnectionRecord::from_text(*text);
          record && !record->url.empty() && !record->device.empty()) {
        if (expected.empty() || expected == record->instance_id) {
          apply_target_to_record(*record, config.signaling.web_invite_base_url, *target);
          co_return print_link_from_record(options.json ? record->to_text() : record->url,
                                           options.output);
        }
        other_host_seen = true;
      }
    }
    if (Clock::now() >= deadline) co_return other_host_seen ? 3 : 2;
    co_await base::sleep(timings.print_link_poll);
  }
}

}  // namespace quenby_host::identity
