#include "corvane_bridge/applications.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/runtime.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/platform/macos.hpp"
#include "support/stub_endpoint.hpp"

namespace {

namespace apps = corvane_bridge::applications;
namespace platform = corvane_bridge::platform;
namespace mac = corvane_bridge::platform::macos;

TEST(Catalogue, ThreeRowsInOrder) {
  auto rows = apps::supported();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "workbuddy");
  EXPECT_EQ(rows[1].id, "chatgpt");
  EXPECT_EQ(rows[2].id, "workbuddy-ai");
  EXPECT_EQ(rows[1].name, "ChatGPT");
  EXPECT_EQ(rows[1].bundle_ids, (std::vector<std::string>{"com.openai.codex", "com.openai.chat"}));
  EXPECT_EQ(rows[1].store_packages.size(), 2u);
  EXPECT_EQ(rows[1].store_packages[1].family_name, "OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0");
  EXPECT_EQ(rows[0].windows_signer.size(), 66u);
  EXPECT_EQ(rows[1].windows_signer.size(), 39u);
  EXPECT_EQ(rows[0].windows_signer, rows[2].windows_signer);
  // No bundle identifier and no team: never passes the macOS bundle check.
  EXPECT_TRUE(rows[2].bundle_ids.empty());
  EXPECT_TRUE(rows[2].team_id.empty());
  for (const auto& row : rows) EXPECT_FALSE(row.executable || row.profile) << row.id;
  EXPECT_EQ(apps::supported(), rows);
}

// A page listed and then closed before its connection: the look leaves it out; a page still listed
// whose connection is refused fails the look as before.
TEST(Windows, APageClosedWhileLookedAtIsLeftOut) {
  base::Runtime rt;
  corvane_test::StubEndpoint stub;  // declines every WebSocket upgrade
  const std::string p = std::to_string(stub.port());
  const std::string listed = R"([{"id":"A","type":"page","title":"a","url":"about:blank",)"
                             R"("webSocketDebuggerUrl":"ws://127.0.0.1:)" +
                             p + R"(/devtools/page/A"}])";
  apps::Application app(apps::supported()[0]);
  app.process = platform::Process{"/x", "Thu Jan  1 00:00:00 1970", std::nullopt, 1, stub.port()};

  stub.queue("/json/list", listed);
  stub.set("/json/list", "[]");
  auto closed = rt.block_on(app.snapshot_verified(false));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_TRUE(closed->windows.empty());
  EXPECT_TRUE(closed->pages.empty());

  stub.set("/json/list", listed);
  auto refused = rt.block_on(app.snapshot_verified(false));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("declined"), std::string::npos) << refused.error().text();
}

TEST(ValidateTarget, OnlyThePageOfTheVerifiedPort) {
  const std::string id = "8F2A-0c";
  EXPECT_TRUE(apps::validate_target("ws://127.0.0.1:9222/devtools/page/" + id, 9222, id));
  struct Case {
    std::string url, id, error;
  };
  const std::string foreign = "页面不属于已核验的应用端口。";
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/" + std::string(161, 'a'), std::string(161, 'a'),
       "invalid target id"},
      {"ws://127.0.0.1:9222/devtools/page/", "", "invalid target id"},
      {"ws://127.0.0.1:9222/devtools/page/a_b", "a_b", "invalid target id"},
      {"ws://127.0.0.1:9222/devtools/page/a.b", "a.b", "invalid target id"},
      {"ws://localhost:9222/devtools/page/" + id, id, foreign},
      {"wss://127.0.0.1:9222/devtools/page/" + id, id, foreign},
      {"ws://127.0.0.1:9223/devtools/page/" + id, id, foreign},
      {"ws://127.0.0.1/devtools/page/" + id, id, foreign},
      {"ws://127.0.0.1:9222/devtools/page/" + id + "?x=1", id, foreign},
      {"ws://127.0.0.1:9222/devtools/page/" + id + "#f", id, foreign},
      {"ws://u@127.0.0.1:9222/devtools/page/" + id, id, foreign},
      {"ws://127.0.0.1:9222/devtools/browser/" + id, id, foreign},
      {"not a url", id, "relative URL without a base"},
  };
  for (const Case& c : cases) {
    auto r = apps::validate_target(c.url, 9222, c.id);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), c.error) << c.url;
  }
  EXPECT_TRUE(apps::validate_target("ws://127.0.0.1:9222/devtools/page/" + std::string(160, 'Z'),
                                    9222, std::string(160, 'Z')));
}

