#include "quenby_host/identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "quenby_proto/signaling.hpp"

namespace quenby_host::identity {

namespace sig = quenby_proto::signaling;
namespace pid = quenby_proto::identity;
using Clock = std::chrono::steady_clock;

namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---------------------------------------------------------------- identity detection

// Read here, in the library that is given the build's setting, not in a header that every user
// of Timings compiles with its own (or no) definition.
std::string default_metadata_base() { return QUENBY_HOST_METADATA_BASE; }

std::optional<std::string> current_os_username() {
  auto candidate = unicode_env("USERNAME");
  if (!candidate) candidate = unicode_env("USER");
  if (!candidate || base::text::is_blank(*candidate)) return std::nullopt;
  return candidate;
}

boost::asio::awaitable<std::string> detect_cloud_instance_id(const http::HttpClient& http,
                                                             std::uint64_t wait_limit_secs,
                                                             const Timings& timings) {
  if (auto v = unicode_env("VO_QUENBY_INSTANCE_ID"); v && !base::text::is_blank(*v))
    co_return std::string(base::text::trim(*v));

  auto limit = std::min<std::uint64_t>(
      wait_limit_secs, static_cast<std::uint64_t>(timings.metadata_max_wait.count()));
  auto deadline = Clock::now() + std::chrono::seconds(limit);
  std::string url = strip_trailing_slashes(timings.metadata_base) + "/latest/meta-data/instance-id";
  for (;;) {
    // gcc12-workaround: a named request: g++ 12 destroys braced temporaries inside co_await twice.
    http::Request request{
        .method = "GET", .url = url, .body = std::nullopt, .timeout = timings.metadata_request};
    auto r = co_await http.send(std::move(request));
    if (!r || r->status < 200 || r->status > 299) co_return std::string();
    std::string id(base::text::trim(base::text::utf8_lossy(r->body)));
    if (!id.empty() && id.size() <= 128) co_return id;
    if (Clock::now() >= deadline) co_return std::string();
    co_await base::sleep(timings.metadata_pause);
  }
}

boost::asio::awaitable<std::string> current_host_identity(
    const config::HostConfig& config, const http::HttpClient& http, bool personal_device,
    std::optional<std::string> user_name, std::uint64_t wait_limit_secs, const Timings& timings) {
  std::string instance_id;
  if (config.identity.cloud_instance_isolation && !personal_device)
    instance_id = co_await detect_cloud_instance_id(http, wait_limit_secs, timings);
  std::optional<std::string_view> user;
  if (user_name) user = *user_name;
  co_return pid::resolve_host_identity(personal_device, config.identity.cloud_instance_isolation,
                                       instance_id, user);
}

// ---------------------------------------------------------------- files

base::Result<> write_private_file(const std::filesystem::path& path, std::string_view text) {
  // A crash never leaves a half-written file, and the new file never keeps wider rights.
  if (auto r = base::private_file::write(path, text); !r)
    return base::fail(os_error_text(r.error().value()));
  return {};
}

base::Result<> write_json_pretty(const std::filesystem::path& path,
                                 const HostCredentialState& record) {
  return write_private_file(path, record.to_text());
}

base::Result<> write_json_pretty(const std::filesystem::path& path,
                                 const ConnectionRecord& record) {
  return write_private_file(path, record.to_text());
}

// ---------------------------------------------------------------- credentials

boost::asio::awaitable<base::Result<sig::DeskUserCredentials>> login_cached_credentials(
    const http::HttpClient& http, std::string_view api_base, const HostCredentialState& cached,
    const Timings& timings) {
  if (cached.desk_user_uuid.empty() || cached.desk_user_password.empty())
    co_return base::fail(std::string(kInvalidSavedCredentials));
  std::string url = fmt::format("{}/desk_user/login", api_base);
  auto body = sig::DeskUserLoginRequest{cached.desk_user_uuid, cached.desk_user_password}.to_text();
  http::Request request{.method = "POST", .url = url, .body = body, .timeout = timings.api_request};
  BASE_CO_TRY(auto r, co_await http.send(std::move(request)));
  if (http::is_error_status(r.status)) co_return base::fail(http::status_error(r.status, url));
  co_return sig::DeskUserCredentials{cached.desk_user_uuid, cached.desk_user_password};
}

namespace {

boost::asio::awaitable<base::Result<sig::DeskUserCredentials>> create_credentials(
    const http::HttpClient& http, std::string_view api_base, const Timings& timings) {
  std::string url = fmt::format("{}/desk_user/create", api_base);
  http::Request request{
      .method = "POST", .url = url, .body = std::nullopt, .timeout = timings.api_request};
  BASE_CO_TRY(auto r, co_await http.send(std::move(request)));
  if (http::is_error_status(r.status)) co_return base::fail(http::status_error(r.status, url));
  auto response = sig::ApiResponse<sig::DeskUserCredentials>::from_text(r.body);
  if (!response)
    co_return base::fail(fmt::format("error decoding response body: {}", response.error().text()));
  // An empty password would be saved and then refused at the next start: fail now instead.
  if (response->code != 200 || response->data.uuid.empty() || response->data.password.empty())
    co_return base::fail(fmt::format("创建设备凭证失败: {}", response->message));
  co_return response->data;
}

}  // namespace

boost::asio::awaitable<base::Result<ConnectionRecord>> ensure_host_credentials(
    const config::HostConfig& config, std::shared_ptr<http::HttpClient> http,
    bool reset_credentials, bool personal_device, const Timings& timings) {
  auto os_user = current_os_username();
  std::string host_identity = co_await current_host_identity(
      config, *http, personal_device, os_user, config.identity.metadata_timeout_secs, timings);
  if (host_identity.empty() && (personal_device || config.identity.cloud_instance_isolation))
    co_return base::fail(std::string(kNoHostIdentity));

  auto state_path = config::expand_tilde_path(config.identity.state_file);
  std::optional<HostCredentialState> cached;
  if (!reset_credentials && std::filesystem::is_regular_file(state_path)) {
    std::ifstream in(state_path, std::ios::binary);
    if (!in) co_return base::fail(os_error_text(errno ? errno : EIO));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) co_return base::fail(os_error_text(EIO));
    BASE_CO_TRY(cached, HostCredentialState::from_text(text));
  }
  if (cached &&
      pid::should_reset_cached_credentials(cached->desk_user_instance_id, host_identity)) {
    base::log::warn(
        "quenby_host::identity",
        "Cloud instance or OS user identity changed; discarding cached device credentials",
        {{"cached_id", cached->desk_user_instance_id}, {"current_id", host_identity}});
    cached.reset();
  }

