#include "base/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <vector>

#include "base/percent.hpp"
#include "base/text.hpp"

namespace base {
namespace {

namespace urls = boost::urls;

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return text::hex_value(c) >= 0; }

// Browsers drop surrounding C0 controls and spaces and every tab and line break inside.
std::string clean_input(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

// Length of a scheme followed by ":" at the start of s, or 0.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return i < s.size() && s[i] == ':' ? i : 0;
}

enum class Set { kControl, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::kControl) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == Set::kFragment) return c == '`';
  if (c == '#') return true;
  if (set == Set::kQuery) return false;
  if (set == Set::kSpecialQuery) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::kPath) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// What browsers keep but RFC 3986 forbids; encoded only when Boost.URL refuses a text.
bool strict_extra(unsigned char c) {
  return c == '|' || c == '^' || c == '[' || c == ']' || c == '\\' || c == '`' || c == '{' ||
         c == '}' || c == ' ' || c == '"' || c == '<' || c == '>';
}

// Browsers keep a "%" that starts no escape; Boost.URL refuses it, so it becomes "%25".
void encode_into(std::string& out, std::string_view s, Set set, bool strict = false) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool bad_escape = c == '%' && !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]));
    if (in_set(c, set) || bad_escape || (strict && strict_extra(c))) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool is_single_dot(std::string_view s) {
  return s == "." || text::equals_ignore_ascii_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || text::equals_ignore_ascii_case(s, ".%2e") ||
         text::equals_ignore_ascii_case(s, "%2e.") || text::equals_ignore_ascii_case(s, "%2e%2e");
}

// A path that starts with "/": dot segments resolved, characters encoded.
std::string normalize_path(std::string_view path, bool strict) {
  std::vector<std::string_view> out;
  const std::vector<std::string_view> in = text::split(path.substr(1), '/');
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool last = i + 1 == in.size();
    if (is_double_dot(in[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.push_back("");
    } else if (is_single_dot(in[i])) {
      if (last) out.push_back("");
    } else {
      out.push_back(in[i]);
    }
  }
  std::string result;
  for (const auto seg : out) {
    result += '/';
    encode_into(result, seg, Set::kPath, strict);
  }
  return result.empty() ? std::string("/") : result;
}

// One IPv4 number: decimal, 0x-hex or 0-octal.
bool ipv4_number(std::string_view s, std::uint64_t& out) {
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2), radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1), radix = 8;
  }
  out = 0;
  for (const char c : s) {
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= radix) return false;
    out = out * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (out > 0xFFFFFFFFull * 256) out = 0xFFFFFFFFull * 256;  // saturate: only "too big" matters
  }
  return true;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = text::split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  std::uint64_t v;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last, v);
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = text::split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> nums;
  for (const auto p : parts) {
    std::uint64_t v;
    if (p.empty() || !ipv4_number(p, v)) return fail("invalid IPv4 address");
    nums.push_back(v);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail("invalid IPv4 address");
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return fail("invalid IPv4 address");
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string(addr >> 24) + '.' + std::to_string((addr >> 16) & 255) + '.' +
         std::to_string((addr >> 8) & 255) + '.' + std::to_string(addr & 255);
}

