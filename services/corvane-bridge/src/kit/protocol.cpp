#include "corvane_bridge/protocol.hpp"

#include <string_view>

#include "base/record.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace corvane_bridge::protocol {

namespace {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;
using record::read_uuid;

}  // namespace

// ---- device API --------------------------------------------------------------------------

std::string to_json(const Action& action) {
  Value j;
  std::visit(
      [&j]<typename A>(const A& a) {
        if constexpr (std::is_same_v<A, Unpair>) {
          j = Value::object({{"type", "unpair"}, {"id", a.id.to_string()}});
        } else {
          j = Value::object({{"type", "register"}, {"id", a.id.to_string()}});
          if constexpr (std::is_same_v<A, Register>) {
            j.add("name", a.name);
            j.add("code", a.code);
          }
        }
      },
      action);
  return base::json::write_compact(j);
}

ReadResult<Device> read_device(const Value& value) {
  Device out;
  auto r = record::StructReader("struct Device")
               .field("id", record::into(out.id, read_uuid))
               .field("name", record::into(out.name, record::read_string))
               .unknown_keys(record::UnknownKeys::Refuse)
               .allow_array(false)
               .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

ReadResult<DeviceResult> read_device_result(const Value& value) {
  DeviceResult out;
  auto devices = [](const Value& v) { return record::read_vec(v, read_device); };
  auto r =
      record::StructReader("struct DeviceResult")
          .field("paired", record::into(out.paired, record::read_bool), record::Presence::Default)
          .field("device", record::into(out.device, read_device), record::Presence::Default)
          .field("devices", record::into(out.devices, devices), record::Presence::Default)
          .unknown_keys(record::UnknownKeys::Refuse)
          .allow_array(false)
          .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

// ---- ICE ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kBadUrl = "invalid ICE URL";

bool forbidden_character(char32_t c) {
  return base::text::is_white_space(c) || c == '#' || c == '/' || c == '@' || c == '\\';
}

bool has_forbidden_character(std::string_view url) {
  std::size_t pos = 0;
  while (pos < url.size())
    if (forbidden_character(base::text::next_scalar(url, pos))) return true;
  return false;
}

// Checks one URL and gives its scheme.
base::Result<std::string_view> check_url(std::string_view url) {
  const std::size_t length = base::text::utf16_length(url);
  if (length < 1 || length > 512) return base::fail(std::string(kBadUrl));
  if (has_forbidden_character(url)) return base::fail(std::string(kBadUrl));
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return base::fail(std::string(kBadUrl));
  const std::string_view scheme = url.substr(0, colon);
  auto parsed = base::Url::parse("http://" + std::string(url.substr(colon + 1)));
  if (!parsed) return base::fail(parsed.error());
  if (scheme != "stun" && scheme != "turn" && scheme != "turns")
    return base::fail(std::string(kBadUrl));
  if (!parsed->has_host()) return base::fail(std::string(kBadUrl));
  if (parsed->port() == std::uint16_t{0}) return base::fail(std::string(kBadUrl));
  if (auto query = parsed->query(); query && *query != "transport=udp" && *query != "transport=tcp")
    return base::fail(std::string(kBadUrl));
  return scheme;
}

bool credential_length_ok(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::size_t length = base::text::utf16_length(*text);
  return length >= 1 && length <= 256;
}

}  // namespace

base::Result<> IceServer::validate() const {
  if (urls.empty() || urls.size() > 4) return base::fail("invalid ICE URL count");
  bool relay = false;
  for (const std::string& url : urls) {
    const std::string_view scheme = BASE_TRY(check_url(url));
    relay = relay || scheme == "turn" || scheme == "turns";
  }
  const bool credentials_ok =
      relay ? credential_length_ok(username) && credential_length_ok(credential)
            : !username && !credential;
  if (!credentials_ok) return base::fail("invalid ICE credentials");
  return {};
}

ReadResult<IceServer> read_ice_server(const Value& value) {
  IceServer out;
  auto urls = [](const Value& v) { return record::read_vec(v, record::read_string); };
  auto optional_text = [](const Value& v) { return record::read_option(v, record::read_string); };
  auto r =
      record::StructReader("struct IceServer")
          .field("urls", record::into(out.urls, urls))
          .field("username", record::into(out.username, optional_text), record::Presence::Default)
          .field("credential", record::into(out.credential, optional_text),
                 record::Presence::Default)
          .unknown_keys(record::UnknownKeys::Refuse)
          .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

Value to_json(const Candidate& candidate) {
  return Value::object({{"candidate", candidate.candidate},
                        {"sdpMLineIndex", candidate.sdpMLineIndex},
                        {"sdpMid", candidate.sdpMid},
                        {"usernameFragment", candidate.usernameFragment}});
}

bool valid_secret(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace corvane_bridge::protocol
