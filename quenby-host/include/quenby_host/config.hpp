// Host settings: built-in defaults, an optional TOML file, then three URL environment overrides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quenby_host::config {

// The built-in origin of the streaming service (https, no path, no trailing slash).
std::string_view default_service_origin();

inline constexpr std::string_view kDefaultStateFile = "~/.vo_quenby/host-state.json";
inline constexpr std::string_view kDefaultConnectionFile = "~/.vo_quenby/connection.json";
inline constexpr std::string_view kPersonalProfile = "production";
// The one STUN server a session uses when the service's ICE-server list cannot be had.
inline constexpr std::string_view kDefaultFallbackStunUrl = "stun:stun.l.google.com:3478";

struct SignalingSection {
  std::string api_base_url;
  std::string ws_base_url;
  std::string web_invite_base_url;
  std::string fallback_stun_url{kDefaultFallbackStunUrl};
  static SignalingSection default_();
  friend bool operator==(const SignalingSection&, const SignalingSection&) = default;
};

struct IdentitySection {
  std::string state_file;
  std::string connection_file;
  bool cloud_instance_isolation = true;
  std::uint64_t metadata_timeout_secs = 60;
  static IdentitySection default_();
  friend bool operator==(const IdentitySection&, const IdentitySection&) = default;
};

struct CaptureSection {
  std::string default_quality;
  std::string preferred_codec;
  std::string initial_target;
  bool respect_activity_lease = true;
  std::uint64_t activity_lease_ttl_ms = 30000;
  static CaptureSection default_();
  friend bool operator==(const CaptureSection&, const CaptureSection&) = default;
};

struct ImageTransferSection {
  bool enabled = true;
  static ImageTransferSection default_() { return {}; }
  friend bool operator==(const ImageTransferSection&, const ImageTransferSection&) = default;
};

struct HostConfig {
  SignalingSection signaling = SignalingSection::default_();
  IdentitySection identity = IdentitySection::default_();
  CaptureSection capture = CaptureSection::default_();
  ImageTransferSection image_transfer = ImageTransferSection::default_();

  // Defaults, the file at `path` when it can be examined, then the environment overrides.
  static base::Result<HostConfig> load(const std::optional<std::filesystem::path>& path);
  // The same from TOML text already read (no environment overrides).
  static base::Result<HostConfig> from_toml(std::string_view text);
  // The three URL overrides from the process environment.
  void apply_env_overrides();
  // Switches the default credential file names to their personal-device variants.
  void use_personal_credential_paths();

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// The home folder: HOME when set and not empty, else the account record's folder.
std::optional<std::filesystem::path> home_dir();
// "~/x" or "~\x" under the home folder; every other text unchanged.
std::filesystem::path expand_tilde_path(std::string_view text);

}  // namespace quenby_host::config
