// Viewer input, focus reports, JavaScript dialogs and file choosers replayed into a fixture page
// of headless Chromium (tests/peers/cdp/fixtures/replay.html) through dom::Page with the
// embedded recorder: one browser for the suite, a fresh tab for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "corvane_bridge/dom/page.hpp"
#include "corvane_test/files.hpp"
#include "support/attached_page.hpp"
#include "support/page_doubles.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace dom_replay_peer_test {

namespace {

using namespace corvane_bridge;
using namespace std::chrono_literals;
using corvane_test::Browser;
using json = nlohmann::json;
using Message = nlohmann::json;  // a message as the viewer reads it

Browser* shared_browser = nullptr;

// One attached page of the fixture for each test. The browser is the suite's, not the binary's,
// which holds the layer's other peer tests too.
class ReplayInChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_browser = new Browser(); }
  static void TearDownTestSuite() {
    delete shared_browser;
    shared_browser = nullptr;
  }

  Browser& b = *shared_browser;
  corvane_test::TempDir folder;
  std::shared_ptr<corvane_test::UploadsLog> uploads = std::make_shared<corvane_test::UploadsLog>();
  corvane_test::AttachedPage attached;
  std::optional<dom::Page>& page = attached.page;
  std::map<std::string, std::uint64_t>& ids = attached.ids;
  std::string& last_error = attached.last_error;

  using Clock = std::chrono::steady_clock;
  // The waits of one case together: a page that stops answering (a dialog left open, say) ends
  // the case well inside ctest's limit, with what the page shows.
  static constexpr auto kWaits = 60s;
  Clock::time_point deadline = Clock::now() + kWaits;

  // `limit`, or what is left of the case's waits when that is less.
  std::chrono::milliseconds left(std::chrono::milliseconds limit) const {
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(rest, 0ms, limit);
  }

  void SetUp() override {
    dom::Page::Options options;
    options.files = corvane_test::UploadsDouble::factory(uploads);
    // Injecting the recorder prepares the case; on a loaded machine it runs past 10 s.
    options.times.cdp = corvane_test::kSetUpTimes;
    attached = corvane_test::AttachedPage::attach(b, "replay.html", folder.path(), options);
    ASSERT_TRUE(ids.contains("target"));
    deadline = Clock::now() + kWaits;
  }

  void TearDown() override {
    if (page) b.run(dom::Page::close(std::move(*page)));
  }

  std::optional<Message> pump(const std::function<bool(const Message&)>& wanted,
                              std::chrono::milliseconds limit = 5s) {
    return attached.pump(b, wanted, left(limit));
  }

  json input(json command) { return attached.input(std::move(command)); }

  base::Result<> perform(const json& command) {
    auto read = dom::Input::read(base::json::Value::from_json(command));
    if (!read) return base::fail(read.error().error(false));
    return b.run(page->perform(std::move(*read)));
  }

  base::Result<> control(const json& command) {
    return b.run(page->control(base::json::Value::from_json(command)));
  }

  json eval(const std::string& expression) {
    auto v = b.run(page->cdp.evaluate(expression));
    EXPECT_TRUE(v) << expression << ": " << v.error().text();
    return v ? v->to_json() : json();
  }

  // An expression's value once `ready` holds for it (a loaded page takes its time to run what
  // input set off), or its last value when the case's waits run out or the page does not answer.
  json eval_until(const std::string& expression, const std::function<bool(const json&)>& ready) {
    for (;;) {
      auto v = b.run(page->cdp.evaluate(expression));
      if (!v) {
        ADD_FAILURE() << expression << ": " << v.error().text() << "\n" << shows();
        return json();
      }
      json value = v->to_json();
      if (ready(value)) return value;
      if (left(20ms) < 20ms) {
        ADD_FAILURE() << expression << " stayed " << value.dump() << "\n" << shows();
        return value;
      }
      b.run(base::sleep(20ms));
    }
  }

  // What the page shows and what the capture holds, for a failure's message. The page is read
  // over a connection of its own with short limits: an open dialog holds every evaluation.
  std::string shows() {
    std::string out = "the page: ";
    auto other = b.run(cdp::Cdp::connect(b.chromium.page_url(attached.target),
                                         cdp::Times{.connect = 5s, .request = 5s}));
    if (!other) {
      out += "unreachable (" + other.error().text() + ")";
    } else {
      auto v = b.run(other->evaluate(
          "JSON.stringify({readyState: document.readyState, answer: window.answer ?? null, "
          "files: window.files, seen: window.seen, focus: document.activeElement?.id ?? null})"));
      out += v ? v->dump() : "no answer (" + v.error().text() + ")";
      b.run(cdp::Cdp::close(std::move(*other)));
    }
    out += "\nthe capture: dialog open " + std::string(page->cdp.dialog_open() ? "yes" : "no");
    if (page->dialogs && page->dialogs->dialog)
      out += ", dialog " + page->dialogs->dialog->to_string();
    if (page->dialogs && page->dialogs->input) out += ", chooser open";
    if (page->deferred) out += ", deferred " + page->deferred->first;
    out += ", active " + std::string(page->active ? "yes" : "no");
    if (!last_error.empty()) out += ", ended by: " + last_error;
    out += "\nmessages:";
    for (const auto& m : attached.messages) out += " " + m.value("type", std::string("?"));
    return out;
  }

  // The page's record of the events it saw, once `type` is among them.
  json seen_until(const std::string& type) {
    return eval_until("window.seen", [&](const json& seen) {
      for (const auto& e : seen)
        if (e["type"] == type) return true;
      return false;
    });
  }

  // Evaluates an expression in the tab over a connection of its own, as another client would.
  void side(const std::string& expression) {
    auto other = b.run(cdp::Cdp::connect(b.chromium.page_url(attached.target)));
    ASSERT_TRUE(other);
    auto done = b.run(other->evaluate(expression));
    EXPECT_TRUE(done) << expression << ": " << done.error().text();
    b.run(cdp::Cdp::close(std::move(*other)));
  }
};

