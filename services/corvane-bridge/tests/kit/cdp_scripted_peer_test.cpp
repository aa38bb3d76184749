// The DevTools client against a scripted endpoint (tests/peers/cdp/scripted_endpoint.py,
// python3-websockets on loopback), for what a browser does not do on demand: stray replies,
// error replies, pings, binary and close frames, floods of events, oversized messages.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/cdp.hpp"
#include "support/peers.hpp"

using namespace corvane_bridge::cdp;
using namespace std::chrono_literals;
using base::json::Value;
using nlohmann::json;

namespace {

// ---- script steps ---------------------------------------------------------------------------

json recv() { return {{"recv", true}}; }
json send(json value) { return {{"send", std::move(value)}}; }
json reply(json result = json::object(), json id = "$id") {
  return send({{"id", std::move(id)}, {"result", std::move(result)}});
}
json error_reply(int code, std::string message, json id = "$id") {
  return send({{"id", std::move(id)}, {"error", {{"code", code}, {"message", message}}}});
}
json event(std::string method, json params = json::object()) {
  return send({{"method", std::move(method)}, {"params", std::move(params)}});
}
json wait() { return {{"wait", true}}; }

class Endpoint {
 public:
  static Endpoint start() {
    corvane_test::Process process(
        {"/usr/bin/python3", CORVANE_PEERS_DIR "/cdp/scripted_endpoint.py"},
        {.pipe_stdin = true, .pipe_stdout = true});
    EXPECT_TRUE(process.started()) << "could not start the scripted endpoint";
    Endpoint e(std::move(process));
    auto line = e.process_.read_line(20s);
    EXPECT_TRUE(line) << "the endpoint printed no port";
    if (line) e.port_ = json::parse(*line).at("port").get<int>();
    return e;
  }

  // Serves the next connection with these steps.
  void script(json steps) { ASSERT_TRUE(process_.write_line(steps.dump())); }
  // What the last connection saw, once it is over.
  json log() {
    auto line = process_.read_line(30s);
    EXPECT_TRUE(line) << "no log from the endpoint";
    return line ? json::parse(*line).at("log") : json::array();
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/devtools/page/T", port_); }

 private:
  explicit Endpoint(corvane_test::Process p) : process_(std::move(p)) {}
  corvane_test::Process process_;
  int port_ = 0;
};

struct Fixture {
  base::Runtime rt{base::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
  Endpoint endpoint = Endpoint::start();

  template <typename T>
  T run(base::Awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
  Cdp open(json steps, Times times = {}) {
    endpoint.script(std::move(steps));
    auto cdp = run(Cdp::connect(endpoint.url(), times));
    EXPECT_TRUE(cdp) << cdp.error().text();
    return std::move(*cdp);
  }
  // Closes the connection and gives what the endpoint saw.
  json finish(Cdp cdp) {
    run(Cdp::close(std::move(cdp)));
    return endpoint.log();
  }
};

std::vector<json> requests(const json& log) {
  std::vector<json> out;
  for (const auto& entry : log)
    if (entry.contains("request")) out.push_back(entry["request"]);
  return out;
}

std::vector<std::string> methods(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.method);
  return out;
}

// ---- tests ----------------------------------------------------------------------------------

TEST(CdpScripted, RequestsCountFromOneAndARefusedOneUsesNoId) {
  Fixture f;
  auto cdp = f.open({recv(), reply({{"a", 1}}), event("Page.javascriptDialogOpening"), recv(),
                     event("Page.javascriptDialogClosed"), reply(), wait()});
  auto first = f.run(cdp.call("Test.first", Value::object({{"z", 1}, {"a", Value::array({})}})));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->to_json(), json({{"a", 1}}));

  // A dialog seen by next_event: only its answer goes out.
  auto opening = f.run(cdp.next_event());
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->method, "Page.javascriptDialogOpening");
  EXPECT_TRUE(cdp.dialog_open());
  auto refused = f.run(cdp.evaluate("1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kDialogPending);
  auto key =
      f.run(cdp.dispatch_input("Input.dispatchKeyEvent", Value::object({{"type", "keyDown"}})));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), kDialogPending);
  auto bad_input = f.run(cdp.dispatch_input("Input.insertText", Value::object({})));
  ASSERT_FALSE(bad_input);
  EXPECT_EQ(bad_input.error().text(), kInvalidInputMethod);
  auto bad_resource = f.run(cdp.optional_resource("DOM.getDocument", Value::object({})));
  ASSERT_FALSE(bad_resource);
  EXPECT_EQ(bad_resource.error().text(), kUnsupportedResource);
  EXPECT_FALSE(cdp.failed());

