#include "quenby_host/config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "base/text.hpp"

#ifndef QUENBY_HOST_SERVICE_ORIGIN
#define QUENBY_HOST_SERVICE_ORIGIN "https://quenby.corvane.example"
#endif

namespace quenby_host::config {

std::string_view default_service_origin() { return QUENBY_HOST_SERVICE_ORIGIN; }

SignalingSection SignalingSection::default_() {
  std::string origin(default_service_origin());
  return {origin, origin, origin, std::string(kDefaultFallbackStunUrl)};
}

IdentitySection IdentitySection::default_() {
  return {std::string(kDefaultStateFile), std::string(kDefaultConnectionFile), true, 60};
}

CaptureSection CaptureSection::default_() { return {"balanced", "auto", "none", true, 30000}; }

namespace {

// The text of an I/O error the way the system words it.
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string at(const toml::node& node, std::string message) {
  const auto& src = node.source();
  if (src.begin.line == 0) return message;
  return fmt::format("TOML parse error at line {}, column {}\n{}", src.begin.line, src.begin.column,
                     message);
}

std::string unexpected_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: {
      std::ostringstream s;
      s << node.as_floating_point()->get();
      return fmt::format("floating point `{}`", s.str());
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "date-time";
  }
}

using Setter = std::function<base::Result<>(const toml::node&)>;

Setter text_key(std::string& out, std::string key) {
  return [&out, key](const toml::node& n) -> base::Result<> {
    if (!n.is_string())
      return base::fail(at(n, fmt::format("invalid type: {}, expected a string for key `{}`",
                                          unexpected_text(n), key)));
    out = n.as_string()->get();
    return {};
  };
}
Setter bool_key(bool& out, std::string key) {
  return [&out, key](const toml::node& n) -> base::Result<> {
    if (!n.is_boolean())
      return base::fail(at(n, fmt::format("invalid type: {}, expected a boolean for key `{}`",
                                          unexpected_text(n), key)));
    out = n.as_boolean()->get();
    return {};
  };
}
Setter u64_key(std::uint64_t& out, std::string key) {
  return [&out, key](const toml::node& n) -> base::Result<> {
    if (!n.is_integer())
      return base::fail(at(
          n, fmt::format("invalid type: {}, expected u64 for key `{}`", unexpected_text(n), key)));
    auto v = n.as_integer()->get();
    if (v < 0)
      return base::fail(
          at(n, fmt::format("invalid value: integer `{}`, expected u64 for key `{}`", v, key)));
    out = static_cast<std::uint64_t>(v);
    return {};
  };
}

// A section: a table by key name, or an array by position; anything else names the record.
base::Result<> read_section(const toml::node& node, std::string_view record,
                            const std::vector<std::pair<std::string, Setter>>& keys) {
  if (const toml::table* table = node.as_table()) {
    for (const auto& [name, setter] : keys)
      if (const toml::node* v = table->get(name)) BASE_TRY(setter(*v));
    return {};
  }
  if (const toml::array* array = node.as_array()) {
    for (std::size_t i = 0; i < array->size() && i < keys.size(); ++i)
      BASE_TRY(keys[i].second(*array->get(i)));
    return {};
  }
  return base::fail(
      at(node, fmt::format("invalid type: {}, expected struct {}", unexpected_text(node), record)));
}

base::Result<HostConfig> map_document(const toml::table& doc) {
  HostConfig c;
  if (const toml::node* n = doc.get("signaling")) {
    auto& s = c.signaling;
    BASE_TRY(read_section(
        *n, "SignalingSection",
        {{"api_base_url", text_key(s.api_base_url, "signaling.api_base_url")},
         {"ws_base_url", text_key(s.ws_base_url, "signaling.ws_base_url")},
         {"web_invite_base_url", text_key(s.web_invite_base_url, "signaling.web_invite_base_url")},
         {"fallback_stun_url", text_key(s.fallback_stun_url, "signaling.fallback_stun_url")}}));
  }
  if (const toml::node* n = doc.get("identity")) {
    auto& s = c.identity;
    BASE_TRY(
        read_section(*n, "IdentitySection",
                     {{"state_file", text_key(s.state_file, "identity.state_file")},
                      {"connection_file", text_key(s.connection_file, "identity.connection_file")},
                      {"cloud_instance_isolation",
                       bool_key(s.cloud_instance_isolation, "identity.cloud_instance_isolation")},
                      {"metadata_timeout_secs",
                       u64_key(s.metadata_timeout_secs, "identity.metadata_timeout_secs")}}));
  }
  if (const toml::node* n = doc.get("capture")) {
    auto& s = c.capture;
    BASE_TRY(
        read_section(*n, "CaptureSection",
                     {{"default_quality", text_key(s.default_quality, "capture.default_quality")},
                      {"preferred_codec", text_key(s.preferred_codec, "capture.preferred_codec")},
                      {"initial_target", text_key(s.initial_target, "capture.initial_target")},
                      {"respect_activity_lease",
                       bool_key(s.respect_activity_lease, "capture.respect_activity_lease")},
                      {"activity_lease_ttl_ms",
                       u64_key(s.activity_lease_ttl_ms, "capture.activity_lease_ttl_ms")}}));
  }
  if (const toml::node* n = doc.get("image_transfer")) {
    BASE_TRY(
        read_section(*n, "ImageTransferSection",
                     {{"enabled", bool_key(c.image_transfer.enabled, "image_transfer.enabled")}}));
  }
  return c;
}

std::optional<std::string> env_override(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  if (!base::text::is_valid_utf8(value) || base::text::is_blank(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

base::Result<HostConfig> HostConfig::from_toml(std::string_view text) {
  try {
    toml::table doc = toml::parse(text);
    return map_document(doc);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    std::string line_text;
    {
      std::istringstream lines{std::string(text)};
      std::string line;
      for (std::uint32_t i = 1; std::getline(lines, line); ++i)
        if (i == src.begin.line) line_text = line;
    }
    return base::fail(fmt::format("TOML parse error at line {}, column {}\n  |\n{} | {}\n  |\n{}",
                                  src.begin.line, src.begin.column, src.begin.line, line_text,
                                  e.description()));
  }
}

void HostConfig::apply_env_overrides() {
  if (auto v = env_override("VO_QUENBY_API_BASE_URL")) signaling.api_base_url = *v;
  if (auto v = env_override("VO_QUENBY_WS_BASE_URL")) signaling.ws_base_url = *v;
  if (auto v = env_override("VO_QUENBY_WEB_INVITE_BASE_URL")) signaling.web_invite_base_url = *v;
}

base::Result<HostConfig> HostConfig::load(const std::optional<std::filesystem::path>& path) {
  HostConfig config;
  struct stat st {};
  if (path && ::stat(path->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::fail(os_error_text(EISDIR));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return base::fail(os_error_text(errno ? errno : EIO));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::fail(os_error_text(EIO));
    if (!base::text::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
    config = BASE_TRY(from_toml(text));
  }
  config.apply_env_overrides();
  return config;
}

void HostConfig::use_personal_credential_paths() {
  if (identity.state_file == kDefaultStateFile)
    identity.state_file = fmt::format("~/.vo_quenby/host-state-{}.json", kPersonalProfile);
  if (identity.connection_file == kDefaultConnectionFile)
    identity.connection_file = fmt::format("~/.vo_quenby/connection-{}.json", kPersonalProfile);
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
    return std::filesystem::path(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr && *pw.pw_dir != '\0')
    return std::filesystem::path(pw.pw_dir);
  return std::nullopt;
}

std::filesystem::path expand_tilde_path(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    if (auto home = home_dir()) return *home / std::string(text.substr(2));
  }
  return std::filesystem::path(std::string(text));
}

}  // namespace quenby_host::config