json find(const json& seen, const std::string& type) {
  for (const auto& e : seen)
    if (e["type"] == type) return e;
  return json();
}

TEST_F(ReplayInChromium, PointerLandsAtTheFractionsAsTrustedEvents) {
  ASSERT_TRUE(perform(input(
      {{"type", "click"}, {"nodeId", ids["target"]}, {"rx", 0.25}, {"ry", 0.5}, {"sequence", 1}})));
  auto seen = seen_until("click");
  // The move, press and release go out without waiting for each other's stream checks to come
  // back one by one; the page still sees them in their order.
  std::vector<std::string> order;
  for (const auto& e : seen) order.push_back(e["type"]);
  EXPECT_EQ(order, (std::vector<std::string>{"mousemove", "mousedown", "mouseup", "click"}))
      << seen;
  for (std::string type : {"mousedown", "mouseup", "click"}) {
    auto e = find(seen, type);
    ASSERT_FALSE(e.is_null()) << type << seen;
    EXPECT_EQ(e["offsetX"], 50) << type;
    EXPECT_EQ(e["offsetY"], 50) << type;
    EXPECT_EQ(e["button"], 0);
    EXPECT_EQ(e["trusted"], true);
  }
  eval("window.seen = []");
  ASSERT_TRUE(
      perform(input({{"type", "contextmenu"}, {"nodeId", ids["target"]}, {"rx", 0.9}, {"ry", 0}})));
  seen = seen_until("contextmenu");
  EXPECT_EQ(find(seen, "mousedown")["button"], 2) << seen;
  EXPECT_EQ(find(seen, "contextmenu")["offsetX"], 180) << seen;
  EXPECT_EQ(find(seen, "contextmenu")["offsetY"], 0) << seen;

  // The far corner of the viewport stays one pixel inside it. The hover returns before the page
  // has seen the move (it lands at the page's next frame).
  ASSERT_TRUE(perform(input({{"type", "hover"}, {"x", 1}, {"y", 1}})));
  const std::string corner =
      "JSON.stringify(window.moved) === JSON.stringify({x: innerWidth - 1, y: innerHeight - 1})";
  for (int i = 0; i < 250 && eval(corner) != true; ++i) b.run(base::sleep(20ms));
  EXPECT_EQ(eval(corner), true) << eval("JSON.stringify([window.moved, innerWidth, innerHeight])");

  ASSERT_TRUE(perform(input({{"type", "scroll"},
                             {"nodeId", ids["scroller"]},
                             {"rx", 0.5},
                             {"ry", 0.5},
                             {"dx", 0},
                             {"dy", 120}})));
  EXPECT_EQ(eval_until("document.getElementById('scroller').scrollTop",
                       [](const json& top) { return top == 120; }),
            120);

  // A node the page no longer has: nothing is sent, and that is no failure.
  eval("document.getElementById('target').remove()");
  eval("window.seen = []");
  EXPECT_TRUE(
      perform(input({{"type", "click"}, {"nodeId", ids["target"]}, {"rx", 0.5}, {"ry", 0.5}})));
  EXPECT_EQ(eval("window.seen.length"), 0);
}

