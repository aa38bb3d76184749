// The DevTools client's pure parts: endpoint checks, event records, time limits, and an opening
// handshake that never ends.
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/cdp_message.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/runtime.hpp"

namespace cdp_test {

using namespace corvane_bridge::cdp;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(CdpEndpoint, AcceptsOnlyLoopbackUrlsOfTheKindsPathForm) {
  struct Case {
    std::string url;
    std::string kind;
    bool ok;
  };
  const std::string uuid(kUuid);
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/ABC", "page", true},
      {"ws://[::1]:9222/devtools/page/ABC", "page", true},
      {"ws://127.0.0.1/devtools/page/", "page", true},  // empty id, any port
      {"ws://127.0.0.1:1/devtools/page/x/y", "page", true},
      {"ws://localhost:9222/devtools/page/ABC", "page", false},
      {"ws://127.0.0.2:9222/devtools/page/ABC", "page", false},
      {"wss://127.0.0.1:9222/devtools/page/ABC", "page", false},
      {"http://127.0.0.1:9222/devtools/page/ABC", "page", false},
      {"ws://user@127.0.0.1:9222/devtools/page/ABC", "page", false},
      {"ws://:pw@127.0.0.1:9222/devtools/page/ABC", "page", false},
      {"ws://127.0.0.1:9222/devtools/page/ABC?x=1", "page", false},
      {"ws://127.0.0.1:9222/devtools/page/ABC?", "page", false},
      {"ws://127.0.0.1:9222/devtools/page/ABC#f", "page", false},
      {"ws://127.0.0.1:9222/devtools/pag", "page", false},
      {"ws://127.0.0.1:9222/devtools/browser/" + uuid, "page", false},
      {"ws://127.0.0.1:9222/devtools/page/ABC", "something", true},  // any other kind: a page
      {"ws://127.0.0.1:9222/devtools/browser/" + uuid, "browser", true},
      {"ws://127.0.0.1:9222/devtools/browser/67e5504410b1426f9247bb680e5fe0c8", "browser", true},
      {"ws://127.0.0.1:9222/devtools/browser/urn:uuid:" + uuid, "browser", true},
      {"ws://127.0.0.1:9222/devtools/browser/not-a-uuid", "browser", false},
      {"ws://127.0.0.1:9222/devtools/browser/", "browser", false},
      {"ws://127.0.0.1:9222/devtools/page/ABC", "browser", false},
      {"ws://127.0.0.1:9229/" + uuid, "inspector", true},
      {"ws://127.0.0.1:9229//" + uuid, "inspector", true},
      {"ws://[::1]:9229/" + uuid, "inspector", true},
      {"ws://127.0.0.1:9229/" + uuid + "/x", "inspector", false},
      {"ws://127.0.0.1:9229/", "inspector", false},
      {"ws://localhost:9229/" + uuid, "inspector", false},
  };
  for (const auto& c : cases) {
    auto r = check_local_endpoint(c.url, c.kind);
    EXPECT_EQ(r.has_value(), c.ok) << c.url << " as " << c.kind;
    if (!r) {
      EXPECT_EQ(r.error().text(), kInvalidEndpoint) << c.url;
    }
  }
  // A URL that does not parse keeps the parser's text.
  auto bad = check_local_endpoint("not a url", "page");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text(), kInvalidEndpoint);
}

