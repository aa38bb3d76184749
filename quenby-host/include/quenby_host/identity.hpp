// Host identity detection, device credentials, the connection record and its banner, and the
// one-shot command modes that read them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/http_client.hpp"
#include "quenby_host/ports.hpp"
#include "quenby_proto/identity.hpp"
#include "quenby_proto/window.hpp"

namespace quenby_host::identity {

using quenby_proto::identity::ConnectionRecord;
using quenby_proto::identity::HostCredentialState;
using quenby_proto::identity::StreamTarget;

// The instance-metadata base the build was configured with.
std::string default_metadata_base();

// Every time limit and outside address of this module, so tests can shorten or redirect them.
struct Timings {
  std::chrono::milliseconds metadata_request{2'000};  // one metadata exchange, body included
  std::chrono::milliseconds metadata_pause{1'000};    // between metadata attempts
  std::chrono::seconds metadata_max_wait{60};         // cap on any metadata wait limit
  std::chrono::seconds print_link_metadata_cap{10};   // cap on --print-link's metadata wait
  std::chrono::milliseconds print_link_poll{500};     // between connection-record reads
  std::chrono::milliseconds api_request{30'000};      // device-user login and creation
  std::string metadata_base = default_metadata_base();
};

// ---- identity detection ----

// USERNAME, else USER; none when unset, not Unicode, or blank.
std::optional<std::string> current_os_username();
// VO_QUENBY_INSTANCE_ID, else the instance-metadata service; empty when none was found.
boost::asio::awaitable<std::string> detect_cloud_instance_id(const http::HttpClient& http,
                                                             std::uint64_t wait_limit_secs,
                                                             const Timings& timings = {});
boost::asio::awaitable<std::string> current_host_identity(const config::HostConfig& config,
                                                          const http::HttpClient& http,
                                                          bool personal_device,
                                                          std::optional<std::string> user_name,
                                                          std::uint64_t wait_limit_secs,
                                                          const Timings& timings = {});

// ---- credentials and record ----

inline constexpr std::string_view kNoHostIdentity =
    "Cannot create a connection record without a host identity";
inline constexpr std::string_view kInvalidSavedCredentials =
    "Invalid saved Quenby credentials; explicit reset required";

// Logs in with cached credentials or creates new ones, then writes the credential state and
// the connection record; gives the record.
boost::asio::awaitable<base::Result<ConnectionRecord>> ensure_host_credentials(
    const config::HostConfig& config, std::shared_ptr<http::HttpClient> http,
    bool reset_credentials, bool personal_device, const Timings& timings = {});

// POST {api}/desk_user/login; the cached credentials on any status outside 400..599.
boost::asio::awaitable<base::Result<quenby_proto::signaling::DeskUserCredentials>>
login_cached_credentials(const http::HttpClient& http, std::string_view api_base,
                         const HostCredentialState& cached, const Timings& timings = {});

// Writes `text` to `path` as a private file (0600; new folders 0700), through a temporary file
// in the same folder renamed into place.
base::Result<> write_private_file(const std::filesystem::path& path, std::string_view text);
// The pretty JSON of a record, written privately.
base::Result<> write_json_pretty(const std::filesystem::path& path,
                                 const HostCredentialState& record);
base::Result<> write_json_pretty(const std::filesystem::path& path, const ConnectionRecord& record);

// Points the record's links at a stream target (fills a missing screen link).
void apply_target_to_record(ConnectionRecord& record, std::string_view fallback_base,
                            const StreamTarget& target);

// The banner text (with the QR code of the invite url) and its printing on standard output.
std::string render_terminal_invite_banner(const ConnectionRecord& record);
void print_terminal_invite_banner(const ConnectionRecord& record);
// The QR code of `text` as terminal lines (dark modules blank, light modules block), or none
// when the text does not fit a QR code.
std::optional<std::string> render_qr_text(std::string_view text);

// ---- one-shot modes ----

base::Result<StreamTarget> resolve_cli_stream_target(const std::optional<std::string>& mode,
                                                     const std::optional<std::string>& app);
std::vector<quenby_proto::window::CliAppWindowRecord> extract_cli_app_window_records(
    const std::vector<ports::CaptureTarget>& targets);
// The list-apps table (header and one line per row, no final line end).
std::string render_cli_app_table(const std::vector<quenby_proto::window::CliAppWindowRecord>& rows);

int run_list_apps_cli(ports::Platform& platform, bool json,
                      const std::optional<std::filesystem::path>& output, bool print_link,
                      bool mode_or_app_given);

struct PrintLinkOptions {
  bool json = false;
  std::optional<std::filesystem::path> output = std::nullopt;
  std::optional<std::string> user = std::nullopt;
  std::optional<std::string> mode = std::nullopt;
  std::optional<std::string> app = std::nullopt;
  std::uint64_t timeout_secs = 15;
  bool personal_device = false;
};
boost::asio::awaitable<int> run_print_link_cli(const config::HostConfig& config,
                                               const http::HttpClient& http,
                                               PrintLinkOptions options,
                                               const Timings& timings = {});
// Writes `text` and a line end to the output file, or prints it; the exit status.
int print_link_from_record(std::string_view text,
                           const std::optional<std::filesystem::path>& output);

}  // namespace quenby_host::identity