  auto answered = f.run(cdp.call("Page.handleJavaScriptDialog", Value::object({{"accept", true}})));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_FALSE(cdp.dialog_open()) << "the closing event came during the answer";
  EXPECT_EQ(methods(cdp.take_events()), std::vector<std::string>{"Page.javascriptDialogClosed"});
  EXPECT_EQ(cdp.queued_bytes(), 0u);

  const auto log = f.finish(std::move(cdp));
  const auto sent = requests(log);
  ASSERT_EQ(sent.size(), 2u) << log;
  // The params go out as the caller built them, members in their order.
  EXPECT_EQ(log[0]["text"], R"({"id":1,"method":"Test.first","params":{"z":1,"a":[]}})");
  EXPECT_EQ(sent[1]["id"], 2);
  EXPECT_EQ(sent[1]["method"], "Page.handleJavaScriptDialog");
  EXPECT_EQ(log.back(), json({{"closed", 1005}})) << "a close frame without code or reason";
}

TEST(CdpScripted, EventsDuringACallComeOutFirstInOrder) {
  Fixture f;
  auto cdp = f.open({recv(), event("E.one", {{"n", 1}}), event("E.two"), reply(), event("E.three"),
                     recv(), event("E.four"), reply(), event("E.five"), wait()});
  ASSERT_TRUE(f.run(cdp.call("Test.a", Value::object({}))));
  EXPECT_EQ(cdp.queued_events(), 2u);
  EXPECT_EQ(cdp.queued_bytes(),
            json::parse(R"({"method":"E.one","params":{"n":1}})").dump().size() +
                json::parse(R"({"method":"E.two","params":{}})").dump().size());
  auto one = f.run(cdp.next_event());
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (Event{"E.one", base::json::Value::from_json(json{{"n", 1}})}));
  // E.three is read by the next call's wait and queued behind E.two.
  ASSERT_TRUE(f.run(cdp.call("Test.b", Value::object({}))));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto e = f.run(cdp.next_event());
    ASSERT_TRUE(e) << e.error().text();
    seen.push_back(e->method);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"E.two", "E.three", "E.four", "E.five"}));
  EXPECT_EQ(cdp.queued_bytes(), 0u);
  f.finish(std::move(cdp));
}

TEST(CdpScripted, AnAbandonedEventWaitLosesNothing) {
  Fixture f;
  auto cdp = f.open({{{"sleep", 0.5}}, event("E.late"), wait()});
  auto early = f.run(base::timeout(100ms, cdp.next_event()));
  EXPECT_FALSE(early) << "nothing had arrived yet";
  auto late = f.run(cdp.next_event());
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(late->method, "E.late");
  EXPECT_FALSE(cdp.failed());
  f.finish(std::move(cdp));
}

// Each case: what the endpoint does after the request; the request fails and the connection is
// failed for good, while queued events and the dialog flag stay readable.
TEST(CdpScripted, AFailedRequestFailsTheConnection) {
  struct Case {
    std::string name;
    json steps;
    Times times = {};
  };
  const Case cases[] = {
      {"reply to another id", {recv(), reply({}, 99), wait()}},
      {"reply id as a string", {recv(), reply({}, "1"), wait()}},
      {"reply without result", {recv(), send({{"id", "$id"}}), wait()}},
      {"error reply", {recv(), error_reply(-32000, "Some error"), wait()}},
      {"navigation", {recv(), event("Runtime.executionContextsCleared"), reply(), wait()}},
      {"binary frame", {recv(), {{"binary", "{}"}}, wait()}},
      {"close frame", {recv(), {{"close", true}}}},
      {"not JSON", {recv(), {{"raw", "{nope"}}, wait()}},
      {"unreadable event", {recv(), send({{"method", 5}}), wait()}},
      {"no reply", {recv(), wait()}, Times{.request = 300ms}},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cdp = f.open(c.steps, c.times);
    auto r = f.run(cdp.call("Test.call", Value::object({})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kCommandFailed);
    EXPECT_TRUE(cdp.failed());
    auto again = f.run(cdp.evaluate("1"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), kConnectionFailed);
    auto next = f.run(cdp.next_event());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), kConnectionFailed);
    EXPECT_TRUE(cdp.take_events().empty());
    EXPECT_EQ(requests(f.finish(std::move(cdp))).size(), 1u) << "nothing is sent after the failure";
  }
}

