// The page capture against headless Chromium: a fixture page attached with the embedded recorder,
// its events replayed by rrweb's own Replayer in a second tab, its linked sheets as
// self-contained CSS, navigation, and teardown that leaves the page as it was found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/dom/page.hpp"
#include "corvane_bridge/dom/scripts.hpp"
#include "corvane_test/files.hpp"
#include "support/chromium.hpp"
#include "support/page_doubles.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace page_chromium_peer_test {

namespace {

using namespace corvane_bridge;
using namespace std::chrono_literals;
using corvane_test::Browser;
using nlohmann::json;

// One Chromium for the whole binary; each test opens its own tab.
Browser& browser() {
  static Browser b;
  return b;
}

struct Attached {
  std::string target;
  cdp::Cdp driver;  // a second connection that plays the page's own user and scripts
  dom::Page page;
  std::shared_ptr<corvane_test::UploadsLog> uploads;
};

std::unique_ptr<corvane_test::TempDir> profile = std::make_unique<corvane_test::TempDir>();

json eval(cdp::Cdp& c, const std::string& expression) {
  auto v = browser().run(c.evaluate(expression));
  if (!v) throw std::runtime_error(expression + ": " + v.error().text());
  return v->to_json();
}

dom::Page attach_page(const std::string& target, dom::PageTimes times,
                      const std::shared_ptr<corvane_test::UploadsLog>& uploads) {
  auto& b = browser();
  dom::PageOptions options{.times = times, .files = corvane_test::UploadsDouble::factory(uploads)};
  auto page = b.run(dom::Page::connect(b.chromium.page_url(target), std::move(options)));
  if (!page) throw std::runtime_error("connect: " + page.error().text());
  page->configure_files(profile->path());
  auto captured = b.run(page->capture(dom::scripts::recorder()));
  if (!captured) throw std::runtime_error("capture: " + captured.error().text());
  return std::move(*page);
}

Attached attach(const std::string& fixture, dom::PageTimes times = {}) {
  auto [target, driver] = browser().open(fixture);
  auto uploads = std::make_shared<corvane_test::UploadsLog>();
  auto page = attach_page(target, times, uploads);
  return {target, std::move(driver), std::move(page), uploads};
}

// Runs the page's loop (receive, process) until `done` says so over the messages so far, the
// loop fails, or `limit` passes. The error, if one ended it.
std::optional<base::Error> pump(dom::Page& page, std::vector<json>& out,
                                const std::function<bool(const std::vector<json>&)>& done,
                                std::chrono::milliseconds limit = 10s) {
  auto& b = browser();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < end) {
    auto item = b.run(base::timeout(100ms, page.receive()));
    if (!item) continue;
    if (!*item) return item->error();
    auto message = b.run(page.process(std::move(**item)));
    if (!message) return message.error();
    if (*message) out.push_back((**message).to_json());
  }
  return std::nullopt;
}

// Gathers messages until `quiet` passes without one.
std::optional<base::Error> settle(dom::Page& page, std::vector<json>& out,
                                  std::chrono::milliseconds quiet = 600ms) {
  for (;;) {
    auto before = out.size();
    bool timed_out = false;
    auto err = pump(
        page, out, [&](const auto& m) { return m.size() > before; }, quiet);
    if (err) return err;
    timed_out = out.size() == before;
    if (timed_out) return std::nullopt;
  }
}

bool has_event_type(const std::vector<json>& messages, int type) {
  for (const auto& m : messages)
    if (m["type"] == "event" && json::parse(m["event"].get<std::string>())["type"] == type)
      return true;
  return false;
}

