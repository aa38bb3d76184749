#include "quenby_proto/identity.hpp"

#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "reading.hpp"

namespace quenby_proto::identity {

using base::json::ReadResult;
using base::json::Value;
using base::record::into;
using base::record::Presence;
using base::record::read_string;
using base::record::StructReader;
using detail::optional_of;
using detail::read_record;

// ---- files ---------------------------------------------------------------------------------

std::string HostCredentialState::to_text() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deskUserUuid"] = desk_user_uuid;
  j["deskUserPassword"] = desk_user_password;
  j["deskUserInstanceId"] = desk_user_instance_id;
  return base::json::write_pretty(j);
}

base::Result<HostCredentialState> HostCredentialState::from_text(std::string_view text) {
  return base::record::from_text<HostCredentialState>(text, [](const Value& v) {
    return read_record<HostCredentialState>(v, [](HostCredentialState& o) {
      StructReader r("struct HostCredentialState");
      r.field("deskUserUuid", into(o.desk_user_uuid, read_string))
          .field("deskUserPassword", into(o.desk_user_password, read_string))
          .field("deskUserInstanceId", into(o.desk_user_instance_id, read_string),
                 Presence::Default);
      return r;
    });
  });
}

std::string ConnectionRecord::to_text() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["instanceId"] = instance_id;
  j["device"] = device;
  j["password"] = password;
  j["url"] = url;
  if (screen_url) j["screenUrl"] = *screen_url;
  j["updatedAt"] = updated_at;
  return base::json::write_pretty(j);
}

base::Result<ConnectionRecord> ConnectionRecord::from_text(std::string_view text) {
  return base::record::from_text<ConnectionRecord>(text, [](const Value& v) {
    return read_record<ConnectionRecord>(v, [](ConnectionRecord& o) {
      StructReader r("struct ConnectionRecord");
      r.field("instanceId", into(o.instance_id, read_string))
          .field("device", into(o.device, read_string))
          .field("password", into(o.password, read_string))
          .field("url", into(o.url, read_string))
          .field("screenUrl", into(o.screen_url, optional_of(read_string)), Presence::Optional)
          .field("updatedAt", into(o.updated_at, read_string));
      return r;
    });
  });
}

std::string ConnectionRecord::updated_at_text(std::chrono::system_clock::time_point when) {
  return base::time::format_rfc3339(when, base::time::Fraction::kAuto, base::time::Zone::kPlusZero);
}

namespace {

// Texts from outside (environment, command line, files) may hold stray bytes; the identity
// rules work on characters, so such bytes count as U+FFFD.
std::string as_text(std::string_view raw) {
  if (base::text::is_valid_utf8(raw)) return std::string(raw);
  return base::text::utf8_lossy(raw);
}

std::string trimmed(std::string_view raw) { return std::string(base::text::trim(as_text(raw))); }

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool should_reset_cached_credentials(std::string_view saved_instance_id,
                                     std::string_view current_identity) {
  std::string current = trimmed(current_identity);
  if (current.empty()) return false;
  return trimmed(saved_instance_id) != current;
}

// ---- host identity -------------------------------------------------------------------------

std::string sanitize_host_user_segment(std::string_view raw_user_name) {
  constexpr std::size_t kMaxSegment = 64;
  std::string name = trimmed(raw_user_name);
  if (name.empty()) return {};
  std::size_t cut = name.find_last_of("/\\");
  std::string_view piece =
      cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(cut + 1);
  piece = base::text::trim(piece);

  std::string out;
  std::size_t pos = 0;
  while (pos < piece.size() && out.size() < kMaxSegment) {
    char32_t c = base::text::next_scalar(piece, pos);
    bool kept = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    out.push_back(kept ? static_cast<char>(c) : '_');
  }
  std::size_t first = 0;
  while (first < out.size() && !is_ascii_alnum(static_cast<unsigned char>(out[first]))) ++first;
  std::size_t last = out.size();
  while (last > first && !is_ascii_alnum(static_cast<unsigned char>(out[last - 1]))) --last;
  return out.substr(first, last - first);
}

std::string compose_host_identity(std::string_view instance_id,
                                  std::optional<std::string_view> user_name) {
  std::string instance = trimmed(instance_id);
  if (instance.empty()) return {};
  if (user_name) {
    std::string segment = sanitize_host_user_segment(*user_name);
    if (!segment.empty()) return instance + "_" + segment;
  }
  return instance;
}

std::string compose_personal_host_identity(std::optional<std::string_view> user_name) {
  if (!user_name) return {};
  std::string segment = sanitize_host_user_segment(*user_name);
  if (segment.empty()) return {};
  return "personal_" + segment;
}

std::string resolve_host_identity(bool personal_device, bool cloud_instance_isolation,
                                  std::string_view instance_id,
                                  std::optional<std::string_view> user_name) {
  if (personal_device) return compose_personal_host_identity(user_name);
  if (cloud_instance_isolation) return compose_host_identity(instance_id, user_name);
  return {};
}

bool is_valid_cli_username(std::string_view user_name) {
  if (user_name.empty() || user_name.size() > 128) return false;
  if (!is_ascii_alnum(static_cast<unsigned char>(user_name.front()))) return false;
  for (unsigned char c : user_name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// ---- invite links --------------------------------------------------------------------------

std::string build_invite_url_with_target(std::string_view base_link, std::string_view device_id,
                                         std::string_view password, const StreamTarget& target) {
  while (!base_link.empty() && base_link.back() == '/') base_link.remove_suffix(1);
  std::string link(base_link);
  link += "/#/remote?connect=1&device=";
  link += base::percent::encode(trimmed(device_id));
  link += "&password=";
  link += base::percent::encode(trimmed(password));
  switch (target.kind) {
    case StreamTarget::Kind::None:
      break;
    case StreamTarget::Kind::Screen:
      link += "&mode=screen";
      break;
    case StreamTarget::Kind::Application:
      link += "&mode=app&app=";
      link += base::percent::encode(trimmed(target.keyword));
      break;
  }
  return link;
}

std::string build_invite_url(std::string_view base_link, std::string_view device_id,
                             std::string_view password) {
  return build_invite_url_with_target(base_link, device_id, password, StreamTarget::none());
}

}  // namespace quenby_proto::identity
