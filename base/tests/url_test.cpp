#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

using base::Url;

// Expected serialisations are what a browser's URL parser gives for the same input.
TEST(Url, ParsesLikeABrowser) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  HTTPS://Example.COM:443/a/./b/../c?x=1#f ", "https://example.com/a/c?x=1#f"},
      {"http://example.com", "http://example.com/"},
      {"http://EXAMPLE.com:8080", "http://example.com:8080/"},
      {"wss://h.example:443/path", "wss://h.example/path"},
      {"ws://127.0.0.1:9222/devtools/page/ABC", "ws://127.0.0.1:9222/devtools/page/ABC"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https:example.com/x", "https://example.com/x"},
      {"http:///x", "http://x/"},
      {"http://a/b c?d e#f g", "http://a/b%20c?d%20e#f%20g"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"turn:turn.example.com:3478?transport=tcp", "turn:turn.example.com:3478?transport=tcp"},
      {"foo://Host.Example/a/../b", "foo://Host.Example/b"},
      {"http://a/\u00e9?\u00e9#\u00e9", "http://a/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/?a='b'", "http://h/?a=%27b%27"},
      {"HTTP://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a\t\nb", "http://h/ab"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[0:0:1:0:0:0:0:1]/", "http://[0:0:1::1]/"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"file:/x/y", "file:///x/y"},
  };
  for (const auto& [in, out] : cases) {
    const auto url = Url::parse(in);
    ASSERT_TRUE(url) << in << ": " << url.error().text();
    EXPECT_EQ(url->text(), out) << in;
  }
}

TEST(Url, RefusesWithParserTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"example.com/x", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@:80/", "empty host"},
      {"http://a:99999/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://\u4e2d.example/", "invalid international domain name"},
  };
  for (const auto& [in, reason] : cases) {
    const auto url = Url::parse(in);
    ASSERT_FALSE(url) << in << " gave " << url->text();
    EXPECT_EQ(url.error().text(), reason) << in;
  }
}

TEST(Url, Accessors) {
  const Url u = *Url::parse("wss://User:Pw@Relay.Example:8443/a/b?x=1#top");
  EXPECT_EQ(u.scheme(), "wss");
  EXPECT_EQ(u.host(), "relay.example");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "Pw");
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "top");
  EXPECT_EQ(u.origin(), "wss://relay.example:8443");

  const Url plain = *Url::parse("https://h.example:443");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_default(), 443);
  EXPECT_EQ(plain.path(), "/");
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);
  EXPECT_EQ(plain.origin(), "https://h.example");
  EXPECT_EQ(Url::parse("http://[::1]:9/")->host(), "[::1]");
  EXPECT_EQ(Url::parse("http://[::1]:9/")->host_address(), "::1");
  EXPECT_EQ(u.host_address(), "relay.example");
  EXPECT_EQ(u.request_target(), "/a/b?x=1");
  EXPECT_EQ(plain.request_target(), "/");
  EXPECT_EQ(Url::parse("foo://h")->request_target(), "/");
  EXPECT_EQ(Url::parse("http://h/?")->query(), "");
  EXPECT_EQ(Url::parse("turn:h:3478")->origin(), "null");
  EXPECT_FALSE(Url::parse("turn:h:3478")->has_host());
}

TEST(Url, JoinsReferences) {
  const Url base = *Url::parse("https://h.example/a/b?q=1");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"c", "https://h.example/a/c"},
      {"../d", "https://h.example/d"},
      {"/e", "https://h.example/e"},
      {"?z=2", "https://h.example/a/b?z=2"},
      {"#frag", "https://h.example/a/b?q=1#frag"},
      {"//other.example/p", "https://other.example/p"},
      {"wss://x/y", "wss://x/y"},
      {"c d", "https://h.example/a/c%20d"},
      {"/socket.io/?EIO=4", "https://h.example/socket.io/?EIO=4"},
  };
  for (const auto& [ref, out] : cases) {
    const auto joined = base.join(ref);
    ASSERT_TRUE(joined) << ref << ": " << joined.error().text();
    EXPECT_EQ(joined->text(), out) << ref;
  }
}

TEST(Url, SetsQueryParameters) {
  Url u = *Url::parse("wss://h.example/socket.io/?EIO=4&t=a&t=b#x");
  u.set_query_param("transport", "websocket");
  u.set_query_param("t", "c d/e");
  EXPECT_EQ(u.text(), "wss://h.example/socket.io/?EIO=4&t=c%20d%2Fe&transport=websocket#x");
  u.clear_fragment();
  u.clear_query();
  u.set_query_param("a", "1");
  EXPECT_EQ(u.text(), "wss://h.example/socket.io/?a=1");
  u.set_path("/v1/ice");
  EXPECT_EQ(u.text(), "wss://h.example/v1/ice?a=1");
}

}  // namespace