// The DOM below body as comparable JSON: tags, attributes (the replayer's own left out), text,
// form values and open shadow roots.
const char* kDescribe = R"JS(
(root) => {
  const walk = (node) => {
    if (node.nodeType === 3) return node.textContent.trim() ? node.textContent : null;
    if (node.nodeType !== 1) return null;
    const tag = node.tagName.toLowerCase();
    if (tag === "script" || tag === "style" || tag === "noscript") return null;
    const attrs = {};
    for (const a of node.attributes)
      if (!a.name.startsWith("rr") && !a.name.startsWith("data-rr") && a.name !== "style" &&
          a.name !== "autocomplete")
        attrs[a.name] = a.value;
    if ("value" in node && (tag === "input" || tag === "textarea")) attrs["@value"] = node.value;
    const kids = [];
    for (const c of node.childNodes) { const d = walk(c); if (d !== null) kids.push(d); }
    const out = { tag, attrs, kids };
    if (node.shadowRoot) {
      out.shadow = [];
      for (const c of node.shadowRoot.childNodes) { const d = walk(c); if (d !== null) out.shadow.push(d); }
    }
    return out;
  };
  return walk(root.body);
}
)JS";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageInChromium, EventsReplayedByRrwebGiveTheSourceDom) {
  auto a = attach("page_fidelity.html");
  std::vector<json> messages;
  auto err = pump(a.page, messages, [](const auto& m) { return has_event_type(m, 2); });
  ASSERT_FALSE(err) << err->text();
  ASSERT_TRUE(has_event_type(messages, 2)) << "a full snapshot first";

  // Inserts, removals, a move, text, attributes, typed values, a shadow root and a custom element.
  eval(a.driver, R"JS(
    const list = document.getElementById("list");
    const li = document.createElement("li"); li.textContent = "delta"; li.id = "d";
    list.appendChild(li);
    document.getElementById("a").remove();
    list.insertBefore(document.getElementById("c"), document.getElementById("b"));
    document.getElementById("text").firstChild.data = "changed text";
    document.getElementById("b").setAttribute("data-state", "on");
    document.getElementById("b").classList.remove("x");
    const type = (el, v) => { el.value = v; el.dispatchEvent(new Event("input", {bubbles: true})); };
    type(document.getElementById("name"), "Ada 你好");
    type(document.getElementById("notes"), "line one");
    type(document.getElementById("secret"), "hunter22");
    document.getElementById("host").shadowRoot.getElementById("inner").textContent = "shadow 2";
    document.body.appendChild(document.createElement("x-card")).setAttribute("title", "c1");
    true
  )JS");
  // A password field that became a text field still replays as stars.
  eval(a.driver, R"JS(
    new Promise((r) => setTimeout(() => {
      const s = document.getElementById("secret");
      s.type = "text";
      s.value = "visible1"; s.dispatchEvent(new Event("input", {bubbles: true}));
      r(true);
    }, 50))
  )JS");
  err = settle(a.page, messages);
  ASSERT_FALSE(err) << err->text();

  json events = json::array();
  for (const auto& m : messages) {
    if (m["type"] != "event") continue;
    EXPECT_EQ(m["stream"], a.page.stream.to_string());
    EXPECT_EQ(m["event"].get<std::string>().find("hunter22"), std::string::npos);
    EXPECT_EQ(m["event"].get<std::string>().find("visible1"), std::string::npos);
    events.push_back(json::parse(m["event"].get<std::string>()));
  }
  ASSERT_GE(events.size(), 3u);

  // What the viewer should see: the source with the password field masked.
  json source = eval(a.driver, std::string("(") + kDescribe + R"JS()(document))JS");
  for (auto& kid : source["kids"])
    if (kid["attrs"].value("id", "") == "secret") {
      kid["attrs"]["type"] = "password";
      kid["attrs"]["@value"] = "********";
    }

  auto [replay_target, replay] = browser().open("page_plain.html");
  eval(replay, read_text(CORVANE_RRWEB_UMD) + "\n;true");
  std::string replayed_expression = "(async () => {const events = " + events.dump() + R"JS(;
      const root = document.createElement("div");
      document.body.appendChild(root);
      const r = new rrweb.Replayer(events, {root, showWarning: false, mouseTail: false});
      r.pause(events[events.length - 1].timestamp - events[0].timestamp + 1);
      await new Promise((done) => setTimeout(done, 100));
      return ()JS" + kDescribe + R"JS()(r.iframe.contentDocument);
    })())JS";
  json replayed = eval(replay, replayed_expression);
  EXPECT_EQ(replayed, source) << "replayed:\n"
                              << replayed.dump(1) << "\nsource:\n"
                              << source.dump(1);
  browser().run(cdp::Cdp::close(std::move(replay)));
  browser().run(dom::Page::close(std::move(a.page)));
}