TEST(Targets, ListReading) {
  auto list = apps::parse_targets(
      R"([{"id":"A","type":"page","title":"t","url":"x"},)"
      R"({"id":"B","type":"worker","title":"w","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/B"},)"
      R"(["C","page","c",null]])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].web_socket_debugger_url);
  EXPECT_EQ((*list)[1].web_socket_debugger_url, "ws://127.0.0.1:1/devtools/page/B");
  EXPECT_EQ((*list)[2].title, "c");

  auto missing = apps::parse_targets(R"([{"id":"A","type":"page"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("missing field `title`", 0), 0u) << missing.error().text();
  auto twice = apps::parse_targets(R"([{"id":"A","id":"B","type":"page","title":""}])");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text().rfind("duplicate field `id`", 0), 0u) << twice.error().text();
}

// One reader serves the three lists: application pages need a title, browser tabs a title and a
// url, inspector targets neither; the array form follows the keys that are read.
TEST(Targets, KeysPerList) {
  const apps::TargetKeys page{}, tab{.title = true, .url = true}, node{.title = false};
  struct Case {
    const char* text;
    apps::TargetKeys keys;
    const char* error;  // prefix; empty: read
  };
  const Case cases[] = {
      {R"([{"id":"A","type":"node"}])", node, ""},
      {R"([{"id":"A","type":"node"}])", page, "missing field `title`"},
      {R"([{"id":"A","type":"page","title":"t"}])", tab, "missing field `url`"},
      {R"([{"id":"A","type":"page","title":"t","url":"u"}])", tab, ""},
      {R"([["A","node",null]])", node, ""},
      {R"([["A","page","t",null]])", page, ""},
      {R"([["A","page","t","u",null]])", tab, ""},
      {R"([{"id":"A","type":"node","url":1}])", node, ""},
      {R"([{"id":"A","type":"page","title":"t","url":1}])", tab, "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = apps::parse_targets(c.text, c.keys);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.text << ": " << r.error().text();
  }
  auto tabs = apps::parse_targets(R"([["A","page","t","https://x/",null]])", tab);
  ASSERT_TRUE(tabs);
  EXPECT_EQ((*tabs)[0].url, "https://x/");
  EXPECT_EQ((*tabs)[0].title, "t");
}

TEST(Platform, LaunchArguments) {
  EXPECT_EQ(platform::launch_arguments(9222, std::nullopt, std::nullopt),
            (std::vector<std::string>{"--remote-debugging-port=9222",
                                      "--remote-debugging-address=127.0.0.1"}));
  EXPECT_EQ(platform::launch_arguments(9222, 9229, std::string("/p q")),
            (std::vector<std::string>{"--remote-debugging-port=9222",
                                      "--remote-debugging-address=127.0.0.1",
                                      "--inspect=127.0.0.1:9229", "--user-data-dir=/p q",
                                      "--no-first-run", "--no-default-browser-check"}));
}

TEST(Platform, ProcessRows) {
  auto rows = mac::parse_processes(
      "  1     0     0     1 Mon Dec 14 10:00:00 2026 /sbin/init\n"
      "\r\n"
      "  42    1   1000   42 Mon Dec 14 10:00:01 2026 /Applications/A  B.app/Contents/MacOS/A\r\n");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].pid, 42u);
  EXPECT_EQ((*rows)[1].ppid, 1u);
  EXPECT_EQ((*rows)[1].uid, 1000u);
  EXPECT_EQ((*rows)[1].session, "42");
  EXPECT_EQ((*rows)[1].started, "Mon Dec 14 10:00:01 2026");
  // Runs of spaces inside a path collapse to one.
  EXPECT_EQ((*rows)[1].command, "/Applications/A B.app/Contents/MacOS/A");

  struct Case {
    std::string text, error;
  };
  const Case bad[] = {
      {"1 0 0 1 Mon Dec 14 10:00:00 2026\n", "invalid process row"},
      {"x 0 0 1 Mon Dec 14 10:00:00 2026 /a\n", "invalid digit found in string"},
      {"1 0 4294967296 1 Mon Dec 14 10:00:00 2026 /a\n", "number too large to fit in target type"},
  };
  for (const Case& c : bad) {
    auto r = mac::parse_processes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Platform, ProfileArgument) {
  struct Case {
    std::string line, profile;
    bool match;
  };
  const Case cases[] = {
      {"/a --user-data-dir=/p q --no-first-run", "/p q", true},
      {"/a --user-data-dir=/p q", "/p q", true},
      {"/a --user-data-dir=/p q  ", "/p q", true},
      {"/a\t--user-data-dir=/p", "/p", true},
      {"--user-data-dir=/p", "/p", true},
      {"/a --user-data-dir=/p", "/p q", false},         // a longer folder on the line
      {"/a --user-data-dir=/p q2 --x", "/p q", false},  // only a prefix
      {"/a --user-data-dir=/p q -x", "/p q", false},    // not followed by an option
      {"/a x--user-data-dir=/p", "/p", false},          // not at a word start
      {"/a x--user-data-dir=/p --user-data-dir=/p", "/p", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mac::profile_argument(c.line, c.profile), c.match) << c.line << " / " << c.profile;
}

TEST(Platform, ListenerCheck) {
  const std::string mismatch = "调试端口归属不匹配或对外开放。";
  struct Case {
    std::string out, error;
  };
  const Case cases[] = {
      {"p42\nn127.0.0.1:9222\n", ""},
      {"p42\r\nn127.0.0.1:9222\r\nn[::1]:9222\n\n", ""},
      {"p42\nf5\nn::1:9222\n", ""},
      {"p42\nn*:9222\n", mismatch},
      {"p42\nn10.0.0.2:9222\n", mismatch},
      {"p42\nn127.0.0.2:9222\n", mismatch},
      {"p42\nn127.0.0.1:9222\np43\nn127.0.0.1:9222\n", mismatch},
      {"n127.0.0.1:9222\n", mismatch},
      {"p42\n", "missing listener"},
      {"", "missing listener"},
      {"pxx\nn127.0.0.1:9222\n", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto r = mac::verify_listeners(c.out, 42, 9222);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.out << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().text(), c.error) << c.out;
    }
  }
}

TEST(Platform, PortArgument) {
  const std::string prefix = "--remote-debugging-port=";
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"/a --remote-debugging-port=9222", 9222},
      {"/a --remote-debugging-port=+9222", 9222},
      {"/a --remote-debugging-port=-1 --remote-debugging-port=9333", 9333},
      {"/a --remote-debugging-port=65536", std::nullopt},
      {"/a --remote-debugging-port=", std::nullopt},
      {"/a", std::nullopt},
      {"/a --remote-debugging-port=1023", 1023},  // read; refused by the caller
  };
  for (const Case& c : cases) EXPECT_EQ(mac::port_argument(c.line, prefix), c.port) << c.line;
}

TEST(Platform, BundleInfo) {
  auto info =
      mac::parse_info(R"({"CFBundleIdentifier":"com.x","CFBundleExecutable":"X","Other":1})");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->bundle_identifier, "com.x");
  EXPECT_EQ(info->bundle_executable, "X");
  EXPECT_FALSE(info->background_only);
  auto missing = mac::parse_info(R"({"CFBundleIdentifier":"com.x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("missing field `CFBundleExecutable`", 0), 0u);
  auto not_bool = mac::parse_info(
      R"({"CFBundleIdentifier":"com.x","CFBundleExecutable":"X","LSBackgroundOnly":"YES"})");
  ASSERT_FALSE(not_bool);
  EXPECT_EQ(not_bool.error().text().rfind("invalid type: string \"YES\", expected a boolean", 0),
            0u)
      << not_bool.error().text();
}

}  // namespace
