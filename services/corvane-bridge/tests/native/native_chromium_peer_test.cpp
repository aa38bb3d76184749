// The hook installation in headless Chromium: a fixture page shaped like the desktop application
// (a preloaded shared module with the attachment picker's owner, and a preload in the world
// "Electron Isolated Context" whose crash-reporting function closes over an ipcRenderer
// stand-in). The bridge's state installs the hooks, reads the binding calls and answers them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvane_bridge/native.hpp"
#include "support/chromium.hpp"
#include "support/json_value.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace native_chromium_peer_test {

namespace {

namespace native = corvane_bridge::native;
using base::json::Value;
using corvane_bridge::cdp::Cdp;
using native::Native;

base::Result<> web_only(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return {};
  return base::fail("只支持 HTTP/HTTPS 网页链接。");
}

std::string preload() {
  std::ifstream in(CORVANE_PEERS_DIR "/cdp/fixtures/native/preload.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct App {
  corvane_test::Browser b;
  std::pair<std::string, Cdp> opened = b.open("native/app.html");
  std::string& target = opened.first;
  Cdp& page = opened.second;
  std::string frame;
  std::uint64_t main_world = 0;
  std::uint64_t isolated = 0;
  std::vector<base::json::Value> contexts;  // "Runtime.executionContextCreated" params

  Value call(std::string method, Value params) {
    auto r = b.run(page.call(std::move(method), std::move(params)));
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }
  // Reloads with the preload in its isolated world and lists the new document's contexts.
  void load() {
    call("Page.addScriptToEvaluateOnNewDocument",
         Value::object({{"source", preload()}, {"worldName", "Electron Isolated Context"}}));
    call("Page.reload", Value::object({}));
    for (;;) {
      auto e = b.run(page.next_event());
      if (!e) throw std::runtime_error(e.error().text());
      if (e->method == "Page.loadEventFired") break;
    }
    frame = call("Page.getFrameTree", Value::object({}))
                .member("frameTree")
                .member("frame")
                .member("id")
                .as_string();
    page.take_events();
    call("Runtime.enable", Value::object({}));
    for (const auto& e : page.take_events()) {
      if (e.method != "Runtime.executionContextCreated") continue;
      const Value& c = e.params.member("context");
      if (!c.member("auxData").member("frameId").is_text(frame)) continue;
      if (c.member("auxData").member("isDefault").is_true()) main_world = c.member("id").as_uint();
      if (c.member("name").is_text("Electron Isolated Context"))
        isolated = c.member("id").as_uint();
      contexts.push_back(e.params);
    }
  }
  Value eval(std::uint64_t context, std::string expression) {
    auto r = b.run(Native::evaluate(page, context, std::move(expression)));
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }
  // The params of the next binding call.
  base::json::Value binding() {
    for (;;) {
      auto e = b.run(page.next_event());
      if (!e) throw std::runtime_error(e.error().text());
      if (e->method == "Runtime.bindingCalled") return e->params;
    }
  }
};

TEST(NativeHooks, InstalledIntoTheApplicationsTwoContextsAndAnswered) {
  App app;
  app.load();
  ASSERT_NE(app.main_world, 0u);
  ASSERT_NE(app.isolated, 0u);
  Native n = Native::create("chatgpt", app.frame, app.target, web_only);
  for (const auto& c : app.contexts) {
    auto r = app.b.run(n.observe_context(app.page, c));
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(n.page_context, app.main_world);
  EXPECT_TRUE(n.files_hook);
  EXPECT_EQ(n.preload_context, app.isolated);

  // A context menu of the application's views becomes a menu request.
  app.eval(app.isolated,
           "window.__invoke('codex_desktop:show-context-menu', [{id: 'own-open', label: 'Open'}])"
           ".then(v => window.__menu = v); true");
  auto menu = n.binding(app.binding());
  ASSERT_TRUE(menu && *menu) << (menu ? "ignored" : menu.error().text());
  const auto& m = std::get<native::Request::Menu>((*menu)->value);
  ASSERT_EQ(m.items.size(), 1u);
  auto answered = app.b.run(n.finish(app.page, m.id, native::Kind::Menu, "0"));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(app.eval(app.isolated, "window.__menu"), Value::object({{"id", "own-open"}}));
  auto again = app.b.run(n.finish(app.page, m.id, native::Kind::Menu, nullptr));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "native request expired");

  // The attachment picker of the main world: folder paths reach the page as they are.
  app.eval(app.main_world,
           "import('./assets/app-shared-0a1b2c.js').then(m => m.store.fileAttachments"
           ".pickFiles({kind: 'directory', allowMultiple: true})).then(r => window.__picked = r);"
           "true");
  auto folders = n.binding(app.binding());
  ASSERT_TRUE(folders && *folders);
  const auto& d = std::get<native::Request::Directory>((*folders)->value);
  EXPECT_TRUE(d.options.multiple);
  const std::vector<std::string> paths = {"/tmp/\"]);x();//", "/tmp/line\u2028break"};
  auto wrong = app.b.run(n.finish(app.page, d.id, native::Kind::File, Value::array_of(paths)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "native request kind mismatch");
  ASSERT_TRUE(app.b.run(n.finish(app.page, d.id, native::Kind::Directory, Value::array_of(paths))));
  const Value picked = app.eval(app.main_world, "window.__picked");
  ASSERT_EQ(picked.items().size(), 2u) << picked.dump();
  EXPECT_EQ(picked.items()[0].member("fsPath"), paths[0]);
  EXPECT_EQ(picked.items()[0].member("path"), paths[0]) << "it already ends in a slash";
  EXPECT_EQ(picked.items()[1].member("path"), "/tmp/line\u2028break/");
  EXPECT_EQ(picked.items()[1].member("label"), "line\u2028break");
  EXPECT_EQ(picked.items()[1].member("fsPath"), paths[1]);
  EXPECT_EQ(app.eval(app.main_world, "window.__ran === undefined"), true) << "nothing ran";

  // An external link is settled by finish_external.
  app.eval(app.isolated,
           "window.__invoke('codex_desktop:message-from-view', {type: 'open-in-browser', "
           "url: 'https://example.com/a'}).then(() => window.__opened = true, "
           "e => window.__opened = e.message); true");
  auto link = n.binding(app.binding());
  ASSERT_TRUE(link && *link);
  const auto& e = std::get<native::External>((*link)->value);
  EXPECT_EQ(e.url, "https://example.com/a");
  ASSERT_TRUE(app.b.run(n.finish_external(app.page, e.id, true)));
  EXPECT_EQ(app.eval(app.isolated, "window.__opened"), true);
  EXPECT_EQ(app.b.run(n.finish_external(app.page, e.id, true)).error().text(),
            "external request expired");

  // A replaced attachments wrapper is hooked again at the next renewal; what waited in that
  // context is forgotten.
  ASSERT_TRUE(app.b.run(n.renew(app.page)));
  app.eval(app.main_world,
           "import('./assets/app-shared-0a1b2c.js').then(m => { window.__own = "
           "m.store.fileAttachments; m.store.fileAttachments.pickFiles({}); "
           "m.store.fileAttachments = {pickFiles: () => 'replaced'}; }); true");
  auto waiting = n.binding(app.binding());
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ(n.pending.size(), 1u);
  ASSERT_TRUE(app.b.run(n.renew(app.page)));
  EXPECT_TRUE(n.files_hook);
  EXPECT_TRUE(n.pending.empty());
  EXPECT_EQ(app.eval(app.main_world,
                     "import('./assets/app-shared-0a1b2c.js').then(m => "
                     "m.store.fileAttachments.pickFiles !== window.__own.pickFiles)"),
            true);

  // The preload's hook lapses when the page ran nothing for 15 s (a JavaScript dialog held it):
  // what waited is answered with nothing, and the next renewal hooks the ipcRenderer again, so
  // the application's menus do not stay its own for the rest of the capture.
  app.eval(app.isolated,
           "window.__invoke('codex_desktop:show-context-menu', [{id: 'late', label: 'Late'}])"
           ".then(v => window.__lapsed = v); true");
  ASSERT_TRUE(n.binding(app.binding()));
  app.eval(app.isolated, "globalThis.__cvChatGptExternalHook.dispose(); true");
  EXPECT_EQ(app.eval(app.isolated, "window.__lapsed"), Value::object({{"id", nullptr}}));
  EXPECT_EQ(app.eval(app.isolated, "window.__invoke('codex_desktop:show-context-menu', [])"),
            "own codex_desktop:show-context-menu");
  auto rehooked = app.b.run(n.renew(app.page));
  ASSERT_TRUE(rehooked) << rehooked.error().text();
  EXPECT_EQ(n.preload_context, app.isolated);
  app.eval(app.isolated,
           "window.__invoke('codex_desktop:show-context-menu', [{id: 'again', label: 'Again'}])"
           ".then(v => window.__again = v); true");
  auto relayed = n.binding(app.binding());
  ASSERT_TRUE(relayed && *relayed) << (relayed ? "ignored" : relayed.error().text());
  const auto& r = std::get<native::Request::Menu>((*relayed)->value);
  ASSERT_TRUE(app.b.run(n.finish(app.page, r.id, native::Kind::Menu, "0")));
  EXPECT_EQ(app.eval(app.isolated, "window.__again"), Value::object({{"id", "again"}}));

  // Closing gives the application its own functions back.
  app.b.run(n.close(app.page));
  EXPECT_FALSE(n.page_context || n.preload_context);
  EXPECT_EQ(app.eval(app.isolated, "window.__invoke('codex_desktop:show-context-menu', [])"),
            "own codex_desktop:show-context-menu");
  EXPECT_EQ(app.eval(app.main_world, "globalThis.__cvNativeFiles === undefined"), true);
}

TEST(NativeHooks, OnlyTheChatGptApplicationGetsPageHooks) {
  App app;
  app.load();
  Native n = Native::create("notion", app.frame, app.target, web_only);
  for (const auto& c : app.contexts) ASSERT_TRUE(app.b.run(n.observe_context(app.page, c)));
  EXPECT_FALSE(n.page_context || n.preload_context);
  EXPECT_EQ(app.eval(app.main_world, "typeof globalThis.__cvNativeFiles"), "undefined");

  // A bad context id of the page's main world.
  Native c = Native::create("chatgpt", app.frame, app.target, web_only);
  const Value bad = Value::object(
      {{"context", Value::object({{"id", -1},
                                  {"name", ""},
                                  {"auxData", Value::object({{"isDefault", true},
                                                             {"frameId", app.frame}})}})}});
  auto r = app.b.run(c.observe_context(app.page, bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid page context");
}

}  // namespace

}  // namespace native_chromium_peer_test