TEST(PageInChromium, NavigationEndsTheCapture) {
  auto a = attach("page_plain.html");
  std::vector<json> messages;
  auto err = pump(a.page, messages, [](const auto& m) { return has_event_type(m, 2); });
  ASSERT_FALSE(err) << err->text();
  eval(a.driver, "setTimeout(() => { location.href = 'page_fidelity.html'; }, 10); true");
  err = pump(a.page, messages, [](const auto&) { return false; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), dom::kNavigated);
  EXPECT_FALSE(a.page.active);
  auto after = browser().run(a.page.receive());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), dom::kInactive);
  browser().run(dom::Page::close(std::move(a.page)));
}

TEST(PageInChromium, InjectionCarriesStreamStylesAndStunAsData) {
  auto [target, driver] = browser().open("page_plain.html");
  auto uploads = std::make_shared<corvane_test::UploadsLog>();
  auto& b = browser();
  dom::PageOptions options{.files = corvane_test::UploadsDouble::factory(uploads)};
  auto page = b.run(dom::Page::connect(b.chromium.page_url(target), std::move(options)));
  ASSERT_TRUE(page) << page.error().text();
  page->configure_files(profile->path());
  // A STUN value that would break out of a string literal stays one value in the page.
  page->stun = "stun:\"));globalThis.x=1;//\u2028";
  auto captured = b.run(page->capture(dom::scripts::recorder()));
  ASSERT_TRUE(captured) << captured.error().text();
  EXPECT_TRUE(page->active);
  EXPECT_EQ(eval(driver, "window.__cvStream"), page->stream.to_string());
  EXPECT_EQ(eval(driver, "window.__cvVideo.stun"), *page->stun);
  EXPECT_EQ(eval(driver, "typeof globalThis.x"), "undefined");
  EXPECT_EQ(eval(driver, "JSON.stringify(window.__cvStyles)"), "{}");
  EXPECT_EQ(page->reset(),
            base::json::Value::object({{"type", "reset"}, {"stream", page->stream.to_string()}}));
  b.run(dom::Page::close(std::move(*page)));
}

// A check that runs beside the page's preparation decides whether the recorder goes in: when it
// fails the capture ends with its error before the injection, and the page holds no recorder;
// when it passes the recorder goes in as before.
TEST(PageInChromium, InjectionWaitsForTheReadyCheck) {
  auto [target, driver] = browser().open("page_plain.html");
  auto& b = browser();
  auto page = b.run(dom::Page::connect(b.chromium.page_url(target)));
  ASSERT_TRUE(page) << page.error().text();
  page->configure_files(profile->path());
  auto refused = []() -> base::Awaitable<base::Result<>> {
    co_return base::fail("identity changed");
  };
  auto captured = b.run(page->capture(dom::scripts::recorder(), refused()));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().text(), "identity changed");
  EXPECT_FALSE(page->active);
  EXPECT_EQ(eval(driver, "typeof window.__cvStream + ' ' + typeof window.__cvBridge"),
            "undefined undefined");

  auto ready = []() -> base::Awaitable<base::Result<>> { co_return base::Result<>{}; };
  captured = b.run(page->capture(dom::scripts::recorder(), ready()));
  ASSERT_TRUE(captured) << captured.error().text();
  EXPECT_TRUE(page->active);
  EXPECT_EQ(eval(driver, "window.__cvStream"), page->stream.to_string());
  EXPECT_EQ(eval(driver, "typeof window.__cvBridge"), "object");
  b.run(dom::Page::close(std::move(*page)));
}

// The latest "styles" message with `sheets` entries that holds `text`.
const json* styles_for(const std::vector<json>& messages, std::size_t sheets,
                       const std::string& text = "") {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if ((*it)["type"] == "styles" && (*it)["sheets"].size() == sheets &&
        (*it)["sheets"].dump().find(text) != std::string::npos)
      return &*it;
  return nullptr;
}

