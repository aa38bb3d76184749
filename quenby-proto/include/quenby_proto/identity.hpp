// The host's credential state and connection record files, the host identity and the invite
// links.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quenby_proto::identity {

// ---- files ---------------------------------------------------------------------------------

// The device-user credentials the service issued to this host, with the host identity they
// were issued for.
struct HostCredentialState {
  std::string desk_user_uuid;
  std::string desk_user_password;
  std::string desk_user_instance_id;  // may be empty

  // Pretty JSON (two-space indents), keys in declaration order, no final line break.
  std::string to_text() const;
  // Keys in any order, unknown keys ignored, a repeated key refused, "deskUserInstanceId" may
  // be absent (empty) but not null; the array form lists the values in declaration order.
  // Errors end with " at line L column C".
  static base::Result<HostCredentialState> from_text(std::string_view text);

  friend bool operator==(const HostCredentialState&, const HostCredentialState&) = default;
};

// What a viewer needs to reach this host; the connection file and the print-link output.
struct ConnectionRecord {
  std::string instance_id;
  std::string device;
  std::string password;
  std::string url;
  std::optional<std::string> screen_url;  // left out when none
  std::string updated_at;                 // RFC 3339, see updated_at_text

  // Pretty JSON (two-space indents), keys in declaration order, no final line break.
  std::string to_text() const;
  // As HostCredentialState::from_text; "screenUrl" may be absent or null, "updatedAt" is taken
  // as text without checking its form.
  static base::Result<ConnectionRecord> from_text(std::string_view text);
  // "updatedAt" for a moment: UTC, "+00:00", a fraction of 3, 6 or 9 digits only when needed.
  static std::string updated_at_text(std::chrono::system_clock::time_point when);

  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};

// True when cached credentials saved for `saved_instance_id` must be dropped for the host
// identity just resolved. A blank current identity never drops them.
bool should_reset_cached_credentials(std::string_view saved_instance_id,
                                     std::string_view current_identity);

// ---- host identity -------------------------------------------------------------------------

// The last path piece of a user name, reduced to at most 64 of A-Z a-z 0-9 - . _, beginning
// and ending with a letter or digit; possibly empty.
std::string sanitize_host_user_segment(std::string_view raw_user_name);
// "{instance}_{segment}", the trimmed instance id alone, or empty for a blank instance id.
std::string compose_host_identity(std::string_view instance_id,
                                  std::optional<std::string_view> user_name);
// "personal_{segment}", or empty.
std::string compose_personal_host_identity(std::optional<std::string_view> user_name);
// Personal form first, then the cloud form when isolation is on, else empty.
std::string resolve_host_identity(bool personal_device, bool cloud_instance_isolation,
                                  std::string_view instance_id,
                                  std::optional<std::string_view> user_name);
// 1 to 128 bytes of A-Z a-z 0-9 - . _, beginning with a letter or digit; not trimmed.
bool is_valid_cli_username(std::string_view user_name);

// ---- invite links --------------------------------------------------------------------------

// What an invite link points at.
struct StreamTarget {
  enum class Kind { None, Screen, Application };
  Kind kind = Kind::None;
  std::string keyword;  // the application keyword

  static StreamTarget none() { return {}; }
  static StreamTarget screen() { return {Kind::Screen, {}}; }
  static StreamTarget application(std::string keyword) {
    return {Kind::Application, std::move(keyword)};
  }
  friend bool operator==(const StreamTarget&, const StreamTarget&) = default;
};

// "{base}/#/remote?connect=1&device={}&password={}" plus "&mode=screen" or
// "&mode=app&app={}"; trailing "/" of the base removed, the other parts trimmed and
// percent-encoded.
std::string build_invite_url_with_target(std::string_view base_link, std::string_view device_id,
                                         std::string_view password, const StreamTarget& target);
std::string build_invite_url(std::string_view base_link, std::string_view device_id,
                             std::string_view password);

}  // namespace quenby_proto::identity