TEST(CdpScripted, WhatNextEventReportsWhenTheStreamGoesWrong) {
  struct Case {
    std::string name;
    json steps;
    std::string error;
  };
  const Case cases[] = {
      {"binary frame", {{{"binary", "{}"}}, wait()}, std::string(kConnectionClosed)},
      {"close frame", {{{"close", true}}}, std::string(kConnectionClosed)},
      {"over 32 MiB", {{{"big", kMessageLimit + 1}}, wait()}, std::string(kConnectionClosed)},
      {"not JSON", {{{"raw", "[1,"}}, wait()}, "EOF while parsing a list at line 1 column 3"},
      {"a stray reply", {reply({}, 4), wait()}, "missing field `method`"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cdp = f.open(c.steps);
    auto e = f.run(cdp.next_event());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.error);
    EXPECT_TRUE(cdp.failed());
    f.finish(std::move(cdp));
  }
  // Navigation read outside a request is an ordinary event, and a message of exactly 32 MiB
  // passes.
  auto cdp = f.open({event("Runtime.executionContextsCleared"), {{"big", kMessageLimit}}, wait()});
  auto cleared = f.run(cdp.next_event());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->method, "Runtime.executionContextsCleared");
  auto big = f.run(cdp.next_event());
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->method, "Test.event");
  EXPECT_FALSE(cdp.failed());
  f.finish(std::move(cdp));
}