TEST(PageInChromium, LinkedSheetsArriveSelfContainedAndFollowChanges) {
  auto a = attach("page_styles.html");
  std::vector<json> messages;
  auto err = pump(a.page, messages, [](const auto& m) { return styles_for(m, 1) != nullptr; });
  ASSERT_FALSE(err) << err->text();
  const auto* first = styles_for(messages, 1);
  ASSERT_TRUE(first);
  std::string css = (*first)["sheets"][0]["css"];
  EXPECT_EQ((*first)["stream"], a.page.stream.to_string());
  EXPECT_EQ(css.find("@import"), std::string::npos) << css;
  EXPECT_NE(css.find("@layer base"), std::string::npos) << css;
  EXPECT_NE(css.find("@supports"), std::string::npos) << css;
  EXPECT_NE(css.find("@media screen"), std::string::npos) << css;
  EXPECT_NE(css.find("data:font/woff2;base64,"), std::string::npos) << css;
  EXPECT_NE(css.find("data:image/png;base64,"), std::string::npos) << css;
  EXPECT_EQ(css.find("dot.png"), std::string::npos) << "every image is embedded: " << css;

  // A sheet added later: a new snapshot goes to the page, and the page reports both sheets.
  eval(a.driver, R"JS(
    const l = document.createElement("link"); l.rel = "stylesheet"; l.href = "styles/later.css";
    document.head.appendChild(l);
    new Promise((r) => l.onload = () => r(true))
  )JS");
  err = pump(a.page, messages, [](const auto& m) { return styles_for(m, 2, ".later") != nullptr; });
  ASSERT_FALSE(err) << err->text();
  const auto* second = styles_for(messages, 2, ".later");
  ASSERT_TRUE(second) << "no styles message with the added sheet";
  EXPECT_NE((*second)["sheets"].dump().find("@layer base"), std::string::npos) << *second;
  browser().run(dom::Page::close(std::move(a.page)));
}

TEST(PageInChromium, EmbeddingBudgetSkipsLargeResourcesAndKeepsTheirUrls) {
  // Chromium hands out an image's content at a few MB/s: the capture's calls get the same room as
  // the driver's, which reads back a snapshot of several MiB.
  auto [target, driver] = browser().open("page_budget.html");
  // Every background image is loaded before the capture attaches.
  eval(driver, R"JS(
    Promise.all([...document.querySelectorAll("div")].map((d) => {
      const url = getComputedStyle(d).backgroundImage.slice(5, -2);
      const i = new Image(); i.src = url; return i.decode().catch(() => null);
    })).then(() => true)
  )JS");
  auto uploads = std::make_shared<corvane_test::UploadsLog>();
  Attached a{target, std::move(driver),
             attach_page(target, {.cdp = {.request = std::chrono::seconds(60)}}, uploads), uploads};
  // The snapshot taken at attachment, as the page received it.
  auto snapshot = std::make_optional(eval(a.driver, "window.__cvStyles"));
  std::string css;
  for (const auto& [url, text] : snapshot->items())
    if (url.ends_with("budget.css")) css = text;
  ASSERT_FALSE(css.empty()) << *snapshot;
  auto kept_url = [&](const std::string& name) {
    return css.find("/generated/") != std::string::npos && css.find(name) != std::string::npos;
  };
  // 3 MiB of content is over the resource limit; four 1.9 MiB payloads fill most of the budget,
  // the fifth no longer fits, and a small image after it still does.
  EXPECT_TRUE(kept_url("big.png"));
  for (const char* name : {"i1.png", "i2.png", "i3.png", "i4.png"})
    EXPECT_FALSE(kept_url(name)) << name;
  EXPECT_TRUE(kept_url("i5.png"));
  EXPECT_EQ(css.find("dot.png"), std::string::npos);
  std::size_t data = 0;
  for (auto at = css.find("data:image/png;base64,"); at != std::string::npos;
       at = css.find("data:image/png;base64,", at + 1))
    ++data;
  EXPECT_EQ(data, 5u);
  browser().run(dom::Page::close(std::move(a.page)));
}

// An event of the page as the connection would hand it over.
dom::Incoming event(std::string method, json params, std::uint64_t sequence = 0) {
  return dom::Incoming{dom::Incoming::Event{
      cdp::Event{std::move(method), base::json::Value::from_json(params)}, sequence}};
}

json emit(const json& envelope) {
  return {{"name", dom::kEmitBinding}, {"payload", envelope.dump()}, {"executionContextId", 1}};
}

