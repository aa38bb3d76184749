// The DevTools client against headless Chromium: requests and events on a real page, a dialog
// that holds back an input event's or our own call's reply, navigation during a request, and
// browser windows.
#include <gtest/gtest.h>

#include <functional>

#include "base/runtime.hpp"
#include "corvane_bridge/cdp.hpp"
#include "support/chromium.hpp"

using namespace corvane_bridge::cdp;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using corvane_test::Browser;

std::string console_text(const Event& e) {
  if (e.method != "Runtime.consoleAPICalled") return e.method;
  const auto& args = e.params.member("args").items();
  const auto& value = args.empty() ? base::json::Value() : args[0].member("value");
  return value.is_string() ? value.as_string() : "?";
}

TEST(CdpInChromium, RequestsEventsAndNavigation) {
  Browser b;
  auto [target, page] = b.open("dialog.html");

  // Values, undefined and a throw; the connection outlives the throw.
  struct Case {
    std::string expression;
    json value;
  };
  const Case cases[] = {
      {"1", 1},
      {"undefined", nullptr},
      {"({a: [1, 'x']})", {{"a", {1, "x"}}}},
      {"Promise.resolve('later')", "later"},
      {"document.title", ""},
  };
  for (const auto& c : cases) {
    auto v = b.run(page.evaluate(c.expression));
    ASSERT_TRUE(v) << c.expression << ": " << v.error().text();
    EXPECT_EQ(v->to_json(), c.value) << c.expression;
  }
  for (std::string thrower : {"throw new Error('x')", "Promise.reject(new Error('y'))"}) {
    auto thrown = b.run(page.evaluate(thrower));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text(), kScriptFailed);
    EXPECT_FALSE(page.failed());
  }
  ASSERT_EQ(b.run(page.evaluate("2")).value_or(base::json::Value()).to_json(), 2);

  // Runtime.enable reports the existing context before its reply: that event is queued and
  // comes out before those read afterwards, in arrival order.
  page.take_events();  // what the page's loading left
  ASSERT_TRUE(b.run(page.call("Runtime.enable", base::json::Value::object({}))));
  EXPECT_GE(page.queued_events(), 1u);
  auto v = b.run(page.evaluate(
      "console.log('a'); console.log('b'); setTimeout(() => console.log('c'), 20); 7"));
  ASSERT_TRUE(v && v->to_json() == 7);
  std::vector<std::string> seen;
  while (seen.size() < 4) {
    auto e = b.run(page.next_event());
    ASSERT_TRUE(e) << e.error().text();
    if (e->method.starts_with("Runtime.")) seen.push_back(console_text(*e));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Runtime.executionContextCreated", "a", "b", "c"}));

  // A reload during a request fails it and the connection with it.
  auto reloaded =
      b.run(page.evaluate("setTimeout(() => location.reload(), 10); new Promise(() => {})"));
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().text(), kCommandFailed);
  EXPECT_TRUE(page.failed());
  auto refused = b.run(page.evaluate("1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kConnectionFailed);
  b.run(Cdp::close(std::move(page)));

  // A promise that never settles runs into the (shortened) request limit.
  auto slow = b.run(Cdp::connect(b.chromium.page_url(target), Times{.request = 400ms}));
  ASSERT_TRUE(slow) << slow.error().text();
  const auto began = std::chrono::steady_clock::now();
  auto never = b.run(slow->evaluate("new Promise(() => {})"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(), kCommandFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  EXPECT_TRUE(slow->failed());
  b.run(Cdp::close(std::move(*slow)));
}

TEST(CdpInChromium, AnAlertHoldsBackTheClicksReply) {
  Browser b;
  auto [target, page] = b.open("dialog.html");
  auto mouse = [](std::string type) {
    return base::json::Value::object(
        {{"type", std::move(type)}, {"x", 50}, {"y", 50}, {"button", "left"}, {"clickCount", 1}});
  };
  auto pressed = b.run(page.dispatch_input("Input.dispatchMouseEvent", mouse("mousePressed")));
  ASSERT_TRUE(pressed) << pressed.error().text();
  EXPECT_TRUE(*pressed);
  auto released = b.run(page.dispatch_input("Input.dispatchMouseEvent", mouse("mouseReleased")));
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_FALSE(*released) << "the alert opened before the reply";
  EXPECT_TRUE(page.dialog_open());

  auto key = b.run(page.dispatch_input("Input.dispatchKeyEvent",
                                       base::json::Value::object({{"type", "keyDown"}})));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), kDialogPending);
  auto answered = b.run(
      page.call("Page.handleJavaScriptDialog", base::json::Value::object({{"accept", true}})));
  ASSERT_TRUE(answered) << answered.error().text();
  // The click's late reply follows; the next request reads past it.
  auto after = b.run(page.evaluate("'still here'"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->is_text("still here"));
  EXPECT_FALSE(page.dialog_open());
  EXPECT_FALSE(page.failed());
  bool opened = false;
  for (const auto& e : page.take_events())
    opened = opened || (e.method == "Page.javascriptDialogOpening" &&
                        e.params.member("message").is_text("hello"));
  EXPECT_TRUE(opened);
  b.run(Cdp::close(std::move(page)));
}

// Moves sent without waiting for their replies, more than the limit allows outstanding, reach
// the page before a later press; a move that opens an alert marks the connection, and once the
// alert is answered the next click goes through and the move's late reply is dropped.
TEST(CdpInChromium, UnawaitedMovesKeepTheirOrderAndAnAlertTheyOpenDoesNotWedgeInput) {
  Browser b;
  auto [target, page] = b.open("dialog.html");
  ASSERT_TRUE(b.run(page.evaluate(
      "window.seen = [];"
      "addEventListener('mousemove', e => seen.push(['move', e.clientX, e.clientY]));"
      "addEventListener('mousedown', e => seen.push(['down', e.clientX, e.clientY]));"
      "addEventListener('mousemove', e => { if (e.clientY >= 300) alert('moved'); }); 1")));
  auto mouse = [](std::string type, int x, int y) {
    const bool move = type == "mouseMoved";
    auto event = base::json::Value::object({{"type", std::move(type)}, {"x", x}, {"y", y}});
    event.add("button", move ? "none" : "left");
    if (!move) event.add("clickCount", 1);
    return event;
  };
  const int moves = int(3 * kUnansweredLimit);
  for (int i = 0; i < moves; ++i) {
    auto sent =
        b.run(page.send_unawaited("Input.dispatchMouseEvent", mouse("mouseMoved", 300 + i, 200)));
    ASSERT_TRUE(sent) << i << ": " << sent.error().text();
    EXPECT_LE(page.unanswered(), kUnansweredLimit);
  }
  const int last = 300 + moves - 1;
  for (std::string type : {"mousePressed", "mouseReleased"}) {
    auto sent = b.run(page.dispatch_input("Input.dispatchMouseEvent", mouse(type, last, 200)));
    ASSERT_TRUE(sent && *sent) << type;
  }
  auto read = b.run(page.evaluate("seen"));
  ASSERT_TRUE(read) << read.error().text();
  json seen = read->to_json();
  json before_press;
  for (const auto& e : seen) {
    if (e[0] == "down") break;
    before_press = e;
  }
  EXPECT_EQ(before_press, json({"move", last, 200})) << seen;
  EXPECT_EQ(seen.back(), json({"down", last, 200})) << seen;
  EXPECT_FALSE(page.failed());

  // The alert opens at the page's next frame, after this send returned.
  ASSERT_TRUE(
      b.run(page.send_unawaited("Input.dispatchMouseEvent", mouse("mouseMoved", 250, 350))));
  for (;;) {
    auto e = b.run(page.next_event());
    ASSERT_TRUE(e) << e.error().text();
    if (e->method == "Page.javascriptDialogOpening") break;
  }
  EXPECT_TRUE(page.dialog_open());
  auto refused =
      b.run(page.send_unawaited("Input.dispatchMouseEvent", mouse("mouseMoved", 250, 200)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kDialogPending);
  ASSERT_TRUE(b.run(
      page.call("Page.handleJavaScriptDialog", base::json::Value::object({{"accept", true}}))));
  ASSERT_TRUE(b.run(page.evaluate("seen = []; 1")));
  for (std::string type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    auto sent = b.run(page.dispatch_input("Input.dispatchMouseEvent", mouse(type, 250, 200)));
    ASSERT_TRUE(sent) << type << ": " << sent.error().text();
    EXPECT_TRUE(*sent) << type;
  }
  read = b.run(page.evaluate("seen"));
  ASSERT_TRUE(read) << read.error().text();
  seen = read->to_json();
  EXPECT_EQ(seen.back(), json({"down", 250, 200})) << seen;
  EXPECT_EQ(page.unanswered(), 0u);
  EXPECT_FALSE(page.dialog_open());
  EXPECT_FALSE(page.failed());
  b.run(Cdp::close(std::move(page)));
}

// A dialog that opens while one of our own calls waits: Chromium answers nothing more until the
// dialog is answered, so the call gives up at once and leaves the connection usable, with the
// dialog's event queued for the owner; the call's late reply is dropped.
TEST(CdpInChromium, ADialogDuringOurOwnCallEndsItAndKeepsTheConnection) {
  Browser b;
  auto [target, page] = b.open("dialog.html");
  struct Case {
    std::string name;
    std::function<base::Awaitable<base::Result<base::json::Value>>(Cdp&)> call;
  };
  const Case cases[] = {
      {"evaluate",
       [](Cdp& p) {
         return p.evaluate(
             "new Promise(r => setTimeout(() => { alert('evaluate'); r('late'); }, 20))");
       }},
      {"screenshot",
       [](Cdp& p) -> base::Awaitable<base::Result<base::json::Value>> {
         BASE_CO_CHECK(co_await p.evaluate("setTimeout(() => alert('screenshot'), 0); true"));
         auto params = base::json::Value::object(
             {{"captureBeyondViewport", false}, {"format", "png"}, {"fromSurface", true}});
         auto shot = co_await p.call("Page.captureScreenshot", std::move(params));
         co_return shot;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    auto held = b.run(c.call(page));
    ASSERT_FALSE(held) << "the reply came before the dialog";
    EXPECT_EQ(held.error().text(), kDialogPending);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "not at the request's deadline";
    EXPECT_FALSE(page.failed());
    EXPECT_TRUE(page.dialog_open());
    bool queued = false;
    for (const auto& e : page.take_events())
      queued = queued || (e.method == "Page.javascriptDialogOpening" &&
                          e.params.member("message").is_text(c.name));
    EXPECT_TRUE(queued) << "the dialog's event is kept for the owner";

    ASSERT_TRUE(b.run(
        page.call("Page.handleJavaScriptDialog", base::json::Value::object({{"accept", true}}))));
    // The held call's reply follows the dialog; the next request reads past it.
    auto after = b.run(page.evaluate("'still here'"));
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->is_text("still here"));
    EXPECT_FALSE(page.failed());
    EXPECT_FALSE(page.dialog_open());
  }
  b.run(Cdp::close(std::move(page)));
}

TEST(CdpInChromium, WindowsOfTargets) {
  Browser b;
  auto [target, page] = b.open("dialog.html");
  auto window = b.run(page.window_info(target));
  ASSERT_TRUE(window) << window.error().text();
  ASSERT_TRUE(*window) << "a tab of a browser has a window";
  const auto& id = (*window)->member("windowId");
  ASSERT_EQ(id.kind(), base::json::Value::Kind::kUInt) << (*window)->dump();
  EXPECT_FALSE((*window)->member("bounds").member("windowState").is_text("minimized"));

  ASSERT_TRUE(b.run(b.browser.call(
      "Browser.setWindowBounds",
      base::json::Value::object(
          {{"windowId", id.as_uint()},
           {"bounds", base::json::Value::object({{"windowState", "minimized"}})}}))));
  auto minimized = b.run(page.window_info(target));
  ASSERT_TRUE(minimized && *minimized);
  EXPECT_TRUE((*minimized)->member("bounds").member("windowState").is_text("minimized"))
      << (*minimized)->dump();

  // An unknown target is an error reply DevTools does not mean as "no window".
  auto unknown = b.run(page.window_info("0123456789ABCDEF0123456789ABCDEF"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kCommandFailed);
  EXPECT_TRUE(page.failed());
  b.run(Cdp::close(std::move(page)));
  b.run(Cdp::close(std::move(b.browser)));
}

}  // namespace
