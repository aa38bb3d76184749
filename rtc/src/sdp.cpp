#include "sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace rtc::sdp {
namespace {

std::vector<std::string> split_spaces(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> to_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

base::Result<Fingerprint> parse_fingerprint(std::string_view value) {
  auto parts = split_spaces(value);
  if (parts.size() != 2) return base::fail("malformed fingerprint");
  Fingerprint fp;
  for (char c : parts[0])
    fp.algorithm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : parts[1])
    fp.value += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fp;
}

bool is_direction(std::string_view k) {
  return k == "sendrecv" || k == "sendonly" || k == "recvonly" || k == "inactive";
}

// Applies one attribute to the ICE/DTLS fields shared by session and media level. Returns false
// when the attribute is not one of them.
template <typename Level>
base::Result<bool> apply_transport_attribute(Level& level, std::string_view key,
                                             std::string_view value) {
  if (key == "ice-ufrag") {
    level.ice_ufrag = std::string(value);
  } else if (key == "ice-pwd") {
    level.ice_pwd = std::string(value);
  } else if (key == "ice-options") {
    level.ice_options = split_spaces(value);
  } else if (key == "fingerprint") {
    level.fingerprints.push_back(BASE_TRY(parse_fingerprint(value)));
  } else if (key == "setup") {
    auto s = setup_from_string(value);
    if (!s) return base::fail(fmt::format("unknown setup value \"{}\"", value));
    level.setup = *s;
  } else {
    return false;
  }
  return true;
}

base::Result<MediaSection> parse_media_line(std::string_view value) {
  auto parts = split_spaces(value);
  if (parts.size() < 3) return base::fail("malformed media line");
  MediaSection m;
  m.kind = parts[0];
  std::string_view port = parts[1];
  if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
  auto p = to_number<uint16_t>(port);
  if (!p) return base::fail("malformed media port");
  m.port = *p;
  m.protocol = parts[2];
  m.formats.assign(parts.begin() + 3, parts.end());
  m.connection.clear();
  return m;
}

base::Result<void> apply_media_attribute(MediaSection& m, std::string_view key,
                                         std::optional<std::string_view> value) {
  std::string_view v = value.value_or("");
  if (value && BASE_TRY(apply_transport_attribute(m, key, v))) return {};
  if (key == "mid" && value) {
    m.mid = std::string(v);
  } else if (key == "candidate" && value) {
    m.candidates.emplace_back(v);
  } else if (key == "end-of-candidates") {
    m.end_of_candidates = true;
  } else if (key == "sctp-port" && value) {
    auto n = to_number<uint16_t>(v);
    if (!n) return base::fail("malformed sctp-port");
    m.sctp_port = *n;
  } else if (key == "max-message-size" && value) {
    auto n = to_number<uint64_t>(v);
    if (!n) return base::fail("malformed max-message-size");
    m.max_message_size = *n;
  } else if (is_direction(key) && !value) {
    m.direction = std::string(key);
  } else if (key == "bundle-only") {
    m.bundle_only = true;
  } else {
    // Old-style data sections carry the SCTP port in "sctpmap:<port> webrtc-datachannel <streams>".
    if (key == "sctpmap" && value && !m.sctp_port) {
      auto parts = split_spaces(v);
      if (!parts.empty()) m.sctp_port = to_number<uint16_t>(parts[0]);
    }
    m.attributes.push_back(
        {std::string(key), value ? std::optional<std::string>(std::string(v)) : std::nullopt});
  }
  return {};
}

base::Result<void> apply_session_attribute(Session& s, std::string_view key,
                                           std::optional<std::string_view> value) {
  std::string_view v = value.value_or("");
  if (value && BASE_TRY(apply_transport_attribute(s, key, v))) return {};
  if (key == "group" && value) {
    s.groups.push_back(split_spaces(v));
  } else if (key == "ice-lite") {
    s.ice_lite = true;
  } else {
    s.attributes.push_back(
        {std::string(key), value ? std::optional<std::string>(std::string(v)) : std::nullopt});
  }
  return {};
}

void write_fingerprints(std::string& out, const std::vector<Fingerprint>& fps) {
  for (const auto& fp : fps) out += fmt::format("a=fingerprint:{} {}\r\n", fp.algorithm, fp.value);
}

void write_attribute(std::string& out, const Attribute& a) {
  if (a.value)
    out += fmt::format("a={}:{}\r\n", a.key, *a.value);
  else
    out += fmt::format("a={}\r\n", a.key);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

std::string_view to_string(Setup s) {
  switch (s) {
    case Setup::ActPass:
      return "actpass";
    case Setup::Active:
      return "active";
    case Setup::Passive:
      return "passive";
    case Setup::HoldConn:
      return "holdconn";
  }
  return "actpass";
}

std::optional<Setup> setup_from_string(std::string_view s) {
  if (s == "actpass") return Setup::ActPass;
  if (s == "active") return Setup::Active;
  if (s == "passive") return Setup::Passive;
  if (s == "holdconn") return Setup::HoldConn;
  return std::nullopt;
}

base::Result<Session> parse(std::string_view text) {
  Session s;
  s.origin.clear();
  s.name.clear();
  s.timing.clear();
  MediaSection* media = nullptr;
  size_t line_no = 0;
  bool seen_version = false;
  size_t pos = 0;
  auto fail_at = [&](std::string_view what) {
    return base::fail(fmt::format("invalid session description: line {}: {}", line_no, what));
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return fail_at("expected a line of the form <type>=<value>");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (!seen_version) {
      if (type != 'v' || value != "0") return fail_at("expected \"v=0\"");
      seen_version = true;
      continue;
    }
    switch (type) {
      case 'v':
        return fail_at("second version line");
      case 'o':
        if (media) return fail_at("origin inside a media section");
        s.origin = std::string(value);
        break;
      case 's':
        if (!media) s.name = std::string(value);
        break;
      case 't':
        if (!media) s.timing = std::string(value);
        break;
      case 'c':
        if (media) media->connection = std::string(value);
        break;
      case 'm': {
        auto m = parse_media_line(value);
        if (!m) return fail_at(m.error().text());
        s.media.push_back(std::move(*m));
        media = &s.media.back();
        break;
      }
      case 'a': {
        size_t colon = value.find(':');
        std::string_view key = value.substr(0, colon);
        std::optional<std::string_view> attr_value;
        if (colon != std::string_view::npos) attr_value = value.substr(colon + 1);
        if (key.empty()) return fail_at("empty attribute");
        auto r = media ? apply_media_attribute(*media, key, attr_value)
                       : apply_session_attribute(s, key, attr_value);
        if (!r) return fail_at(r.error().text());
        break;
      }
      default:
        break;  // b=, i=, k=, r=, z= ... carry nothing we use
    }
  }
  if (!seen_version) return base::fail("invalid session description: empty text");
  if (s.origin.empty()) return base::fail("invalid session description: missing origin line");
  return s;
}

std::string write(const Session& s) {
  std::string out = "v=0\r\n";
  out += fmt::format("o={}\r\ns={}\r\nt={}\r\n", s.origin, s.name.empty() ? "-" : s.name,
                     s.timing.empty() ? "0 0" : s.timing);
  for (const auto& g : s.groups) out += fmt::format("a=group:{}\r\n", join(g));
  if (s.ice_lite) out += "a=ice-lite\r\n";
  if (s.ice_ufrag) out += fmt::format("a=ice-ufrag:{}\r\n", *s.ice_ufrag);
  if (s.ice_pwd) out += fmt::format("a=ice-pwd:{}\r\n", *s.ice_pwd);
  if (!s.ice_options.empty()) out += fmt::format("a=ice-options:{}\r\n", join(s.ice_options));
  write_fingerprints(out, s.fingerprints);
  if (s.setup) out += fmt::format("a=setup:{}\r\n", to_string(*s.setup));
  for (const auto& a : s.attributes) write_attribute(out, a);
  for (const auto& m : s.media) {
    out += fmt::format("m={} {} {}", m.kind, m.port, m.protocol);
    for (const auto& f : m.formats) out += " " + f;
    out += "\r\n";
    if (!m.connection.empty()) out += fmt::format("c={}\r\n", m.connection);
    if (m.bundle_only) out += "a=bundle-only\r\n";
    if (m.ice_ufrag) out += fmt::format("a=ice-ufrag:{}\r\n", *m.ice_ufrag);
    if (m.ice_pwd) out += fmt::format("a=ice-pwd:{}\r\n", *m.ice_pwd);
    if (!m.ice_options.empty()) out += fmt::format("a=ice-options:{}\r\n", join(m.ice_options));
    write_fingerprints(out, m.fingerprints);
    if (m.setup) out += fmt::format("a=setup:{}\r\n", to_string(*m.setup));
    if (m.mid) out += fmt::format("a=mid:{}\r\n", *m.mid);
    if (m.direction) out += fmt::format("a={}\r\n", *m.direction);
    bool has_sctpmap =
        std::ranges::any_of(m.attributes, [](const Attribute& a) { return a.key == "sctpmap"; });
    if (m.sctp_port && !has_sctpmap) out += fmt::format("a=sctp-port:{}\r\n", *m.sctp_port);
    if (m.max_message_size) out += fmt::format("a=max-message-size:{}\r\n", *m.max_message_size);
    for (const auto& a : m.attributes) write_attribute(out, a);
    for (const auto& c : m.candidates) out += fmt::format("a=candidate:{}\r\n", c);
    if (m.end_of_candidates) out += "a=end-of-candidates\r\n";
  }
  return out;
}

}  // namespace rtc::sdp