// Items the page turns into messages, or into the errors that end the attachment.
TEST(PageInChromium, ProcessTurnsItemsIntoMessagesInOrder) {
  auto a = attach("page_plain.html");
  auto& b = browser();
  auto& page = a.page;
  const std::string stream = page.stream.to_string();
  std::string upper = stream;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string long_message;
  for (int i = 0; i < 10'001; ++i) long_message += "é";
  const std::string track =
      R"({"mid":"a","surface":{"nodeId":1,"rect":[0,0,10,10],"clip":[-1,-1,10,10]}})";
  auto offer = [&](json stun) {
    return json{{"type", "canvas-video"},
                {"stream", stream},
                {"id", "0b7f6d3e-52aa-4b4e-9c61-7d1f2a7e1f00"},
                {"signal",
                 {{"kind", "offer"},
                  {"sdp", "v=0"},
                  {"tracks", json::array({json::parse(track)})},
                  {"stun", stun}}}};
  };

  struct Case {
    const char* name;
    dom::Incoming item;
    std::string error;  // empty: the message's checks below
    std::function<void(const std::optional<json>&)> check;
  };
  auto none = [](const std::optional<json>& m) { EXPECT_FALSE(m) << *m; };
  std::vector<Case> cases;
  cases.push_back({"another binding",
                   event("Runtime.bindingCalled", {{"name", "x"}, {"payload", "{}"}}), "", none});
  cases.push_back(
      {"another stream's form",
       event("Runtime.bindingCalled",
             emit({{"type", "clipboard"}, {"stream", upper}, {"sequence", 1}, {"text", "a"}})),
       "", none});
  cases.push_back({"focus takes the event's sequence",
                   event("Runtime.bindingCalled",
                         emit({{"type", "focus"},
                               {"stream", stream},
                               {"sequence", 0},
                               {"focus", {{"kind", "proxy"}}}}),
                         9),
                   "", [&](const auto& m) {
                     ASSERT_TRUE(m);
                     EXPECT_EQ((*m)["sequence"], 9);
                     EXPECT_EQ((*m)["focus"], json({{"kind", "proxy"}}));
                   }});
  cases.push_back(
      {"clipboard sequence 0",
       event("Runtime.bindingCalled",
             emit({{"type", "clipboard"}, {"stream", stream}, {"sequence", 0}, {"text", "a"}})),
       "invalid clipboard message", nullptr});
  cases.push_back({"offer with the page's STUN value (none)",
                   event("Runtime.bindingCalled", emit(offer(nullptr))), "", [](const auto& m) {
                     ASSERT_TRUE(m);
                     EXPECT_EQ((*m)["type"], "canvas-video");
                   }});
  cases.push_back({"offer naming a STUN server of its own",
                   event("Runtime.bindingCalled", emit(offer("stun:evil.example:3478"))),
                   "视频STUN无效。", nullptr});
  cases.push_back({"unknown dialog",
                   event("Page.javascriptDialogOpening", {{"type", "bogus"}, {"message", "m"}}),
                   std::string(dom::kInvalidDialog), nullptr});
  cases.push_back(
      {"long dialog text is cut by characters",
       event("Page.javascriptDialogOpening", {{"type", "prompt"}, {"message", long_message}}), "",
       [&](const auto& m) {
         ASSERT_TRUE(m);
         const auto& d = (*m)["dialog"];
         EXPECT_EQ(d["kind"], "prompt");
         EXPECT_EQ(d["message"], long_message.substr(0, 20'000));
         EXPECT_EQ(d["defaultPrompt"], "");
         EXPECT_EQ(d["id"], page.dialogs->dialog->to_string());
       }});
  cases.push_back({"dialog closed", event("Page.javascriptDialogClosed", json::object()), "",
                   [&](const auto& m) {
                     ASSERT_TRUE(m);
                     EXPECT_TRUE((*m)["dialog"].is_null());
                     EXPECT_FALSE(page.dialogs->dialog);
                     // The focus was read again and waits behind the dialog message.
                     ASSERT_FALSE(page.incoming.empty());
                     auto& last = std::get<dom::Incoming::Message>(page.incoming.back().value);
                     EXPECT_TRUE(last.value.member("type").is_text("focus"));
                   }});
  cases.push_back(
      {"chooser without a node",
       event("Page.fileChooserOpened", {{"backendNodeId", 0}, {"mode", "selectSingle"}}),
       std::string(dom::kNoChooserTarget), nullptr});
  cases.push_back({"main side stopped",
                   dom::Incoming{dom::Incoming::Main{base::fail("main inspector closed")}}, "",
                   [](const auto& m) {
                     ASSERT_TRUE(m);
                     EXPECT_EQ(*m, json({{"type", "error"}, {"message", dom::kMainLost}}));
                   }});
  cases.push_back({"main request without a relay",
                   dom::Incoming{dom::Incoming::Main{dom::NativeRequest{}}}, "", none});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    page.incoming.clear();
    auto out = b.run(page.process(std::move(c.item)));
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    c.check(*out ? std::optional<json>((**out).to_json()) : std::nullopt);
  }

  // A folder-only file input gets no files and the notice; the name is compared exactly.
  eval(a.driver,
       "document.body.insertAdjacentHTML('beforeend', '<input id=dir type=file webkitdirectory>'"
       "+ '<input id=near type=file data-webkitdirectory accept=\"image/*\" multiple>'); true");
  auto backend = [&](const char* selector) {
    auto doc = b.run(page.cdp.call("DOM.getDocument", base::json::Value::object({})));
    json query = {{"nodeId", doc->member("root").member("nodeId").as_uint()},
                  {"selector", selector}};
    auto found = b.run(page.cdp.call("DOM.querySelector", base::json::Value::from_json(query)));
    json describe = {{"nodeId", found->member("nodeId").as_uint()}};
    auto node = b.run(page.cdp.call("DOM.describeNode", base::json::Value::from_json(describe)));
    return node->member("node").member("backendNodeId").as_uint();
  };
  auto folder = b.run(page.process(event(
      "Page.fileChooserOpened", {{"backendNodeId", backend("#dir")}, {"mode", "selectSingle"}})));
  ASSERT_TRUE(folder && *folder) << (folder ? "none" : folder.error().text());
  EXPECT_EQ((**folder).to_json(), json({{"type", "error"}, {"message", dom::kFolderInput}}));
  auto upload =
      b.run(page.process(event("Page.fileChooserOpened",
                               {{"backendNodeId", backend("#near")}, {"mode", "selectMultiple"}})));
  ASSERT_TRUE(upload && *upload) << (upload ? "none" : upload.error().text());
  EXPECT_EQ((**upload).to_json()["event"], "open");
  ASSERT_EQ(a.uploads->requests.size(), 1u);
  EXPECT_EQ(a.uploads->requests[0].accept, "image/*");
  EXPECT_TRUE(a.uploads->requests[0].multiple);
  ASSERT_TRUE(page.dialogs->input);
  EXPECT_EQ(page.dialogs->input->first.to_string(), (**upload).to_json()["id"]);

  // A full queue ends the capture.
  page.incoming.clear();
  for (std::size_t i = 0; i < dom::kIncomingItems; ++i)
    page.incoming.push_back(
        dom::Incoming{dom::Incoming::Message{base::json::Value::object({{"type", "x"}})}});
  auto full = b.run(page.acknowledge_focus(4));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), dom::kQueueFull);
  EXPECT_FALSE(page.active);
  EXPECT_EQ(page.sequence, 0u);
  b.run(dom::Page::close(std::move(page)));
}