TEST_F(ReplayInChromium, TextKeysAndSelections) {
  const json field = ids["field"];
  // Caret at the end of "hello world", then a word back with Alt+ArrowLeft.
  ASSERT_TRUE(perform(input({{"type", "selection"},
                             {"nodeId", field},
                             {"selection", {{"start", 11}, {"end", 11}, {"direction", "none"}}}})));
  ASSERT_TRUE(perform(input({{"type", "key"}, {"key", "ArrowLeft"}, {"modifiers", 1}})));
  EXPECT_EQ(eval("document.getElementById('field').selectionStart"), 6);
  ASSERT_TRUE(perform(input({{"type", "text"}, {"text", "中文😀 "}, {"sequence", 2}})));
  EXPECT_EQ(eval("document.getElementById('field').value"), "hello 中文😀 world");
  // Meta+a selects everything; the next text replaces it.
  ASSERT_TRUE(perform(input({{"type", "key"}, {"key", "a"}, {"modifiers", 4}})));
  ASSERT_TRUE(perform(input({{"type", "text"}, {"text", "x"}})));
  EXPECT_EQ(eval("document.getElementById('field').value"), "x");

  // Enter's "\r" breaks the line in a text area.
  ASSERT_TRUE(
      perform(input({{"type", "selection"},
                     {"nodeId", ids["area"]},
                     {"selection", {{"start", 3}, {"end", 3}, {"direction", "forward"}}}})));
  ASSERT_TRUE(perform(input({{"type", "key"}, {"key", "Enter"}, {"modifiers", 0}})));
  EXPECT_EQ(eval("document.getElementById('area').value"), "one\n two three");

  // A selection across the editable region's text nodes.
  ASSERT_TRUE(attached.texts.contains("bold"));
  ASSERT_TRUE(perform(input({{"type", "selection"},
                             {"nodeId", ids["editable"]},
                             {"selection",
                              {{"anchor", {{"nodeId", attached.texts["bold"]}, {"offset", 1}}},
                               {"focus", {{"nodeId", attached.texts["bold"]}, {"offset", 3}}}}}})));
  EXPECT_EQ(eval("getSelection().toString()"), "ol");

  // The focus read back for an input carries that input's sequence.
  ASSERT_TRUE(b.run(page->acknowledge_focus(9)));
  auto focus = pump([](const Message& m) { return m["type"] == "focus" && m["sequence"] == 9; });
  ASSERT_TRUE(focus) << shows();
  EXPECT_EQ((*focus)["focus"]["kind"], "editable");
  EXPECT_EQ((*focus)["focus"]["nodeId"], ids["editable"]);
}