TEST(CdpScripted, PingsDuringACallAreAnswered) {
  Fixture f;
  auto cdp = f.open({recv(),
                     {{"ping", "are you there"}},
                     reply({{"result", {{"type", "number"}, {"value", 5}}}}),
                     wait()});
  auto r = f.run(cdp.evaluate("2 + 3"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->to_json(), 5);
  const auto log = f.finish(std::move(cdp));
  EXPECT_EQ(log[0]["text"], R"({"id":1,"method":"Runtime.evaluate","params":{"awaitPromise":true,)"
                            R"("expression":"2 + 3","returnByValue":true}})");
  EXPECT_EQ(log[1], json({{"pong", true}})) << log;
}

TEST(CdpScripted, TheEventQueueHoldsAtMost1024EventsAnd32MiB) {
  Fixture f;
  {
    SCOPED_TRACE("1024 events, then one more in a later call");
    auto cdp = f.open({recv(),
                       {{"events", 1024}, {"size", 64}},
                       reply(),
                       recv(),
                       {{"events", 1}, {"size", 64}},
                       reply(),
                       wait()});
    ASSERT_TRUE(f.run(cdp.call("Test.a", Value::object({}))));
    EXPECT_EQ(cdp.queued_events(), 1024u);
    EXPECT_EQ(cdp.queued_bytes(), 1024u * 64);
    auto r = f.run(cdp.call("Test.b", Value::object({})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kCommandFailed);
    EXPECT_EQ(cdp.take_events().size(), 1024u) << "the queued events stay";
    f.finish(std::move(cdp));
  }
  {
    SCOPED_TRACE("1025 events in one call");
    auto cdp = f.open({recv(), {{"events", 1025}, {"size", 64}}, reply(), wait()});
    EXPECT_FALSE(f.run(cdp.call("Test.a", Value::object({}))));
    EXPECT_TRUE(cdp.failed());
    f.finish(std::move(cdp));
  }
  {
    SCOPED_TRACE("exactly 32 MiB of events, then one byte more");
    const std::size_t quarter = kQueuedBytesLimit / 4;
    // The queue's limits are under test, not the request's: 32 MiB from the scripted peer took
    // longer than 10 s on a loaded machine.
    auto cdp = f.open({recv(),
                       {{"events", 4}, {"size", quarter}},
                       reply(),
                       recv(),
                       {{"events", 1}, {"size", 64}},
                       reply(),
                       wait()},
                      Times{.request = 60s});
    ASSERT_TRUE(f.run(cdp.call("Test.a", Value::object({}))));
    EXPECT_EQ(cdp.queued_bytes(), kQueuedBytesLimit);
    EXPECT_FALSE(f.run(cdp.call("Test.b", Value::object({}))));
    EXPECT_TRUE(cdp.failed());
    f.finish(std::move(cdp));
  }
}

TEST(CdpScripted, OptionalAnswersAndWindowLookups) {
  Fixture f;
  auto cdp = f.open({recv(), error_reply(-32000, "No resource with given URL found"), recv(),
                     reply({{"content", "body{}"}, {"base64Encoded", false}}), recv(),
                     error_reply(-32000, "Browser window not found"), recv(),
                     error_reply(-32601, "'Browser.getWindowForTarget' wasn't found"), recv(),
                     reply({{"windowId", 3}, {"bounds", {{"windowState", "normal"}}}}), recv(),
                     error_reply(-32000, "No target with given id found"), wait()});
  auto missing =
      f.run(cdp.optional_resource("Page.getResourceContent", Value::object({{"url", "x"}})));
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->is_null());
  auto sheet =
      f.run(cdp.optional_resource("CSS.getStyleSheetText", Value::object({{"styleSheetId", "1"}})));
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->member("content").is_text("body{}"));
  for (int i = 0; i < 2; ++i) {
    auto none = f.run(cdp.window_info("T"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);
  }
  auto window = f.run(cdp.window_info("T"));
  ASSERT_TRUE(window && *window);
  EXPECT_EQ((*window)->member("windowId").to_json(), 3);
  auto unknown = f.run(cdp.window_info("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kCommandFailed);
  EXPECT_TRUE(cdp.failed());
  const auto sent = requests(f.finish(std::move(cdp)));
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(
      sent[2],
      json({{"id", 3}, {"method", "Browser.getWindowForTarget"}, {"params", {{"targetId", "T"}}}}));
}

TEST(CdpScripted, ADeferredInputsLateReplyIsSwallowedOrFailsTheRead) {
  Fixture f;
  const json opening = event("Page.javascriptDialogOpening", {{"type", "alert"}});
  const json closed = event("Page.javascriptDialogClosed", {{"result", true}});
  {
    SCOPED_TRACE("late reply after the dialog's answer");
    auto cdp = f.open(
        {recv(), opening, recv(), reply(), closed, reply({}, "$id0"), event("E.after"), wait()});
    auto sent = f.run(
        cdp.dispatch_input("Input.dispatchMouseEvent", Value::object({{"type", "mouseReleased"}})));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_FALSE(*sent) << "the dialog opened before the reply";
    EXPECT_TRUE(cdp.dialog_open());
    ASSERT_TRUE(f.run(cdp.call("Page.handleJavaScriptDialog", Value::object({{"accept", true}}))));
    EXPECT_EQ(methods(cdp.take_events()), std::vector<std::string>{"Page.javascriptDialogOpening"});
    // The late reply (id 1) is dropped on the way to the next event.
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto e = f.run(cdp.next_event());
      ASSERT_TRUE(e) << e.error().text();
      seen.push_back(e->method);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Page.javascriptDialogClosed", "E.after"}));
    EXPECT_FALSE(cdp.dialog_open());
    EXPECT_FALSE(cdp.failed());
    f.finish(std::move(cdp));
  }
  {
    SCOPED_TRACE("late reply with an error");
    auto cdp = f.open({recv(), opening, error_reply(-32000, "gone", "$id0"), wait()});
    auto sent =
        f.run(cdp.dispatch_input("Input.dispatchKeyEvent", Value::object({{"type", "keyDown"}})));
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    ASSERT_TRUE(f.run(cdp.next_event())) << "the queued dialog event";
    auto e = f.run(cdp.next_event());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), kDeferredRejected);
    EXPECT_TRUE(cdp.failed());
    f.finish(std::move(cdp));
  }
}

// An input event and the evaluation behind it go out together, whatever order their replies
// come in; a dialog that the event opens defers it and drops the evaluation's late reply, one that
// opens after the event's reply fails only the evaluation, and an error reply fails the connection.
TEST(CdpScripted, AnInputEventAndTheEvaluationBehindIt) {
  Fixture f;
  const json opening = event("Page.javascriptDialogOpening", {{"type", "alert"}});
  const json closed = event("Page.javascriptDialogClosed", {{"result", true}});
  const json value = {{"result", {{"value", "s"}}}};
  const Value move =
      Value::object({{"type", "mouseMoved"}, {"x", 1}, {"y", 2}, {"button", "none"}});
  auto dispatch = [&](Cdp& cdp) {
    return f.run(cdp.dispatch_input_then_evaluate("Input.dispatchMouseEvent", move, "s"));
  };
  for (bool evaluation_first : {false, true}) {
    SCOPED_TRACE(evaluation_first ? "the evaluation's reply first" : "the event's reply first");
    // Both requests are read before either reply is sent.
    auto cdp = f.open(evaluation_first
                          ? json{recv(), recv(), reply(value, "$id1"), reply({}, "$id0"), wait()}
                          : json{recv(), recv(), reply({}, "$id0"), reply(value, "$id1"), wait()},
                      Times{.request = 5s});
    auto done = dispatch(cdp);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(done->sent);
    ASSERT_TRUE(done->value) << done->value.error().text();
    EXPECT_EQ(done->value->to_json(), "s");
    EXPECT_FALSE(cdp.failed());
    auto sent = requests(f.finish(std::move(cdp)));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(
        sent[0],
        json({{"id", 1}, {"method", "Input.dispatchMouseEvent"}, {"params", move.to_json()}}));
    EXPECT_EQ(sent[1]["method"], "Runtime.evaluate");
    EXPECT_EQ(sent[1]["params"]["expression"], "s");
  }
  {
    SCOPED_TRACE("a dialog opened by the event");
    auto cdp = f.open({recv(), recv(), opening, recv(), closed, reply({}, "$id2"),
                       reply({}, "$id0"), reply(value, "$id1"), event("E.after"), wait()});
    auto done = dispatch(cdp);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_FALSE(done->sent);
    EXPECT_TRUE(cdp.dialog_open());
    ASSERT_TRUE(f.run(cdp.call("Page.handleJavaScriptDialog", Value::object({{"accept", true}}))));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto e = f.run(cdp.next_event());
      ASSERT_TRUE(e) << e.error().text();
      seen.push_back(e->method);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Page.javascriptDialogOpening",
                                              "Page.javascriptDialogClosed", "E.after"}));
    EXPECT_FALSE(cdp.failed());
    f.finish(std::move(cdp));
  }
  {
    SCOPED_TRACE("a dialog opened after the event's reply");
    auto cdp = f.open({recv(), recv(), reply({}, "$id0"), opening, wait()});
    auto done = dispatch(cdp);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(done->sent);
    ASSERT_FALSE(done->value);
    EXPECT_EQ(done->value.error().text(), kDialogPending);
    EXPECT_TRUE(cdp.dialog_open());
    EXPECT_FALSE(cdp.failed());
    f.finish(std::move(cdp));
  }
  for (const char* which : {"$id0", "$id1"}) {
    SCOPED_TRACE(std::string("an error reply to ") + which);
    auto cdp = f.open({recv(), recv(), error_reply(-32000, "no", which), wait()});
    auto done = dispatch(cdp);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), kCommandFailed);
    EXPECT_TRUE(cdp.failed());
    f.finish(std::move(cdp));
  }
  {
    SCOPED_TRACE("not an input method");
    auto cdp = f.open({wait()});
    auto done = f.run(cdp.dispatch_input_then_evaluate("Runtime.evaluate", Value::object({}), "s"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), kInvalidInputMethod);
    EXPECT_TRUE(requests(f.finish(std::move(cdp))).empty());
  }
}