TEST(PageInChromium, NativeRelayTakesTheWaitingContextsAndItsRequests) {
  auto [target, driver] = browser().open("page_plain.html");
  auto& b = browser();
  auto page = b.run(dom::Page::connect(b.chromium.page_url(target)));
  ASSERT_TRUE(page) << page.error().text();
  auto contexts = [&] {
    return std::count_if(page->incoming.begin(), page->incoming.end(), [](const auto& item) {
      const auto* e = std::get_if<dom::Incoming::Event>(&item.value);
      return e && e->event.method == "Runtime.executionContextCreated";
    });
  };
  ASSERT_GE(contexts(), 1) << "enabling the runtime reports the page's context";

  // A relay that cannot install its hooks is not kept, and the contexts are gone all the same.
  auto failing = std::make_shared<corvane_test::NativeLog>();
  failing->fail_observe = true;
  auto refused =
      b.run(page->configure_native(std::make_unique<corvane_test::NativeDouble>(failing)));
  EXPECT_FALSE(refused);
  EXPECT_FALSE(page->native);
  EXPECT_EQ(contexts(), 0);

  auto log = std::make_shared<corvane_test::NativeLog>();
  log->has_main = true;
  page->incoming.push_back(event("Runtime.executionContextCreated", {{"context", {{"id", 7}}}}));
  ASSERT_TRUE(b.run(page->configure_native(std::make_unique<corvane_test::NativeDouble>(log))));
  EXPECT_EQ(log->contexts, 1);
  ASSERT_TRUE(page->native);

  // A native binding opens a request: its first message now, the rest from the outbox.
  auto first = b.run(page->process(
      event("Runtime.bindingCalled", {{"name", "__cvNativeFileRequest"}, {"payload", "{}"}})));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first).to_json()["event"], "open");
  EXPECT_EQ(log->prepared, 1);
  ASSERT_EQ(page->outbox.size(), 1u);
  EXPECT_EQ(page->outbox.front().to_json()["event"], "progress");

  // The main process may not open links; its loss closes its session and the page goes on.
  auto external = b.run(page->process(dom::Incoming{dom::Incoming::Main{
      dom::NativeRequest{dom::NativeKind::External, base::json::Value::object({})}}}));
  ASSERT_FALSE(external);
  EXPECT_EQ(external.error().text(), dom::kMainExternal);
  auto lost =
      b.run(page->process(dom::Incoming{dom::Incoming::Main{base::fail("main context changed")}}));
  ASSERT_TRUE(lost && *lost);
  EXPECT_EQ((**lost).to_json()["message"], dom::kMainLost);
  EXPECT_EQ(log->main_closed, 1);
  EXPECT_FALSE(page->native->main());
  b.run(dom::Page::close(std::move(*page)));
}