TEST_F(ReplayInChromium, FocusReportsAndClipboardWritesFollowReplayedInput) {
  std::string origin = b.chromium.http();
  origin.pop_back();
  json grant = {{"origin", origin},
                {"permissions", {"clipboardReadWrite", "clipboardSanitizedWrite"}}};
  ASSERT_TRUE(
      b.run(b.browser.call("Browser.grantPermissions", base::json::Value::from_json(grant))));

  struct Row {
    const char* name;
    json command;  // without its stream
    json focus;    // the fields the report must carry
  };
  const Row rows[] = {
      {"password: its length only",
       {{"type", "selection"},
        {"nodeId", ids["secret"]},
        {"selection", {{"start", 0}, {"end", 7}, {"direction", "none"}}}},
       {{"kind", "password"}, {"nodeId", ids["secret"]}, {"length", 7}}},
      {"nested editable: the outer host",
       {{"type", "selection"},
        {"nodeId", ids["inner"]},
        {"selection",
         {{"anchor", {{"nodeId", attached.texts["inner"]}, {"offset", 0}}},
          {"focus", {{"nodeId", attached.texts["inner"]}, {"offset", 1}}}}}},
       {{"kind", "editable"}, {"nodeId", ids["outer"]}}},
      {"checkbox: nothing to mirror",
       {{"type", "click"}, {"nodeId", ids["check"]}, {"rx", 0.5}, {"ry", 0.5}},
       {{"kind", "proxy"}}},
  };
  std::uint64_t sequence = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(perform(input(row.command)));
    ASSERT_TRUE(b.run(page->acknowledge_focus(++sequence)));
    auto focus =
        pump([&](const Message& m) { return m["type"] == "focus" && m["sequence"] == sequence; });
    ASSERT_TRUE(focus) << shows();
    for (const auto& [key, value] : row.focus.items()) EXPECT_EQ((*focus)["focus"][key], value);
    EXPECT_FALSE((*focus)["focus"].contains("value"));
  }

  // Two quick writes publish the second; a copy in the password field nothing; a cancelled copy
  // with its own text that text.
  auto select_all = [&](const char* id) {
    return json{{"type", "selection"},
                {"nodeId", ids[id]},
                {"selection", {{"start", 0}, {"end", 5}, {"direction", "none"}}}};
  };
  auto click = [&](const char* id) {
    return json{{"type", "click"}, {"nodeId", ids[id]}, {"rx", 0.5}, {"ry", 0.5}};
  };
  // The writes finish on their own time: a copy replayed before "second" is written would
  // supersede it, so the next input waits for it (a loaded machine can take a while).
  ASSERT_TRUE(perform(input(click("writer"))));
  ASSERT_TRUE(
      pump([](const Message& m) { return m["type"] == "clipboard" && m["text"] == "second"; }, 15s))
      << shows();
  for (const json& command :
       {select_all("secret"), click("copier"), select_all("field"), click("custom")})
    ASSERT_TRUE(perform(input(command))) << command;
  pump([](const Message& m) { return m["type"] == "clipboard" && m["text"] == "custom!"; }, 15s);
  std::vector<std::string> published;
  for (const auto& m : attached.messages) {
    if (m["type"] == "clipboard") published.push_back(m["text"]);
    EXPECT_EQ(m.dump().find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(published, (std::vector<std::string>{"second", "custom!"}));
}

TEST_F(ReplayInChromium, OnlyInputOfTheRunningStreamReachesThePage) {
  const auto other = base::Uuid::new_v4().to_string();
  const json stale = {{"type", "hover"}, {"stream", other}, {"x", 0.5}, {"y", 0.5}};

  // Another recorder took the page: input of this stream is refused after the one check, before
  // its own limits are looked at.
  side("window.__cvStream = " + json(other).dump());
  eval("window.seen = []");
  const json pointers[] = {
      {{"type", "hover"}, {"x", 2}, {"y", 0.5}},
      {{"type", "click"}, {"nodeId", ids["target"]}, {"rx", 0.5}, {"ry", 0.5}},
      {{"type", "click"}, {"nodeId", ids["target"]}, {"rx", 2}, {"ry", 0.5}},
      {{"type", "contextmenu"}, {"nodeId", ids["target"]}, {"rx", 0.5}, {"ry", 0.5}},
  };
  for (const json& command : pointers) {
    auto replaced = perform(input(command));
    ASSERT_FALSE(replaced) << command;
    EXPECT_EQ(replaced.error().text(), "page capture replaced") << command;
  }
  EXPECT_EQ(eval("window.seen.length"), 0) << eval("window.seen");
  side("window.__cvStream = " + json(page->stream.to_string()).dump());

  // After a reload any round trip on the page's connection fails, so a refusal as stale shows
  // that none was made.
  side("location.reload()");
  b.run(base::sleep(500ms));
  EXPECT_EQ(perform(stale).error().text(), "stale capture input");
  // Processing the page's events finds the navigation and ends the capture.
  EXPECT_FALSE(pump([](const Message&) { return false; }, 3s));
  EXPECT_EQ(last_error, "page navigated; capture must be attached again");
  EXPECT_FALSE(page->active);
  EXPECT_EQ(perform(input({{"type", "hover"}, {"x", 0.5}, {"y", 0.5}})).error().text(),
            "page capture inactive");
}

TEST_F(ReplayInChromium, AReleaseHeldByADialogFollowsTheAnswer) {
  ASSERT_TRUE(perform(input({{"type", "selection"},
                             {"nodeId", ids["alerter"]},
                             {"selection", {{"start", 0}, {"end", 0}, {"direction", "none"}}}})));
  ASSERT_TRUE(perform(input({{"type", "key"}, {"key", "Enter"}, {"modifiers", 0}})));
  ASSERT_TRUE(page->deferred);
  EXPECT_TRUE(page->deferred->second.member("type").is_text("keyUp"));
  auto blocked = perform(input({{"type", "hover"}, {"x", 0.5}, {"y", 0.5}}));
  EXPECT_EQ(blocked.error().text(), "page waiting for dialog response");

  auto dialog = pump([](const Message& m) { return m["type"] == "dialog"; });
  ASSERT_TRUE(dialog) << shows();
  EXPECT_EQ((*dialog)["dialog"]["kind"], "alert");
  EXPECT_EQ((*dialog)["dialog"]["message"], "key");
  const std::string id = (*dialog)["dialog"]["id"];

  // Another dialog's id, or a prompt over 2000 units, is refused and the dialog stays.
  json reply = {{"type", "respond-dialog"},
                {"dialogId", base::Uuid::new_v4().to_string()},
                {"accept", true},
                {"promptText", ""}};
  EXPECT_EQ(control(input(reply)).error().text(), "对话框已失效。");
  reply["dialogId"] = id;
  // An emoji counts two UTF-16 units: 1999 letters and one emoji are over the 2000.
  reply["promptText"] = std::string(1999, 'a') + "😀";
  EXPECT_EQ(control(input(reply)).error().text(), "对话框已失效。");
  json extra = input(reply);
  extra["x"] = 1;
  EXPECT_NE(control(extra).error().text().find("unknown field `x`"), std::string::npos);
  // While the dialog is open other page commands wait, and the answer still goes through.
  json video = input({{"type", "canvas-video"},
                      {"id", base::Uuid::new_v4().to_string()},
                      {"signal", {{"kind", "stop"}}}});
  EXPECT_EQ(control(video).error().text(), "page waiting for dialog response");
  reply["promptText"] = std::string(1998, 'a') + "😀";
  ASSERT_TRUE(control(input(reply)));
  EXPECT_TRUE(page->outbox.back().member("dialog").is_null());

  // The key-up reaches the page once the close is processed, after the answer.
  ASSERT_TRUE(pump([this](const Message&) { return !page->deferred; }, 5s)) << shows();
  auto seen = seen_until("keyup");
  ASSERT_EQ(seen.size(), 2u) << seen;
  EXPECT_EQ(seen[0]["type"], "keydown");
  EXPECT_EQ(seen[1]["type"], "keyup");
  EXPECT_EQ(seen[1]["key"], "Enter");

  // A press that opens a dialog holds the mouse release the same way.
  eval("window.seen = []");
  ASSERT_TRUE(
      perform(input({{"type", "click"}, {"nodeId", ids["presser"]}, {"rx", 0.5}, {"ry", 0.5}})));
  ASSERT_TRUE(page->deferred);
  EXPECT_TRUE(page->deferred->second.member("type").is_text("mouseReleased"));
  dialog = pump([](const Message& m) { return m["type"] == "dialog" && !m["dialog"].is_null(); });
  ASSERT_TRUE(dialog);
  reply["dialogId"] = (*dialog)["dialog"]["id"];
  ASSERT_TRUE(control(input(reply)));
  // The next input sends the release first, whether or not the close was processed yet.
  ASSERT_TRUE(perform(input({{"type", "hover"}, {"x", 0.9}, {"y", 0.9}})));
  EXPECT_FALSE(page->deferred);
  EXPECT_EQ(seen_until("mouseup").size(), 2u);

  // A move that opens a dialog ends the click: no press follows, now or once the dialog is
  // answered, and nothing is held; the stream check sent behind the move is given up quietly.
  eval("window.seen = []");
  ASSERT_TRUE(
      perform(input({{"type", "click"}, {"nodeId", ids["mover"]}, {"rx", 0.5}, {"ry", 0.5}})));
  EXPECT_FALSE(page->deferred);
  dialog = pump([](const Message& m) { return m["type"] == "dialog" && !m["dialog"].is_null(); });
  ASSERT_TRUE(dialog) << shows();
  EXPECT_EQ((*dialog)["dialog"]["message"], "move");
  reply["dialogId"] = (*dialog)["dialog"]["id"];
  ASSERT_TRUE(control(input(reply)));
  ASSERT_TRUE(pump([](const Message& m) { return m["type"] == "dialog" && m["dialog"].is_null(); }))
      << shows();
  // The page answers on the same connection again, past the late replies.
  ASSERT_TRUE(perform(input({{"type", "hover"}, {"x", 0.9}, {"y", 0.9}})));
  EXPECT_EQ(eval("window.seen.map(e => e.type).join()"), "mousemove");
  EXPECT_FALSE(page->cdp.failed());
}

TEST_F(ReplayInChromium, PromptTextAndFileChoosers) {
  ASSERT_TRUE(
      perform(input({{"type", "click"}, {"nodeId", ids["prompter"]}, {"rx", 0.5}, {"ry", 0.5}})));
  auto dialog = pump([](const Message& m) { return m["type"] == "dialog"; });
  ASSERT_TRUE(dialog) << shows();
  EXPECT_EQ((*dialog)["dialog"]["kind"], "prompt");
  EXPECT_EQ((*dialog)["dialog"]["defaultPrompt"], "default");
  ASSERT_TRUE(control(input({{"type", "respond-dialog"},
                             {"dialogId", (*dialog)["dialog"]["id"]},
                             {"accept", true},
                             {"promptText", "张三"}})));
  EXPECT_EQ(eval_until("window.answer ?? null", [](const json& v) { return !v.is_null(); }),
            "张三");

  // A folder-only input is closed without files and the viewer told why.
  ASSERT_TRUE(
      perform(input({{"type", "click"}, {"nodeId", ids["folder"]}, {"rx", 0.5}, {"ry", 0.5}})));
  auto notice = pump([](const Message& m) { return m["type"] == "error"; });
  ASSERT_TRUE(notice) << shows();
  EXPECT_EQ((*notice)["message"], "此入口要求本地文件夹，请使用应用的远端目录选择入口。");
  EXPECT_EQ(eval("document.getElementById('folder').files.length"), 0);

  // A file input's chooser becomes an upload; its completed file lands in the input.
  ASSERT_TRUE(
      perform(input({{"type", "click"}, {"nodeId", ids["file"]}, {"rx", 0.5}, {"ry", 0.5}})));
  auto open = pump([](const Message& m) { return m["type"] == "file-upload"; });
  ASSERT_TRUE(open) << shows();
  ASSERT_EQ(uploads->requests.size(), 1u);
  EXPECT_EQ(uploads->requests[0].accept, ".txt");
  EXPECT_FALSE(uploads->requests[0].multiple);
  auto no_sequence = control(input({{"type", "file-upload"}, {"id", (*open)["id"]}}));
  EXPECT_EQ(no_sequence.error().text(), "invalid sequence");
  // An upload whose chooser was replaced meanwhile completes without touching the input.
  ASSERT_TRUE(page->dialogs && page->dialogs->input);
  const auto chooser = *page->dialogs->input;
  page->dialogs->input->first = base::Uuid::new_v4();
  ASSERT_TRUE(control(input({{"type", "file-upload"}, {"id", (*open)["id"]}, {"sequence", 2}})));
  EXPECT_TRUE(uploads->deliveries.empty());
  EXPECT_TRUE(page->dialogs->input);
  EXPECT_EQ(eval("document.getElementById('file').files.length"), 0);
  page->dialogs->input = chooser;
  page->outbox.clear();

  auto uploaded = control(input({{"type", "file-upload"}, {"id", (*open)["id"]}, {"sequence", 3}}));
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  ASSERT_EQ(page->outbox.size(), 2u);
  EXPECT_TRUE(page->outbox[1].member("event").is_text("closed"));
  EXPECT_FALSE(page->dialogs->input);
  const json files = eval_until("window.files ?? null", [](const json& v) { return !v.is_null(); });
  EXPECT_EQ(files, json::parse(R"([{"name":"upload.txt","text":"hello from the viewer"}])"));
  EXPECT_EQ(uploads->deliveries, std::vector<bool>{true});
}

TEST_F(ReplayInChromium, CanvasVideoCommandsReachThePageAsData) {
  eval("window.__cvBridge.video = (c) => { window.video = c; }, true");
  const std::string sdp = "v=0\r\n\"));globalThis.x=1;//\u2028";
  json command = input({{"type", "canvas-video"},
                        {"id", base::Uuid::new_v4().to_string()},
                        {"signal", {{"kind", "answer"}, {"sdp", sdp}}}});
  ASSERT_TRUE(control(command));
  EXPECT_EQ(eval("window.video.signal.sdp"), sdp);
  EXPECT_EQ(eval("typeof globalThis.x"), "undefined");
  // A record of the other direction is refused before the page sees it.
  command["signal"] = {{"kind", "layout"}, {"tracks", json::array()}};
  EXPECT_EQ(control(command).error().text(), "视频信令方向无效。");
  command["stream"] = base::Uuid::new_v4().to_string();
  EXPECT_EQ(control(command).error().text(), "画面已失效。");
  // The same stream in upper case is another text form, refused the same way.
  std::string upper = page->stream.to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  command["stream"] = upper;
  EXPECT_EQ(control(command).error().text(), "画面已失效。");

  // Without the file and dialog relay, its commands wait for it; canvas-video does not.
  page->dialogs.reset();
  json reply = input({{"type", "respond-dialog"},
                      {"dialogId", base::Uuid::new_v4().to_string()},
                      {"accept", false},
                      {"promptText", ""}});
  EXPECT_EQ(control(reply).error().text(), "文件选择尚未就绪。");
  EXPECT_EQ(control(input({{"type", "file-upload"},
                           {"id", base::Uuid::new_v4().to_string()},
                           {"sequence", 1}}))
                .error()
                .text(),
            "文件选择尚未就绪。");
  command = input({{"type", "canvas-video"},
                   {"id", base::Uuid::new_v4().to_string()},
                   {"signal", {{"kind", "stop"}}}});
  EXPECT_TRUE(control(command));
}

}  // namespace

}  // namespace dom_replay_peer_test