// A dialog opening while one of our own calls waits: the page would hold the reply until the
// dialog is answered, so the call ends at once with the dialog's text and the connection stays
// usable; the late reply, even an error, is dropped wherever it comes. The dialog's own answer
// is still waited for.
TEST(CdpScripted, ADialogDuringACallEndsItAndItsLateReplyIsDropped) {
  Fixture f;
  const json opening = event("Page.javascriptDialogOpening", {{"type", "alert"}});
  const json closed = event("Page.javascriptDialogClosed", {{"result", true}});
  {
    SCOPED_TRACE("late reply during the next request");
    auto cdp = f.open({recv(), opening, recv(), closed, reply({}, "$id1"), recv(),
                       error_reply(-32000, "held", "$id0"),
                       reply({{"result", {{"value", 7}}}}, "$id2"), event("E.after"), wait()});
    auto held = f.run(cdp.evaluate("1"));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), kDialogPending);
    EXPECT_FALSE(cdp.failed());
    EXPECT_TRUE(cdp.dialog_open());
    ASSERT_TRUE(f.run(cdp.call("Page.handleJavaScriptDialog", Value::object({{"accept", true}}))));
    auto next = f.run(cdp.evaluate("7"));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->to_json(), 7);
    EXPECT_EQ(
        methods(cdp.take_events()),
        (std::vector<std::string>{"Page.javascriptDialogOpening", "Page.javascriptDialogClosed"}));
    auto after = f.run(cdp.next_event());
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->method, "E.after");
    EXPECT_FALSE(cdp.failed());
    f.finish(std::move(cdp));
  }
  {
    SCOPED_TRACE("a dialog opened and already closed before the request: the reply is awaited");
    auto cdp = f.open({opening, closed, recv(), reply({{"result", {{"value", 7}}}}), wait()});
    auto value = f.run(cdp.evaluate("7"));
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(value->to_json(), 7);
    EXPECT_FALSE(cdp.dialog_open());
    f.finish(std::move(cdp));
  }
  {
    SCOPED_TRACE("late reply read by next_event; a second dialog during the answer");
    auto cdp = f.open({recv(), opening, recv(), closed, opening, reply({}, "$id1"),
                       reply({}, "$id0"), event("E.after"), wait()});
    auto held = f.run(cdp.call("Page.captureScreenshot", Value::object({})));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), kDialogPending);
    auto answered =
        f.run(cdp.call("Page.handleJavaScriptDialog", Value::object({{"accept", true}})));
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_TRUE(cdp.dialog_open()) << "the second dialog";
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
      auto e = f.run(cdp.next_event());
      ASSERT_TRUE(e) << e.error().text();
      seen.push_back(e->method);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Page.javascriptDialogOpening",
                                              "Page.javascriptDialogClosed",
                                              "Page.javascriptDialogOpening", "E.after"}));
    EXPECT_FALSE(cdp.failed());
    f.finish(std::move(cdp));
  }
}