// With a main-process session beside the page, a receive that loses its own race keeps what it
// read. The driver's connection holds the same binding, so its copy of each call arrives at the
// moment the page's does and often wins: every one of the page's calls must still come out.
TEST(PageInChromium, AReceiveCutShortBesideAMainSessionLosesNoEvent) {
  auto [target, driver] = browser().open("page_plain.html");
  auto& b = browser();
  auto page = b.run(dom::Page::connect(b.chromium.page_url(target)));
  ASSERT_TRUE(page) << page.error().text();
  auto log = std::make_shared<corvane_test::NativeLog>();
  log->has_main = true;
  ASSERT_TRUE(b.run(page->configure_native(std::make_unique<corvane_test::NativeDouble>(log))));
  page->active = true;
  page->incoming.clear();
  json binding = {{"name", dom::kEmitBinding}};
  ASSERT_TRUE(b.run(driver.call("Runtime.addBinding", base::json::Value::from_json(binding))));
  ASSERT_TRUE(b.run(driver.call("Runtime.enable", base::json::Value::object({}))));
  driver.take_events();

  constexpr int kCalls = 150;
  eval(driver, "for (let i = 0; i < " + std::to_string(kCalls) + "; i++) setTimeout(() => window." +
                   std::string(dom::kEmitBinding) + "('probe ' + i), i * 4); true");
  std::set<std::string> seen;
  int cut_short = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (seen.size() < static_cast<std::size_t>(kCalls) && std::chrono::steady_clock::now() < end) {
    auto from_page = page->receive();
    auto from_driver = base::timeout(5s, driver.next_event());
    auto won = b.run(base::race(std::move(from_page), std::move(from_driver)));
    if (won.index() == 1) {
      ++cut_short;
      continue;
    }
    auto item = std::move(std::get<0>(won));
    ASSERT_TRUE(item) << item.error().text();
    const auto* e = std::get_if<dom::Incoming::Event>(&item->value);
    const auto* payload = e ? &e->event.params.member("payload") : nullptr;
    if (e && e->event.method == "Runtime.bindingCalled" && payload->is_string() &&
        payload->as_string().starts_with("probe "))
      seen.insert(payload->as_string());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls))
      << "receives cut short by the driver's copy: " << cut_short;
  EXPECT_GT(cut_short, 0) << "the race never cut a receive short";
  b.run(dom::Page::close(std::move(*page)));
}

// What the page still runs once a capture is closed: its stream global, and whether a recorder
// still reports (a binding of the driver's own catches what a leftover recorder would emit).
struct Leftover {
  json stream;
  bool emits = false;
};

Leftover leftover(cdp::Cdp& driver) {
  auto& b = browser();
  json binding = {{"name", dom::kEmitBinding}};
  (void)b.run(driver.call("Runtime.addBinding", base::json::Value::from_json(binding)));
  (void)b.run(driver.call("Runtime.enable", base::json::Value::object({})));
  driver.take_events();
  Leftover out;
  out.stream = eval(driver, "window.__cvStream ?? null");
  eval(driver, "document.body.appendChild(document.createElement('i')).textContent = 'late'; true");
  auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end) {
    auto e = b.run(base::timeout(100ms, driver.next_event()));
    if (!e || !*e) continue;
    if ((*e)->method == "Runtime.bindingCalled" &&
        (*e)->params.member("name").is_text(dom::kEmitBinding))
      out.emits = true;
  }
  return out;
}