  std::string api_base = strip_trailing_slashes(config.signaling.api_base_url);
  base::Result<sig::DeskUserCredentials> credentials = base::fail("no credentials");
  if (cached)
    credentials = co_await login_cached_credentials(*http, api_base, *cached, timings);
  else
    credentials = co_await create_credentials(*http, api_base, timings);
  if (!credentials) co_return base::fail(credentials.error());

  HostCredentialState state{credentials->uuid, credentials->password, host_identity};
  BASE_CO_CHECK(write_json_pretty(state_path, state));

  const auto& invite_base = config.signaling.web_invite_base_url;
  ConnectionRecord record{
      host_identity,
      credentials->uuid,
      credentials->password,
      pid::build_invite_url(invite_base, credentials->uuid, credentials->password),
      pid::build_invite_url_with_target(invite_base, credentials->uuid, credentials->password,
                                        StreamTarget::screen()),
      ConnectionRecord::updated_at_text(std::chrono::system_clock::now()),
  };
  if (auto w =
          write_json_pretty(config::expand_tilde_path(config.identity.connection_file), record);
      !w)
    co_return base::fail(w.error());
  co_return record;
}

// ---------------------------------------------------------------- record links

void apply_target_to_record(ConnectionRecord& record, std::string_view fallback_base,
                            const StreamTarget& target) {
  std::string_view url = record.url;
  std::string base(url.substr(0, url.find("/#/remote")));
  if (base::text::is_blank(base)) base = std::string(fallback_base);
  if (!record.screen_url)
    record.screen_url = pid::build_invite_url_with_target(base, record.device, record.password,
                                                          StreamTarget::screen());
  if (target.kind != StreamTarget::Kind::None)
    record.url = pid::build_invite_url_with_target(base, record.device, record.password, target);
}

// ---------------------------------------------------------------- banner

std::optional<std::string> render_qr_text(std::string_view text) {
  std::string input(text);
  QRcode* code = QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return std::nullopt;
  const int n = code->width;
  constexpr int kQuiet = 4;
  const int total = n + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    return (code->data[y * n + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < total; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < total; ++x) {
      // Inverted for dark terminals: light modules are drawn, dark ones left blank. A missing
      // lower row (odd height) counts as more quiet zone.
      bool upper = !dark(x, y);
      bool lower = y + 1 < total ? !dark(x, y + 1) : true;
      out += upper && lower ? "█" : upper ? "▀" : lower ? "▄" : " ";
    }
  }
  QRcode_free(code);
  return out;
}

std::string render_terminal_invite_banner(const ConnectionRecord& record) {
  const std::string eq(64, '=');
  const std::string dash(64, '-');
  std::string out;
  out += eq + "\n";
  out += "  VoQuenby Headless Host\n";
  out += eq + "\n";
  out += fmt::format("  Device Code : {}\n", record.device);
  out += fmt::format("  Password    : {}\n", record.password);
  if (!record.instance_id.empty()) out += fmt::format("  Instance ID : {}\n", record.instance_id);
  out += fmt::format("  Invite URL  : {}\n", record.url);
  if (record.screen_url) out += fmt::format("  Screen URL  : {}\n", *record.screen_url);
  out += dash + "\n";
  auto qr = render_qr_text(record.url);
  if (!qr) return out;
  out += *qr;
  out += "\n";
  out += dash + "\n";
  return out;
}

void print_terminal_invite_banner(const ConnectionRecord& record) {
  std::string text = render_terminal_invite_banner(record);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quenby_host::identity