// ---- sends whose replies nobody waits for ---------------------------------------------------

const Value kMove = Value::object({{"type", "mouseMoved"}, {"x", 1}, {"y", 2}, {"button", "none"}});

json repeat(json step, std::size_t n) {
  json steps = json::array();
  for (std::size_t i = 0; i < n; ++i) steps.push_back(step);
  return steps;
}

json joined(std::initializer_list<json> parts) {
  json steps = json::array();
  for (const auto& part : parts)
    for (const auto& step : part) steps.push_back(step);
  return steps;
}

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    EXPECT_TRUE(base::log::set_filter_text("corvane_bridge::cdp=debug"));
  }
  ~LogCapture() {
    base::log::set_filter(base::log::Filter());
    base::log::set_sink(nullptr);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream out_;
};

// Replies, error replies included, are dropped wherever they come: during a call, while reading
// events, before or after other replies. The first error reply is logged without the page's
// text; none fails the connection.
TEST(CdpScripted, RepliesToUnawaitedSendsAreDroppedWhereverTheyCome) {
  LogCapture log;
  Fixture f;
  auto cdp = f.open({recv(), recv(), reply({}, "$id0"), event("E.one"), recv(),
                     error_reply(-32602, "secret-ish text", "$id1"), reply({{"v", 3}}), recv(),
                     error_reply(-32000, "again", "$id3"), event("E.two"), wait()});
  ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove)));
  ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove)));
  EXPECT_EQ(cdp.unanswered(), 2u);
  auto answer = f.run(cdp.call("Test.c", Value::object({})));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->to_json(), json({{"v", 3}}));
  EXPECT_EQ(cdp.unanswered(), 0u);
  EXPECT_EQ(methods(cdp.take_events()), std::vector<std::string>{"E.one"});

  ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove)));
  auto next = f.run(cdp.next_event());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->method, "E.two");
  EXPECT_EQ(cdp.unanswered(), 0u);
  EXPECT_FALSE(cdp.failed());

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << "only the connection's first error reply";
  EXPECT_NE(lines[0].find("method=Input.dispatchMouseEvent code=-32602"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("\"x\""), std::string::npos) << "no parameters: " << lines[0];

  const auto sent = requests(f.finish(std::move(cdp)));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0],
            json({{"id", 1}, {"method", "Input.dispatchMouseEvent"}, {"params", kMove.to_json()}}));
  EXPECT_EQ(sent[2]["id"], 3);
}