TEST(PageInChromium, TeardownStopsOnlyItsOwnRecorder) {
  {
    SCOPED_TRACE("own recorder, waiting file input");
    auto a = attach("page_plain.html");
    std::vector<json> messages;
    ASSERT_FALSE(pump(a.page, messages, [](const auto& m) { return has_event_type(m, 2); }));
    // A trusted click on the file input opens a chooser that the capture holds.
    json box = eval(a.driver,
                    "(() => {const r = document.getElementById('file').getBoundingClientRect();"
                    "return {x: r.left + 5, y: r.top + 5};})()");
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      json click = {
          {"type", type}, {"x", box["x"]}, {"y", box["y"]}, {"button", "left"}, {"clickCount", 1}};
      ASSERT_TRUE(browser().run(
          a.driver.call("Input.dispatchMouseEvent", base::json::Value::from_json(click))));
    }
    auto err = pump(a.page, messages,
                    [](const auto& m) { return !m.empty() && m.back()["type"] == "file-upload"; });
    ASSERT_FALSE(err) << err->text();
    ASSERT_TRUE(a.page.dialogs && a.page.dialogs->input) << "the chooser is held";
    ASSERT_EQ(a.uploads->requests.size(), 1u);
    EXPECT_EQ(a.uploads->requests[0].accept, ".txt");
    EXPECT_FALSE(a.uploads->requests[0].multiple);

    browser().run(dom::Page::close(std::move(a.page)));
    EXPECT_EQ(a.uploads->cancels, 1);
    auto left = leftover(a.driver);
    EXPECT_TRUE(left.stream.is_null());
    EXPECT_FALSE(left.emits) << "the recorder still reports";
    EXPECT_EQ(eval(a.driver, "document.getElementById('file').files.length"), 0);
  }
  {
    SCOPED_TRACE("a newer capture took the page");
    auto a = attach("page_plain.html");
    auto uploads = std::make_shared<corvane_test::UploadsLog>();
    auto newer = attach_page(a.target, {}, uploads);
    auto newer_stream = newer.stream.to_string();
    browser().run(dom::Page::close(std::move(a.page)));
    EXPECT_EQ(a.uploads->cancels, 0) << "nothing of the page is touched";
    EXPECT_EQ(eval(a.driver, "window.__cvStream"), newer_stream);
    std::vector<json> messages;
    eval(a.driver, "document.body.appendChild(document.createElement('b')); true");
    auto err = pump(newer, messages, [](const auto& m) { return has_event_type(m, 3); });
    ASSERT_FALSE(err) << err->text();
    EXPECT_TRUE(has_event_type(messages, 3)) << "the newer recorder still reports";
    browser().run(dom::Page::close(std::move(newer)));
  }
}

TEST(PageInChromium, TeardownDismissesAnOpenDialogFirst) {
  auto a = attach("page_plain.html");
  std::vector<json> messages;
  eval(a.driver, "setTimeout(() => { window.answer = confirm('leave?'); }, 20); true");
  auto err = pump(a.page, messages,
                  [](const auto& m) { return !m.empty() && m.back()["type"] == "dialog"; });
  ASSERT_FALSE(err) << err->text();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["dialog"]["kind"], "confirm");
  EXPECT_EQ(messages.back()["dialog"]["message"], "leave?");
  ASSERT_TRUE(a.page.dialogs->dialog);

  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  browser().run(dom::Page::close(std::move(a.page)));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(eval(a.driver, "window.answer"), false);
  auto left = leftover(a.driver);
  EXPECT_TRUE(left.stream.is_null()) << "cleaned although a dialog was open";
  EXPECT_FALSE(left.emits);
}

TEST(PageInChromium, TeardownOfAGoneTargetReportsWithinTheDeadline) {
  auto a = attach("page_plain.html");
  json close = {{"targetId", a.target}};
  ASSERT_TRUE(browser().run(
      browser().browser.call("Target.closeTarget", base::json::Value::from_json(close))));
  std::this_thread::sleep_for(200ms);
  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  browser().run(dom::Page::close(std::move(a.page)));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(dom::kCleanupFailed) + "\n");
  EXPECT_LT(took, 3500ms);
}

}  // namespace

}  // namespace page_chromium_peer_test
