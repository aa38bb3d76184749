// The controlled browser's pure rules (candidates, web links) and its loopback HTTP reads
// against a stub DevTools endpoint in the test process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/browser.hpp"
#include "corvane_test/files.hpp"
#include "support/stub_endpoint.hpp"

namespace {

namespace browser = corvane_bridge::browser;
using base::json::Value;

Value tab(int i, const std::string& type, std::uint16_t port) {
  const std::string id = "T" + std::to_string(i);
  return Value::object(
      {{"id", id},
       {"type", type},
       {"title", "t"},
       {"url", "about:blank"},
       {"webSocketDebuggerUrl", "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + id},
       {"extra", Value::object({{"ignored", true}})}});
}

// A JSON text of exactly `size` bytes: an array holding one padded string.
std::string padded_list(std::size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; }

TEST(BrowserStub, TargetListAndVersionLimits) {
  base::Runtime rt;
  corvane_test::StubEndpoint stub;
  const std::uint16_t port = stub.port();
  auto list = [&] { return rt.block_on(browser::list_tabs(port)); };
  auto endpoint = [&] { return rt.block_on(browser::browser_endpoint(port)); };

  Value tabs = Value::array({});
  for (int i = 0; i < 128; ++i) tabs.push_back(tab(i, i % 2 ? "page" : "service_worker", port));
  stub.set("/json/list", tabs.dump());
  auto kept = list();
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 64u);
  EXPECT_EQ((*kept)[0].id, "T1");
  EXPECT_EQ((*kept)[0].web_socket_debugger_url,
            "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/T1");

  tabs.push_back(tab(128, "page", port));
  stub.set("/json/list", tabs.dump());
  EXPECT_EQ(list().error().text(), "too many browser tabs");

  // The size limit comes before parsing: exactly 1 MiB is read, one byte more is refused.
  stub.set("/json/list", padded_list(browser::kTargetListLimit));
  EXPECT_NE(list().error().text(), "browser target list too large");
  stub.set("/json/list", padded_list(browser::kTargetListLimit + 1));
  EXPECT_EQ(list().error().text(), "browser target list too large");
  stub.set("/json/list", R"([{"id":"a","type":"page","title":"t"}])");
  EXPECT_EQ(list().error().text(), "missing field `url` at line 1 column 37");

  struct Case {
    std::string url;
    bool ok;
  };
  const std::string p = std::to_string(port);
  const Case cases[] = {
      {"ws://127.0.0.1:" + p + "/devtools/browser/b", true},
      {"ws://localhost:" + p + "/devtools/browser/b", false},
      {"ws://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "/devtools/browser/b",
       false},
      {"ws://127.0.0.1/devtools/browser/b", false},
      {"ws://[::1]:" + p + "/devtools/browser/b", false},
  };
  for (const Case& c : cases) {
    stub.set("/json/version",
             Value::object({{"Browser", "x"}, {"webSocketDebuggerUrl", c.url}}).dump());
    auto r = endpoint();
    if (c.ok) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().text();
      EXPECT_EQ(*r, c.url);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text(), "浏览器调试地址不属于此进程。") << c.url;
    }
  }
  stub.set("/json/version", "{\"webSocketDebuggerUrl\":\"ws://127.0.0.1:" + p +
                                "/devtools/browser/b\",\"pad\":\"" +
                                std::string(browser::kVersionLimit, 'x') + "\"}");
  EXPECT_EQ(endpoint().error().text(), "browser version response too large");
  stub.set("/json/version", "{}");
  EXPECT_EQ(endpoint().error().text(), "missing field `webSocketDebuggerUrl` at line 1 column 2");
}

TEST(Browser, CandidatesLookOnlyInAnAbsoluteHome) {
  const char* saved = std::getenv("HOME");
  const std::string kept = saved ? saved : "";
  struct Case {
    std::optional<std::string> home;
    bool per_user;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},          {"relative/home", false},
      {"/home/\xff", false}, {"/home/user", true},
  };
  for (const Case& c : cases) {
    if (c.home)
      ::setenv("HOME", c.home->c_str(), 1);
    else
      ::unsetenv("HOME");
    const auto list = browser::candidates();
    std::vector<std::string> paths;
    for (const auto& candidate : list) paths.push_back(candidate.executable);
    std::vector<std::string> expected;
    if (c.per_user)
      expected.push_back("/home/user/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    expected.push_back("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    if (c.per_user)
      expected.push_back(
          "/home/user/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge");
    expected.push_back("/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge");
    EXPECT_EQ(paths, expected) << c.home.value_or("(unset)");
    EXPECT_EQ(list.front().id, "chrome");
    EXPECT_EQ(list.back().bundle_id, "com.microsoft.edgemac");
    EXPECT_EQ(list.back().team_id, "UBF8T346G9");
    EXPECT_EQ(list.front().windows_signer, R"((?:^|,\s*)O=Google LLC(?:,|$))");
  }
  ::setenv("HOME", kept.c_str(), 1);
}

TEST(Browser, NoVerifiableInstallation) {
  corvane_test::TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  base::Runtime rt;
  browser::Controlled b(tmp.path() / "data");
  if (std::filesystem::exists("/Applications")) GTEST_SKIP() << "a system Applications folder";
  auto r = rt.block_on(b.ensure());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "未找到可核验的 Google Chrome 或 Microsoft Edge 安装。");
  auto opened = rt.block_on(b.open("ftp://example.com/"));
  EXPECT_EQ(opened.error().text(), "只支持 HTTP/HTTPS 网页链接。");
  EXPECT_EQ(rt.block_on(b.targets()).error().text(), "受控浏览器尚未启动。");
  auto none = rt.block_on(b.windows());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Browser, WebUrl) {
  const std::string only_web = "只支持 HTTP/HTTPS 网页链接。";
  const std::string too_long = "网页链接过长。";
  const std::string base = "https://example.com/";
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.com/a/b?q=1#frag", ""},
      {"http://127.0.0.1:8080/", ""},
      {"ftp://example.com/file", only_web},
      {"file:///etc/passwd", only_web},
      {"http://user@example.com/", only_web},
      {"http://user:secret@example.com/", only_web},
      {"javascript:alert(1)", only_web},
      {base + std::string(16384 - base.size(), 'a'), ""},
      {base + std::string(16385 - base.size(), 'a'), too_long},
      // Characters outside the BMP count twice: 20 + 2 * 8182 = 16384 units.
      {base + repeat(astral, 8182), ""},
      {base + repeat(astral, 8183), too_long},
  };
  for (const Case& c : cases) {
    auto r = browser::web_url(c.text);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.text.substr(0, 80) << ": " << r.error().text();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().text(), c.error) << c.text.substr(0, 80);
  }
  EXPECT_EQ(browser::web_url("https://EXAMPLE.com:443/a")->text(), "https://example.com/a");
  auto relative = browser::web_url("/relative");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "relative URL without a base");
}

TEST(Browser, DefaultLimits) {
  const browser::Limits d;
  EXPECT_EQ(d.tab_lookups, 10);
  EXPECT_EQ(d.tab_lookup_sleep, std::chrono::milliseconds(100));
  EXPECT_EQ(browser::kTargetListLimit, 1048576u);
  EXPECT_EQ(browser::kTabLimit, 128u);
  EXPECT_EQ(browser::kVersionLimit, 65536u);
  EXPECT_EQ(browser::kTargetInfoLimit, 512u);
}

}  // namespace