// At the limit the next send first reads until a reply comes: a page that stopped answering
// fails the connection at the request's deadline with nothing more sent, and a dialog that
// holds the replies refuses the send and keeps the connection.
TEST(CdpScripted, TheLimitMakesTheNextUnawaitedSendWaitForAReply) {
  const json opening = event("Page.javascriptDialogOpening", {{"type", "alert"}});
  const json closed = event("Page.javascriptDialogClosed", {{"result", true}});
  const json fill = repeat(recv(), kUnansweredLimit);
  Fixture f;
  {
    SCOPED_TRACE("no reply comes");
    auto cdp = f.open(joined({fill, {wait()}}), Times{.request = 300ms});
    for (std::size_t i = 0; i < kUnansweredLimit; ++i)
      ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove)));
    auto over = f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), kCommandFailed);
    EXPECT_TRUE(cdp.failed());
    EXPECT_EQ(requests(f.finish(std::move(cdp))).size(), kUnansweredLimit);
  }
  {
    SCOPED_TRACE("a reply after an event makes room for one");
    auto cdp = f.open(joined({fill, {event("E.one"), reply({}, "$id3"), recv(), wait()}}));
    for (std::size_t i = 0; i <= kUnansweredLimit; ++i)
      ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove))) << i;
    EXPECT_EQ(cdp.unanswered(), kUnansweredLimit);
    EXPECT_EQ(methods(cdp.take_events()), std::vector<std::string>{"E.one"});
    const auto sent = requests(f.finish(std::move(cdp)));
    ASSERT_EQ(sent.size(), kUnansweredLimit + 1);
    EXPECT_EQ(sent.back()["id"], kUnansweredLimit + 1);
  }
  {
    SCOPED_TRACE("a dialog holds the replies");
    json after_answer = {recv(), closed, reply({}, "$id0"),
                         reply({}, fmt::format("$id{}", kUnansweredLimit))};
    for (std::size_t i = 1; i < kUnansweredLimit; ++i)
      after_answer.push_back(reply({}, fmt::format("$id{}", i)));
    after_answer.push_back(event("E.after"));
    after_answer.push_back(wait());
    auto cdp = f.open(joined({fill, {opening}, after_answer}));
    for (std::size_t i = 0; i < kUnansweredLimit; ++i)
      ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove)));
    auto held = f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), kDialogPending);
    EXPECT_TRUE(cdp.dialog_open());
    EXPECT_FALSE(cdp.failed());
    auto refused = f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kDialogPending);

    ASSERT_TRUE(f.run(cdp.call("Page.handleJavaScriptDialog", Value::object({{"accept", true}}))));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto e = f.run(cdp.next_event());
      ASSERT_TRUE(e) << e.error().text();
      seen.push_back(e->method);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Page.javascriptDialogOpening",
                                              "Page.javascriptDialogClosed", "E.after"}));
    EXPECT_EQ(cdp.unanswered(), 0u);
    EXPECT_FALSE(cdp.failed());
    EXPECT_EQ(requests(f.finish(std::move(cdp))).size(), kUnansweredLimit + 1)
        << "the refused sends sent nothing";
  }
}

// A new connection knows nothing of the old one's outstanding sends: a reply with an old id is
// a stray reply there.
TEST(CdpScripted, AReconnectForgetsUnawaitedSends) {
  Fixture f;
  auto cdp = f.open({recv(), recv(), wait()});
  ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove)));
  ASSERT_TRUE(f.run(cdp.send_unawaited("Input.dispatchMouseEvent", kMove)));
  EXPECT_EQ(cdp.unanswered(), 2u);
  f.finish(std::move(cdp));

  cdp = f.open({reply({}, 2), wait()});
  EXPECT_EQ(cdp.unanswered(), 0u);
  auto stray = f.run(cdp.next_event());
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().text(), "missing field `method`");
  f.finish(std::move(cdp));
}

}  // namespace
