// Sessions and their workers, with the opening sequence, discovery, the capture and the native
// window resize played by the doubles of support/session_double.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/session.hpp"
#include "support/session_double.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace session_test {

namespace {

namespace session = corvane_bridge::session;
using corvane_bridge::media::Bytes;
using corvane_bridge::media::Packet;
using nlohmann::json;
using namespace std::chrono_literals;

// The session's replies as the tests compare them.
json error_reply(std::string_view text) { return session::error_reply(text).to_json(); }
json opening_failure(std::string_view text) { return session::opening_failure(text).to_json(); }
json app_ready(std::string_view app, session::Mode mode, bool dom) {
  return session::ready(app, mode, dom).to_json();
}

const std::string kRoute1 = "6b1e2c3d-0000-4000-8000-000000000001";
const std::string kRoute2 = "6b1e2c3d-0000-4000-8000-000000000002";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.opening = 2s;
    limits_.worker_close = 2s;
    limits_.close = 3s;
  }
  void TearDown() override {
    if (session_) rt_.block_on(session::Session::close(std::move(*session_)));
    session_.reset();
  }

  session::Session& start() {
    session_.emplace(session::Session::start(rt_.executor(), nullptr, "/nonexistent", "", true,
                                             nullptr, script_.steps(), limits_));
    return *session_;
  }
  // The session's own queue holds 32 commands: wait for room like an owner that retries.
  void push(const json& v) {
    for (int i = 0; i < 200; ++i) {
      if (session_->pending.push(session::Request::read(base::json::Value::from_json(v)))) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "session queue stayed full";
  }
  std::optional<Packet> next(std::chrono::milliseconds wait = 3s) {
    auto r = rt_.block_on(base::timeout(wait, session_->packets.recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // The next JSON packet (a binary one fails the test).
  json next_json(std::chrono::milliseconds wait = 3s) {
    auto p = next(wait);
    if (!p) {
      ADD_FAILURE() << "no packet";
      return json();
    }
    if (!std::holds_alternative<base::json::Value>(*p)) {
      ADD_FAILURE() << "binary packet";
      return json();
    }
    return std::get<base::json::Value>(*p).to_json();
  }
  void expect_quiet(std::chrono::milliseconds wait = 150ms) {
    auto p = next(wait);
    if (auto* v = p ? std::get_if<base::json::Value>(&*p) : nullptr)
      ADD_FAILURE() << base::json::write_compact(*v);
    EXPECT_FALSE(p.has_value());
  }
  static json open(const std::string& route, const std::string& app, const char* mode) {
    return {{"type", "application-open"}, {"id", route}, {"applicationId", app}, {"mode", mode}};
  }
  static json input(const std::string& route, json command) {
    return {{"type", "application-input"}, {"id", route}, {"command", std::move(command)}};
  }
  static json in_route(const std::string& route, json message) {
    return session::scoped(*base::Uuid::parse(route), base::json::Value::from_json(message))
        .to_json();
  }
  static json connecting() {
    return {{"type", "state"}, {"state", "connecting"}, {"message", "正在打开应用画面"}};
  }
  // Opens `app` in DOM mode on `route` and takes the two answers.
  void open_dom(const std::string& route, const std::string& app) {
    push(open(route, app, "dom"));
    EXPECT_EQ(next_json(), in_route(route, connecting()));
    EXPECT_EQ(next_json(), in_route(route, app_ready(app, session::Mode::Dom, true)));
  }

  base::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
  corvane_test::SessionScript script_;
  std::optional<session::Session> session_;
  session::Limits limits_;
};

TEST_F(SessionTest, CommandFailuresAreAnsweredAndWrappedForReadableRoutes) {
  start();
  const std::string long_type(600, 'x');
  struct Case {
    json command;
    json reply;  // null: no packet at all
  };
  const std::vector<Case> cases = {
      {"hello", error_reply("invalid type: string \"hello\", expected internally tagged "
                            "enum Command")},
      {json::object({{"id", kRoute1}}), in_route(kRoute1, error_reply("missing field `type`"))},
      {{{"type", "discover-apps"}}, error_reply("missing field `refresh`")},
      {{{"type", "application-detach"}, {"id", kRoute1}, {"reason", "x"}},
       in_route(kRoute1, error_reply("unknown field `reason`, expected `id`"))},
      {{{"type", "application-open"}, {"id", kRoute1}, {"applicationId", "a"}},
       in_route(kRoute1, opening_failure("missing field `mode`"))},
      {input(kRoute1, {{"type", "operation"}}),
       in_route(kRoute1, error_reply("不支持的应用输入。"))},
      {input(kRoute1, {{"type", "click"}}), nullptr},  // never opened: dropped
      {{{"type", "application-detach"}, {"id", kRoute1}}, nullptr},
  };
  for (const auto& c : cases) {
    push(c.command);
    if (c.reply.is_null()) {
      expect_quiet();
    } else {
      EXPECT_EQ(next_json(), c.reply) << c.command.dump();
    }
  }
  // An id that reads as no UUID: the offline state goes unwrapped.
  push(open("abc", "a", "dom"));
  auto r = next_json();
  EXPECT_EQ(r["state"], "offline");
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("UUID parsing failed: ")) << r;
  // Texts are cut to 500 UTF-16 units.
  push({{"type", long_type}});
  auto cut = next_json();
  EXPECT_EQ(cut["message"].get<std::string>().size(), 500u);
}

TEST_F(SessionTest, DomOpeningInputAndRoutes) {
  start();
  open_dom(kRoute1, "app-a");
  // Input reaches the capture; its messages and packets come back for the route.
  push(input(kRoute1, {{"type", "click"}, {"x", 3}}));
  std::vector<Packet> got;
  for (int i = 0; i < 2; ++i) got.push_back(*next());
  int binary = std::holds_alternative<Bytes>(got[0]) ? 0 : 1;
  EXPECT_EQ(std::get<Bytes>(got[binary]), Bytes(3, 0x2a));
  EXPECT_EQ(std::get<base::json::Value>(got[1 - binary]).to_json(),
            in_route(kRoute1, {{"type", "echo"}, {"command", {{"type", "click"}, {"x", 3}}}}));

  // Another application cannot take the route; its worker exists but received no "open".
  push(open(kRoute1, "app-b", "dom"));
  EXPECT_EQ(next_json(), in_route(kRoute1, opening_failure("画面标识已被其他应用使用。")));

  // The same application on a new route: the old capture closes, the old route goes quiet.
  open_dom(kRoute2, "app-a");
  EXPECT_EQ(script_.captures_started.load(), 2);
  EXPECT_EQ(script_.captures_ended.load(), 1);
  push({{"type", "application-detach"}, {"id", kRoute1}});  // the replaced route: nothing
  push(input(kRoute1, {{"type", "hover"}, {"stream", 1}}));
  expect_quiet();
  {
    std::lock_guard lk(script_.mutex);
    EXPECT_EQ(script_.openings.size(), 2u);
  }

  // Detach closes the capture; later input is dropped.
  push({{"type", "application-detach"}, {"id", kRoute2}});
  push(input(kRoute2, {{"type", "hover"}, {"stream", 1}}));
  expect_quiet();
  EXPECT_EQ(script_.captures_ended.load(), 2);
}

TEST_F(SessionTest, OpeningFailuresAndCaptureRefusal) {
  start();
  // An opening error of 600 UTF-16 units (300 characters outside the BMP) is cut to 500 units.
  std::string emoji;
  for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x98\x80";
  {
    std::lock_guard lk(script_.mutex);
    script_.open_error = emoji;
  }
  push(open(kRoute1, "app-a", "dom"));
  EXPECT_EQ(next_json(), in_route(kRoute1, connecting()));
  auto failed = next_json();
  EXPECT_EQ(failed["message"]["message"].get<std::string>(), emoji.substr(0, 250 * 4));

  // The capture refuses the open: it is closed and the viewer sees its message.
  {
    std::lock_guard lk(script_.mutex);
    script_.open_error.clear();
    script_.capture_open_error = "页面不可用";
  }
  push(open(kRoute1, "app-a", "dom"));
  EXPECT_EQ(next_json(), in_route(kRoute1, connecting()));
  EXPECT_EQ(next_json(), in_route(kRoute1, opening_failure("页面不可用")));
  EXPECT_EQ(script_.captures_ended.load(), 1);

  // An opening past the limit, in a session started with it.
  rt_.block_on(session::Session::close(std::move(*session_)));
  session_.reset();
  limits_.opening = 100ms;
  start();
  {
    std::lock_guard lk(script_.mutex);
    script_.open_delay = 10s;
  }
  push(open(kRoute1, "app-a", "stream"));
  EXPECT_EQ(next_json(), in_route(kRoute1, connecting()));
  EXPECT_EQ(next_json(), in_route(kRoute1, opening_failure("应用画面准备超时，请重试。")));
}

TEST_F(SessionTest, BusyWorkerRefusesInputThatDoesNotMerge) {
  script_.open_delay = 1500ms;  // the worker is busy opening while input piles up
  start();
  push(open(kRoute1, "app-a", "stream"));
  EXPECT_EQ(next_json(), in_route(kRoute1, connecting()));
  for (int i = 0; i < 32; ++i) push(input(kRoute1, {{"type", "click"}, {"x", i}}));
  push(input(kRoute1, {{"type", "hover"}, {"stream", 1}}));
  EXPECT_EQ(next_json(), in_route(kRoute1, error_reply("应用操作繁忙，请重试。")));
  push(input(kRoute1, {{"type", "click"}}));
  EXPECT_EQ(next_json(), in_route(kRoute1, error_reply("应用操作繁忙，请重试。")));
}

TEST_F(SessionTest, WindowResizeOutcomes) {
  script_.bind_window = true;
  start();
  push(open(kRoute1, "app-a", "stream"));
  EXPECT_EQ(next_json(), in_route(kRoute1, connecting()));
  EXPECT_EQ(next_json()["message"]["type"], "window-stream");
  EXPECT_EQ(next_json(), in_route(kRoute1, app_ready("app-a", session::Mode::Stream, false)));
  std::string stream;
  {
    std::lock_guard lk(script_.mutex);
    stream = script_.bound_stream->to_string();
  }
  auto resize = [&](const std::string& s, std::uint64_t seq, int w, int h) {
    push(input(kRoute1, {{"type", "resize-window"},
                         {"stream", s},
                         {"sequence", seq},
                         {"width", w},
                         {"height", h}}));
    auto r = next_json();
    EXPECT_EQ(r["message"]["type"], "window-resized");
    EXPECT_EQ(r["message"]["sequence"], seq);
    return r["message"]["result"];
  };
  auto failed = [](const char* m) { return json{{"status", "failed"}, {"message", m}}; };
  EXPECT_EQ(resize(stream, 1, 800, 600),
            (json{{"status", "resized"}, {"width", 800}, {"height", 600}}));
  EXPECT_EQ(resize(stream, 1, 800, 600), failed("尺寸请求已失效。"));
  EXPECT_EQ(resize(stream, 0, 800, 600), failed("尺寸请求序号无效。"));
  EXPECT_EQ(resize(stream, 2, 100, 600), failed("尺寸请求超出范围。"));
  EXPECT_EQ(resize(kRoute2, 2, 800, 600), failed("画面连接已变化，请重新打开应用。"));
  script_.window->fail = true;
  EXPECT_EQ(resize(stream, 3, 800, 600), failed("window is gone"));
  script_.window->fail = false;
  EXPECT_EQ(resize(stream, 3, 800, 600), failed("尺寸请求已失效。"));  // 3 was used up
  EXPECT_EQ(script_.window->calls.load(), 2);
  // Unreadable requests are dropped; non-resize input in stream mode too.
  push(input(kRoute1, {{"type", "resize-window"}, {"stream", stream}}));
  push(input(kRoute1, {{"type", "resize-window"},
                       {"stream", stream},
                       {"sequence", 4},
                       {"width", 800},
                       {"height", 600},
                       {"x", 0}}));
  push(input(kRoute1, {{"type", "click"}}));
  expect_quiet();

  // A DOM opening has no binding.
  open_dom(kRoute2, "app-b");
  push(input(kRoute2, {{"type", "resize-window"},
                       {"stream", stream},
                       {"sequence", 1},
                       {"width", 800},
                       {"height", 600}}));
  EXPECT_EQ(next_json()["message"]["result"], failed("当前画面不支持窗口自动适配。"));
}

TEST_F(SessionTest, DiscoveryKeepsOnlyTheLatestRequest) {
  script_.discover_delay = 200ms;
  start();
  const std::string catalog = "6b1e2c3d-0000-4000-8000-00000000000c";
  push({{"type", "discover-apps"}, {"refresh", true}, {"catalog", nullptr}});
  push({{"type", "discover-apps"}, {"refresh", false}, {"catalog", catalog}});
  auto reply = next_json();
  EXPECT_EQ(reply["type"], "stream-applications");
  EXPECT_EQ(reply["request"], 2);
  EXPECT_EQ(reply["catalog"], catalog);
  expect_quiet(400ms);
}

TEST_F(SessionTest, ClosingWithAStuckOwnerAndAfterTheOwnerLeft) {
  // Nobody reads the packets: the session blocks on the 17th and close aborts it in time.
  limits_.close = 300ms;
  start();
  for (int i = 0; i < 30; ++i) push({{"type", "discover-apps"}});  // each answered with an error
  auto t0 = std::chrono::steady_clock::now();
  rt_.block_on(session::Session::close(std::move(*session_)));
  session_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // The owner drops the packets: the session ends at its next packet and closes its workers.
  limits_.close = 3s;
  start();
  open_dom(kRoute1, "app-a");
  { auto gone = std::move(session_->packets); }
  push({{"type", "discover-apps"}});
  for (int i = 0; i < 100 && script_.captures_ended < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script_.captures_ended.load(), 1);
}

TEST_F(SessionTest, WorkerCloseIsBoundedWhileOpening) {
  limits_.worker_close = 200ms;
  script_.open_delay = 30s;
  start();
  push(open(kRoute1, "app-a", "dom"));
  EXPECT_EQ(next_json(), in_route(kRoute1, connecting()));
  auto t0 = std::chrono::steady_clock::now();
  rt_.block_on(session::Session::close(std::move(*session_)));
  session_.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

}  // namespace

namespace {

TEST(SessionLimits, DefaultsAreTheProductTimes) {
  session::Limits l;
  EXPECT_EQ(l.close, std::chrono::seconds(15));
  EXPECT_EQ(l.worker_close, std::chrono::seconds(12));
  EXPECT_EQ(l.opening, std::chrono::seconds(120));
  EXPECT_EQ(corvane_bridge::application_capture::Limits{}.close, std::chrono::seconds(12));
}

}  // namespace

// Named: a batched build meets other test files' scroll and hover helpers here.
namespace session_request_test {

const std::string kRouteA = "6b1e2c3d-0000-4000-8000-00000000000a";
const std::string kRouteB = "6b1e2c3d-0000-4000-8000-00000000000b";
const std::string kStream = "6b1e2c3d-0000-4000-8000-0000000000cc";

json request_input(const std::string& route, json command) {
  return {{"type", "application-input"}, {"id", route}, {"command", std::move(command)}};
}
json scroll(double dx, std::uint64_t node = 7) {
  return {{"type", "scroll"}, {"stream", kStream}, {"nodeId", node}, {"rx", 0.5},
          {"ry", 0.5},        {"dx", dx},          {"dy", 0.0}};
}
json hover(double x) { return {{"type", "hover"}, {"stream", kStream}, {"x", x}, {"y", 0.5}}; }
json typed(std::string text, std::optional<std::uint64_t> sequence = std::nullopt,
           std::optional<std::uint64_t> node = std::nullopt) {
  json t = {{"type", "text"}, {"stream", kStream}, {"text", std::move(text)}};
  if (sequence) t["sequence"] = *sequence;
  if (node) t["nodeId"] = *node;
  return t;
}

// What a queued command holds: the record's type and its key numbers, the JSON of anything else,
// "unread: <text>" for a refused input.
std::string shown(const corvane_bridge::application_capture::Queued& q) {
  namespace dom = corvane_bridge::dom;
  if (auto* j = std::get_if<base::json::Value>(&q.value)) return j->to_json().dump();
  if (auto* u = std::get_if<corvane_bridge::application_capture::Queued::Unread>(&q.value))
    return "unread: " + u->error.text();
  const auto& input = std::get<dom::Input>(q.value);
  if (auto* s = std::get_if<dom::Input::Scroll>(&input.value))
    return "scroll " + std::to_string(s->nodeId) + " " + std::to_string(s->dx);
  if (auto* h = std::get_if<dom::Input::Hover>(&input.value))
    return "hover " + std::to_string(h->x);
  if (std::holds_alternative<dom::Input::Click>(input.value)) return "click";
  if (auto* t = std::get_if<dom::Input::Text>(&input.value)) {
    // A long text by its length.
    return "text " + (t->text.size() > 20 ? std::to_string(t->text.size()) : t->text) + " #" +
           (t->sequence ? std::to_string(*t->sequence) : "-") + " @" +
           (t->nodeId ? std::to_string(*t->nodeId) : "-");
  }
  return "input";
}

// A message is read once where it arrives: the typed command (a viewer input down to its record),
// or the reader's text, with the route and kind of reply a failure gets.
TEST(SessionRequest, ReadOnceWhereItArrives) {
  json deep = json::array();
  // Far past the reader's depth limit, yet shallow enough that the test's own copies of it fit a
  // sanitizer build's stack (nlohmann copies recursively).
  for (int i = 0; i < 1000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const json click = {
      {"type", "click"}, {"stream", kStream}, {"nodeId", 3}, {"rx", 0.5}, {"ry", 0.5}};
  struct Case {
    const char* name;
    json message;
    int kind;           // the command's index, or -1 when refused
    std::string shown;  // the input's command as `shown`, or a prefix of the refusal's text
    std::string reply_route;
    bool opening;
  };
  const std::vector<Case> cases = {
      {"discover", {{"type", "discover-apps"}, {"refresh", true}}, 0, "", "", false},
      {"open",
       {{"type", "application-open"}, {"id", kRouteA}, {"applicationId", "a"}, {"mode", "dom"}},
       1,
       "",
       kRouteA,
       true},
      {"click", request_input(kRouteA, click), 2, "click", kRouteA, false},
      {"scroll", request_input(kRouteA, scroll(4)), 2, "scroll 7 4.000000", kRouteA, false},
      {"page control stays JSON", request_input(kRouteA, {{"type", "sync"}}), 2,
       R"({"type":"sync"})", kRouteA, false},
      {"input that does not read", request_input(kRouteA, {{"type", "click"}, {"x", 1}}), 2,
       "unread: unknown field `x`", kRouteA, false},
      {"detach", {{"type", "application-detach"}, {"id", kRouteA}}, 3, "", kRouteA, false},
      {"not an object", "hello", -1, "invalid type: string", "", false},
      {"no type", {{"id", kRouteA}}, -1, "missing field `type`", kRouteA, false},
      {"unknown type", {{"type", "hover"}}, -1, "unknown variant `hover`", "", false},
      {"extra key",
       {{"type", "application-detach"}, {"id", kRouteA}, {"x", 1}},
       -1,
       "unknown field `x`",
       kRouteA,
       false},
      {"bad id of an opening",
       {{"type", "application-open"}, {"id", "abc"}, {"applicationId", "a"}, {"mode", "dom"}},
       -1,
       "UUID parsing failed: ",
       "",
       true},
      {"bad mode",
       {{"type", "application-open"}, {"id", kRouteA}, {"applicationId", "a"}, {"mode", "x"}},
       -1,
       "unknown variant `x`",
       kRouteA,
       true},
      {"deeply nested input", request_input(kRouteA, deep), 2, "", kRouteA, false},
      {"deeply nested click", request_input(kRouteA, {{"type", "click"}, {"stream", deep}}), 2,
       "unread: invalid type", kRouteA, false},
      {"deeply nested value", deep, -1, "invalid type: sequence", "", false},
  };
  for (const auto& c : cases) {
    const auto r = session::Request::read(base::json::Value::from_json(c.message));
    if (c.kind < 0) {
      ASSERT_FALSE(r.command.has_value()) << c.name;
      EXPECT_TRUE(r.command.error().text().starts_with(c.shown))
          << c.name << ": " << r.command.error().text();
    } else {
      ASSERT_TRUE(r.command.has_value()) << c.name << ": " << r.command.error().text();
      EXPECT_EQ(static_cast<int>(r.command->value.index()), c.kind) << c.name;
      auto* input = std::get_if<session::Command::ApplicationInput>(&r.command->value);
      if (input && !c.shown.empty()) {
        EXPECT_TRUE(shown(input->command).starts_with(c.shown))
            << c.name << ": " << shown(input->command);
      }
    }
    EXPECT_EQ(r.reply_route ? r.reply_route->to_string() : "", c.reply_route) << c.name;
    EXPECT_EQ(r.opening, c.opening) << c.name;
  }
  // Read from the viewer's text as it came, a message with two faults reports the first in it.
  const auto text = base::json::parse(R"({"type":"application-detach","x":1,"id":"not a uuid"})",
                                      {.collapse_duplicates = true});
  ASSERT_TRUE(text.has_value());
  const auto first = session::Request::read(*text);
  ASSERT_FALSE(first.command.has_value());
  EXPECT_TRUE(first.command.error().text().starts_with("unknown field `x`"))
      << first.command.error().text();
  // What the bridge builds itself needs no reading, and answers the same way.
  const auto built = session::Request::of(session::Command{
      session::Command::ApplicationOpen{*base::Uuid::parse(kRouteB), "b", session::Mode::Stream}});
  EXPECT_TRUE(built.opening);
  EXPECT_EQ(built.reply_route, base::Uuid::parse(kRouteB));
}

// Inputs of one route fold their commands by the input merge rule, in the session's queue, a
// worker's and the capture's alike; nothing else folds.
TEST(SessionRequest, InputsOfOneRouteMerge) {
  base::Runtime rt({.io_threads = 1, .blocking_threads = 1});
  const json bad_scroll = {{"type", "scroll"}, {"dx", 1}, {"dy", 0}};
  struct Case {
    const char* name;
    std::vector<json> pushes;
    std::vector<std::string> commands;  // the queued requests' commands, `shown` ("" refused)
  };
  const std::vector<Case> cases = {
      {"one route sums",
       {request_input(kRouteA, scroll(1)), request_input(kRouteA, scroll(2))},
       {"scroll 7 3.000000"}},
      {"two routes stay",
       {request_input(kRouteA, scroll(1)), request_input(kRouteB, scroll(2))},
       {"scroll 7 1.000000", "scroll 7 2.000000"}},
      {"other node stays",
       {request_input(kRouteA, scroll(1)), request_input(kRouteA, scroll(2, 8))},
       {"scroll 7 1.000000", "scroll 8 2.000000"}},
      {"sum of 2000 merges",
       {request_input(kRouteA, scroll(1500)), request_input(kRouteA, scroll(500))},
       {"scroll 7 2000.000000"}},
      {"over the limit stays",
       {request_input(kRouteA, scroll(1500)), request_input(kRouteA, scroll(600))},
       {"scroll 7 1500.000000", "scroll 7 600.000000"}},
      {"newer hover wins",
       {request_input(kRouteA, hover(0.1)), request_input(kRouteA, hover(0.2))},
       {"hover 0.200000"}},
      {"only the newest entry merges",
       {request_input(kRouteA, hover(0.1)), request_input(kRouteA, {{"type", "sync"}}),
        request_input(kRouteA, hover(0.2))},
       {"hover 0.100000", R"({"type":"sync"})", "hover 0.200000"}},
      {"unread inputs fold as their JSON did",
       {request_input(kRouteA, bad_scroll), request_input(kRouteA, bad_scroll)},
       {"unread: missing field `stream`"}},
      {"typed text joins and answers with the newer number",
       {request_input(kRouteA, typed("ab", 1)), request_input(kRouteA, typed("c", 2)),
        request_input(kRouteA, typed("世😀", 3))},
       {"text abc世😀 #3 @-"}},
      {"text without a number joins one with a number",
       {request_input(kRouteA, typed("a")), request_input(kRouteA, typed("b", 2))},
       {"text ab #2 @-"}},
      {"text that would lose its number stays",
       {request_input(kRouteA, typed("a", 1)), request_input(kRouteA, typed("b"))},
       {"text a #1 @-", "text b #- @-"}},
      {"text for another node stays",
       {request_input(kRouteA, typed("a", 1, 4)), request_input(kRouteA, typed("b", 2, 5)),
        request_input(kRouteA, typed("c", 3))},
       {"text a #1 @4", "text b #2 @5", "text c #3 @-"}},
      {"text of 16,000 units joins, one unit more stays",
       {request_input(kRouteA, typed(std::string(15998, 'x'), 1)),
        request_input(kRouteA, typed("y", 2)), request_input(kRouteA, typed("y", 3)),
        request_input(kRouteA, typed("😀", 4))},
       {"text 16000 #3 @-", "text 😀 #4 @-"}},
      {"text after a key stays",
       {request_input(kRouteA, typed("a", 1)),
        request_input(kRouteA, {{"type", "key"},
                                {"stream", kStream},
                                {"key", "Enter"},
                                {"modifiers", 8},
                                {"sequence", 2}}),
        request_input(kRouteA, typed("b", 3))},
       {"text a #1 @-", "input", "text b #3 @-"}},
      {"a refusal never merges",
       {request_input(kRouteA, scroll(1)),
        {{"type", "application-input"}, {"id", kRouteA}, {"command", scroll(2)}, {"x", 1}}},
       {"scroll 7 1.000000", ""}},
  };
  for (const auto& c : cases) {
    corvane_bridge::pending_input::Queue<session::Request> requests;
    corvane_bridge::pending_input::Queue<session::WorkerEntry> entries;
    corvane_bridge::application_capture::Inputs inputs;
    for (const auto& p : c.pushes) {
      auto r = session::Request::read(base::json::Value::from_json(p));
      auto* i =
          r.command ? std::get_if<session::Command::ApplicationInput>(&r.command->value) : nullptr;
      if (i) {
        EXPECT_TRUE(
            entries.push(session::WorkerEntry{session::WorkerEntry::Input{i->id, i->command}}));
        EXPECT_TRUE(inputs.push(i->command));
      }
      EXPECT_TRUE(requests.push(std::move(r))) << c.name;
    }
    std::vector<std::string> got;
    while (requests.size() > 0) {
      auto r = rt.block_on(requests.pop());
      got.push_back(
          r.command ? shown(std::get<session::Command::ApplicationInput>(r.command->value).command)
                    : "");
    }
    EXPECT_EQ(got, c.commands) << c.name;
    std::erase(got, "");
    std::vector<std::string> worker;
    while (entries.size() > 0)
      worker.push_back(
          shown(std::get<session::WorkerEntry::Input>(rt.block_on(entries.pop()).value).command));
    EXPECT_EQ(worker, got) << c.name;
    // The capture's queue sees the commands without their routes: two routes' scrolls meet.
    if (std::string(c.name) == "two routes stay") continue;
    std::vector<std::string> captured;
    while (inputs.size() > 0) captured.push_back(shown(rt.block_on(inputs.pop())));
    EXPECT_EQ(captured, got) << c.name;
  }
}

}  // namespace session_request_test

}  // namespace session_test