// Browser form: lower-case hex pieces, the first longest run of two or more zero pieces as "::",
// no dotted IPv4 tail.
std::string ipv6_text(const std::array<unsigned char, 16>& raw) {
  std::array<unsigned, 8> piece{};
  for (std::size_t i = 0; i < 8; ++i) piece[i] = raw[2 * i] << 8 | raw[2 * i + 1];
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && piece[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", piece[i]);
    if (i < 7) out += ':';
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    const std::string inner(input.substr(1, input.size() - 2));
    std::array<unsigned char, 16> raw{};
    if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), raw.data()) != 1)
      return fail("invalid IPv6 address");
    return "[" + ipv6_text(raw) + "]";
  }
  auto forbidden = [](unsigned char c, bool domain) {
    switch (c) {
      case 0:
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case '#':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '|':
        return true;
      default:
        return domain && (c < 0x20 || c == '%' || c == 0x7F);
    }
  };
  if (!special) {
    // Opaque host: kept as written, non-ASCII encoded.
    for (const char c : input)
      if (forbidden(static_cast<unsigned char>(c), false)) return fail("invalid domain character");
    std::string out;
    encode_into(out, input, Set::kControl, false);
    return out;
  }
  auto decoded = percent::decode(input);
  std::string host = decoded ? *decoded : std::string(input);
  if (!text::is_valid_utf8(host)) return fail("invalid international domain name");
  for (const char c : host)
    if (static_cast<unsigned char>(c) >= 0x80) return fail("invalid international domain name");
  host = text::ascii_lower(host);
  if (host.empty()) return fail("empty host");
  for (const char c : host)
    if (forbidden(static_cast<unsigned char>(c), true)) return fail("invalid domain character");
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// Browser-style reading of an absolute URL into a text Boost.URL accepts.
Result<std::string> normalize(std::string_view raw, bool strict) {
  const std::string s = clean_input(raw);
  const std::size_t slen = scheme_length(s);
  if (slen == 0) return fail("relative URL without a base");
  const std::string scheme = text::ascii_lower(std::string_view(s).substr(0, slen));
  const bool special = is_special(scheme);
  std::string rest = s.substr(slen + 1);
  if (special)
    for (char& c : rest)
      if (c == '\\') c = '/';

  std::string out = scheme + ":";
  std::string_view r = rest;
  const bool has_authority = special || r.starts_with("//");
  if (has_authority) {
    std::size_t skip = 0;
    if (scheme == "file") {
      skip = r.starts_with("//") ? 2 : 0;
    } else if (special) {
      while (skip < r.size() && r[skip] == '/') ++skip;
    } else {
      skip = 2;
    }
    r.remove_prefix(skip);
    // "file:/x" has no host at all.
    const bool no_authority = scheme == "file" && skip == 0;
    const std::size_t end = no_authority ? 0 : std::min(r.find_first_of("/?#"), r.size());
    std::string_view authority = r.substr(0, end);
    r.remove_prefix(end);

    std::string userinfo;
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view ui = authority.substr(0, at);
      const std::size_t colon = ui.find(':');
      std::string user, pass;
      encode_into(user, ui.substr(0, colon), Set::kUserinfo);
      if (colon != std::string_view::npos) encode_into(pass, ui.substr(colon + 1), Set::kUserinfo);
      if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
      authority.remove_prefix(at + 1);
    }
    // The port follows the last ":" outside an IPv6 literal.
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    std::optional<std::uint16_t> port;
    if (has_port && !port_text.empty()) {
      std::uint32_t v = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return fail("invalid port number");
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return fail("invalid port number");
      }
      if (v != default_port(scheme)) port = static_cast<std::uint16_t>(v);
    }
    std::string host;
    if (scheme == "file") {
      if (!host_text.empty()) host = BASE_TRY(parse_host(host_text, true));
      if (host == "localhost") host.clear();
    } else if (special) {
      if (host_text.empty()) return fail("empty host");
      host = BASE_TRY(parse_host(host_text, true));
    } else if (!host_text.empty()) {
      host = BASE_TRY(parse_host(host_text, false));
    }
    if (host.empty() && (!userinfo.empty() || port)) return fail("empty host");
    out += "//" + userinfo + host;
    if (port) out += ":" + std::to_string(*port);
  }

  const std::size_t q = r.find_first_of("?#");
  const std::string_view path = r.substr(0, q);
  if (has_authority) {
    if (!path.empty() || special) out += normalize_path(path.empty() ? "/" : path, strict);
  } else if (!path.empty() && path.front() == '/') {
    out += normalize_path(path, strict);
  } else {
    // Opaque path ("mailto:x", "turn:host:3478").
    encode_into(out, path, Set::kControl, strict);
  }
  if (q != std::string_view::npos) {
    r.remove_prefix(q);
    std::string_view query, fragment;
    bool has_query = false, has_fragment = false;
    if (r.front() == '?') {
      const std::size_t h = r.find('#');
      query = r.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1);
      has_query = true;
      r.remove_prefix(h == std::string_view::npos ? r.size() : h);
    }
    if (!r.empty() && r.front() == '#') fragment = r.substr(1), has_fragment = true;
    if (has_query) {
      out += '?';
      encode_into(out, query, special ? Set::kSpecialQuery : Set::kQuery, strict);
    }
    if (has_fragment) {
      out += '#';
      // A second "#" is legal for browsers, not for RFC 3986.
      std::string enc;
      encode_into(enc, fragment, Set::kFragment, strict);
      for (const char c : enc) {
        if (c == '#' && strict)
          out += "%23";
        else
          out += c;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Url::Url(urls::url u) : url_(std::move(u)) { sync(); }

Result<Url> Url::parse(std::string_view text) {
  for (const bool strict : {false, true}) {
    const std::string norm = BASE_TRY(normalize(text, strict));
    auto parsed = urls::parse_uri(norm);
    if (parsed) return Url(urls::url(*parsed));
  }
  return fail("invalid URL syntax");
}

std::string_view Url::scheme() const { return url_.scheme(); }
bool Url::has_host() const { return url_.has_authority() && !url_.encoded_host().empty(); }
std::string_view Url::host() const {
  if (!url_.has_authority()) return {};
  return url_.encoded_host();
}
std::string_view Url::host_address() const {
  const std::string_view h = host();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}
std::string Url::request_target() const {
  std::string out(path().empty() ? "/" : path());
  if (auto q = query()) out += "?" + std::string(*q);
  return out;
}
std::optional<std::uint16_t> Url::port() const {
  if (!url_.has_port() || url_.port().empty()) return std::nullopt;
  return url_.port_number();
}
std::optional<std::uint16_t> Url::port_or_default() const {
  if (auto p = port()) return p;
  return default_port(scheme());
}
std::string_view Url::username() const { return url_.encoded_user(); }
std::string_view Url::password() const { return url_.encoded_password(); }
std::string_view Url::path() const { return url_.encoded_path(); }
std::optional<std::string_view> Url::query() const {
  if (!url_.has_query()) return std::nullopt;
  return std::string_view(url_.encoded_query());
}
std::optional<std::string_view> Url::fragment() const {
  if (!url_.has_fragment()) return std::nullopt;
  return std::string_view(url_.encoded_fragment());
}

std::string Url::origin() const {
  const auto s = scheme();
  if (!is_special(s) || s == "file") return "null";
  std::string out = std::string(s) + "://" + std::string(host());
  if (auto p = port()) out += ":" + std::to_string(*p);
  return out;
}

Result<Url> Url::join(std::string_view reference) const {
  std::string ref = clean_input(reference);
  if (scheme_length(ref) > 0) return parse(ref);
  if (is_special(scheme()))
    for (char& c : ref) {
      if (c == '?' || c == '#') break;
      if (c == '\\') c = '/';
    }
  // Encode what RFC 3986 refuses in a reference, keeping its structure characters.
  std::string enc;
  bool in_fragment = false;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      enc += c;
    } else if (c == '?' ||
               (c == '%' && i + 2 < ref.size() && is_hex(ref[i + 1]) && is_hex(ref[i + 2]))) {
      enc += c;
    } else {
      encode_into(enc, std::string_view(&ref[i], 1), Set::kPath, true);
    }
  }
  auto parsed = urls::parse_uri_reference(enc);
  if (!parsed) return fail("invalid URL syntax");
  urls::url dest = url_;
  if (!dest.resolve(*parsed)) return fail("invalid URL syntax");
  return parse(dest.buffer());
}

void Url::set_query_param(std::string_view name, std::string_view value) {
  const std::string pair = percent::encode(name) + "=" + percent::encode(value);
  std::string query;
  bool placed = false;
  if (url_.has_query()) {
    const std::string_view old = url_.encoded_query();
    for (std::size_t start = 0; start <= old.size();) {
      std::size_t amp = old.find('&', start);
      if (amp == std::string_view::npos) amp = old.size();
      const std::string_view item = old.substr(start, amp - start);
      const std::string_view key = item.substr(0, item.find('='));
      const auto decoded = percent::decode(key);
      if (decoded && *decoded == name) {
        if (!placed) query += (query.empty() ? "" : "&") + pair;
        placed = true;
      } else if (!item.empty()) {
        query += (query.empty() ? "" : "&") + std::string(item);
      }
      start = amp + 1;
    }
  }
  if (!placed) query += (query.empty() ? "" : "&") + pair;
  url_.set_encoded_query(query);
  sync();
}

void Url::set_path(std::string_view path) {
  url_.set_path(path);
  sync();
}

void Url::clear_query() {
  url_.remove_query();
  sync();
}

void Url::clear_fragment() {
  url_.remove_fragment();
  sync();
}

}  // namespace base
