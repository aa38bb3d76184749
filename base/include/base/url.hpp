// Absolute URLs, read the way browsers read them (WHATWG): surrounding spaces and controls are
// dropped, tabs and line breaks removed, scheme and host lower-cased, a default port removed,
// dot segments resolved and characters outside the URL syntax percent-encoded. Storage and
// editing sit on Boost.URL, which holds only RFC 3986 text: where a browser keeps a character
// RFC 3986 forbids ("^", "|", "[" in a path, a second "#", a "%" that starts no escape, a space
// in an opaque path) it is percent-encoded here. Host names outside ASCII are refused (no IDNA).
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

class Url {
 public:
  // Error texts: "relative URL without a base", "empty host", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
  // "invalid international domain name".
  static Result<Url> parse(std::string_view text);

  // The serialisation, e.g. "https://example.com/a?b#c".
  const std::string& text() const { return text_; }
  std::string_view scheme() const;
  // Host as serialised: lower-case name, dotted IPv4, or "[v6]" with brackets; empty when none.
  std::string_view host() const;
  bool has_host() const;
  // The host as a resolver or socket wants it: an IPv6 address without brackets.
  std::string_view host_address() const;
  // The port written in the URL, unless it is the scheme's default.
  std::optional<std::uint16_t> port() const;
  // port(), else the scheme's default (http/ws 80, https/wss 443, ftp 21).
  std::optional<std::uint16_t> port_or_default() const;
  std::string_view username() const;
  std::string_view password() const;
  std::string_view path() const;
  // Without "?"/"#"; nullopt when the URL has none (an empty "?" gives "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // What an HTTP request line names: the path ("/" when empty) and "?query" when present.
  std::string request_target() const;

  // "scheme://host[:port]" with a default port left out; "null" for schemes without a tuple origin.
  std::string origin() const;
  // Resolves a reference (absolute URL, "/path", "path", "?q", "#f") against this URL.
  Result<Url> join(std::string_view reference) const;
  // Sets the query parameter `name` to `value` (percent-encoded, unreserved kept), replacing
  // every earlier pair of that name at the place of the first one, or appending it.
  void set_query_param(std::string_view name, std::string_view value);
  void set_path(std::string_view path);
  void clear_query();
  void clear_fragment();

  boost::urls::url_view view() const { return url_; }

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  explicit Url(boost::urls::url u);
  void sync() { text_ = std::string(url_.buffer()); }

  boost::urls::url url_;
  std::string text_;
};

// Default port of a special scheme (http, ws: 80; https, wss: 443; ftp: 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace base