// Same kinds all the way down and the same text; integers as numbers only, since the client's
// reader keeps every non-negative integer unsigned, -0 included, where nlohmann's makes -0 signed.
bool same_tree(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_tree(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  return a.dump() == b.dump();
}

TEST(CdpMessage, ReadsEveryTextAsAGenericReaderDoes) {
  const std::string long_run(5000, 'r');
  const std::string texts[] = {
      // A binding event, its keys in either order, its payload plain or JSON inside JSON.
      R"({"method":"Runtime.bindingCalled","params":{"name":"__cvEmit","payload":"{}","executionContextId":1}})",
      R"({"params":{"executionContextId":1,"payload":"x","name":"__cvEmit"},"method":"Runtime.bindingCalled"})",
      R"({"method":"M","params":{"payload":"{\"type\":\"event\",\"event\":\"{\\\"a\\\":\\\"\\\\u2028\\\"}\"}"}})",
      "{\"params\":{\"payload\":\"" + long_run + "\\\"" + long_run + "\\u00e9\\n" + long_run +
          "\"},\"method\":\"M\"}",
      // U+2028, surrogate pairs and NUL, escaped and raw.
      "[\"\\u2028\",\"\xE2\x80\xA8\",\"\\ud83d\\ude00\",\"\\uD83D\\uDE00\",\"\xF0\x9F\x98\x80\","
      "\"\\u0000\",\"\\/\\b\\f\\r\\t\"]",
      // Numbers: kinds at the edges of 64 bits, negative zero, floats.
      R"([-0,0,-0.0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,
          -9223372036854775809,1.5e300,1E+2,0.1,1e-400])",
      // A repeated key keeps its last value; white space around; a bare scalar.
      " {\"a\":1,\"b\":[],\n \"a\":{\"c\":-0,\"d\":[-0]}} ",
      "\"just text\"",
      "null",
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const auto& text : texts) {
    auto expected = json::parse(text, nullptr, false);
    ASSERT_FALSE(expected.is_discarded()) << text;
    auto read = read_message(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_TRUE(same_tree(read->to_json(), expected)) << text << "\n"
                                                      << read->dump() << "\n"
                                                      << expected.dump();
  }

  struct Refused {
    std::string text;
    std::string error;
  };
  const Refused refused[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"(["\ud83d"])", "unexpected end of hex escape at line 1 column 8"},
      {R"(["\ud83d\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\ude00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"\xC0\x80\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xF4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"a\tb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[01]", "invalid number at line 1 column 3"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
  };
  for (const auto& r : refused) {
    ASSERT_TRUE(json::parse(r.text, nullptr, false).is_discarded()) << r.text;
    auto read = read_message(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().text(), r.error) << r.text;
  }
  // What nlohmann's reader would take but ours refuses stays refused: a page message nested
  // past the reader's depth (no later walk over it could then run the stack out), and a byte
  // order mark, which no DevTools endpoint writes.
  const Refused refused_by_ours[] = {
      {R"({"method":"Runtime.consoleAPICalled","params":{"args":)" + std::string(50'000, '[') +
           std::string(50'000, ']') + "}}",
       "recursion limit exceeded at line 1 column 181"},
      {std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"\xEF\xBB\xBF{\"id\":1,\"result\":{}}", "expected value at line 1 column 1"},
  };
  for (const auto& r : refused_by_ours) {
    auto read = read_message(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().text(), r.error) << r.text;
  }
}

TEST(CdpEvent, ReadsMethodAndParamsFromAnObjectOrAPair) {
  struct Case {
    std::string text;
    std::string method;  // empty: an error is expected, `error` holds its text
    base::json::Value params;
    std::string error;
  };
  const Case cases[] = {
      {R"({"method":"Page.loadEventFired","params":{"timestamp":1}})", "Page.loadEventFired",
       base::json::Value::object({{"timestamp", 1}}), ""},
      {R"({"method":"A.b","sessionId":"S","params":[1]})", "A.b", base::json::Value::array({1}),
       ""},
      {R"({"method":"A.b"})", "A.b", nullptr, ""},
      {R"(["A.b",{"x":true}])", "A.b", base::json::Value::object({{"x", true}}), ""},
      {R"(["A.b"])", "A.b", nullptr, ""},
      {R"({"id":3,"result":{}})", "", nullptr, "missing field `method`"},
      {R"({"method":7})", "", nullptr, "invalid type: integer `7`, expected a string"},
      {R"([])", "", nullptr, "invalid length 0, expected struct Event with 2 elements"},
      {R"("A.b")", "", nullptr, R"(invalid type: string "A.b", expected struct Event)"},
  };
  for (const auto& c : cases) {
    auto message = read_message(c.text);
    ASSERT_TRUE(message) << c.text;
    auto event = read_event(std::move(*message));
    if (c.method.empty()) {
      ASSERT_FALSE(event) << c.text;
      EXPECT_EQ(event.error().text(), c.error) << c.text;
    } else {
      ASSERT_TRUE(event) << c.text << ": " << event.error().text();
      EXPECT_EQ(event->method, c.method);
      EXPECT_EQ(event->params, c.params) << c.text;
    }
  }
}

TEST(CdpRequest, TextIsIdMethodAndParamsAsBuiltAndRefusesWhatIsNotUtf8) {
  using base::json::Value;
  auto text = request_text(
      7, "Runtime.evaluate",
      Value::object({{"awaitPromise", true}, {"expression", "a\"b\n"}, {"returnByValue", true}}));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"id":7,"method":"Runtime.evaluate","params":)"
                   R"({"awaitPromise":true,"expression":"a\"b\n","returnByValue":true}})");
  EXPECT_EQ(request_text(8, "Page.enable", Value::object({})).value(),
            R"({"id":8,"method":"Page.enable","params":{}})");

  // A path that is not UTF-8 is refused whole, with the text nlohmann's writer gave.
  const std::string path = "/tmp/\xff";
  std::string refused;
  try {
    (void)json(path).dump();
  } catch (const json::exception& e) {
    refused = e.what();
  }
  auto bad = request_text(
      9, "DOM.setFileInputFiles",
      Value::object({{"backendNodeId", 3}, {"files", Value::array_of(std::vector{path})}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), refused);
}

TEST(CdpTimes, DefaultsAreTheDocumentedLimits) {
  const Times t;
  EXPECT_EQ(t.connect, 10s);
  EXPECT_EQ(t.request, 10s);
  EXPECT_EQ(t.close, 1s);
  EXPECT_EQ(kMessageLimit, 32u << 20);
  EXPECT_EQ(kQueuedEventLimit, 1024u);
  EXPECT_EQ(kQueuedBytesLimit, 32u << 20);
}

// A listener that never answers the upgrade: the opening is cut at the connect limit.
TEST(CdpConnect, AHandshakeThatNeverEndsIsCutAtTheLimit) {
  base::Runtime rt;
  boost::asio::ip::tcp::acceptor silent(rt.io_context(),
                                        {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = silent.local_endpoint().port();
  const auto began = std::chrono::steady_clock::now();
  auto cdp = rt.block_on(Cdp::connect(fmt::format("ws://127.0.0.1:{}/devtools/page/X", port),
                                      Times{.connect = 300ms}));
  ASSERT_FALSE(cdp);
  EXPECT_EQ(cdp.error().text(), kConnectElapsed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(CdpConnect, RefusedEndpointsAndBadUrlsSendNothing) {
  base::Runtime rt;
  auto local = rt.block_on(Cdp::connect("ws://localhost:9/devtools/page/X"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(), kInvalidEndpoint);
  // Nothing listens there: the socket's own error, not the endpoint check's.
  boost::asio::ip::tcp::acceptor probe(rt.io_context(),
                                       {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto refused = rt.block_on(Cdp::connect(fmt::format("ws://127.0.0.1:{}/devtools/page/X", port)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text(), kInvalidEndpoint);
  EXPECT_NE(refused.error().text(), kConnectElapsed);
}

}  // namespace

}  // namespace cdp_test
