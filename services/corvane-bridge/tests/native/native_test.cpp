#include "corvane_bridge/native.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "support/json_value.hpp"

namespace {

namespace native = corvane_bridge::native;
using base::json::Value;
using corvane_test::json_value;
using native::Kind;
using native::Native;

// Stands in for the controlled browser's web-link rule.
base::Result<> web_only(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return {};
  return base::fail("只支持 HTTP/HTTPS 网页链接。");
}

constexpr std::uint64_t kPage = 5;
constexpr std::uint64_t kPreload = 7;

Native page_state() {
  Native n = Native::create("chatgpt", "FRAME", "TARGET", web_only);
  n.page_context = kPage;
  n.preload_context = kPreload;
  n.files_hook = true;
  return n;
}

// A binding call; a payload that is not text goes as its JSON text.
Value call(std::string_view name, Value context, const Value& payload) {
  return Value::object({{"name", name},
                        {"executionContextId", std::move(context)},
                        {"payload", payload.is_string() ? payload : Value(payload.dump())}});
}

Value file_payload(const std::string& id, Value options, Value target = nullptr) {
  Value p = Value::object({{"id", id}, {"options", std::move(options)}});
  if (!target.is_null()) p.add("targetId", std::move(target));
  return p;
}
Value file_options(std::string accept = "") {
  return Value::object({{"multiple", false}, {"accept", accept}});
}
Value menu_payload(const std::string& id, int items = 1) {
  Value list = Value::array({});
  for (int i = 0; i < items; ++i)
    list.push_back(Value::object({{"id", std::to_string(i)},
                                  {"parent", ""},
                                  {"label", "x"},
                                  {"type", "normal"},
                                  {"enabled", true},
                                  {"checked", false},
                                  {"accelerator", ""}}));
  return Value::object({{"id", id}, {"items", std::move(list)}});
}
std::string uuid() { return base::Uuid::new_v4().to_string(); }

// none: ignored; "": a request; else the error text.
std::optional<std::string> outcome(Native& n, const Value& params) {
  auto r = n.binding(params);
  if (!r) return r.error().text();
  if (!*r) return std::nullopt;
  return std::string();
}

TEST(Native, WhichContextsMaySpeak) {
  const Value files = file_payload(uuid(), file_options());
  struct Case {
    const char* name;
    bool files_hook;
    Value params;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"file from the page without its hook", false, call(native::kFileBinding, kPage, files),
       false},
      {"file from the page with its hook", true,
       call(native::kFileBinding, kPage, file_payload(uuid(), file_options())), true},
      {"folder from the page", true,
       call(native::kDirectoryBinding, kPage,
            file_payload(uuid(), json_value(R"({"multiple":true})"))),
       true},
      {"menu from the page", true, call(native::kMenuBinding, kPage, menu_payload(uuid())), false},
      {"link from the page", true,
       call(native::kChatGptExternalBinding, kPage, json_value(R"({"id":1,"url":"https://a.b"})")),
       false},
      {"menu from the preload", false, call(native::kMenuBinding, kPreload, menu_payload(uuid())),
       true},
      {"link from the preload", false,
       call(native::kExternalBinding, kPreload, json_value(R"({"id":1,"url":"https://a.b"})")),
       true},
      {"another context", true, call(native::kFileBinding, 9, file_payload(uuid(), file_options())),
       false},
      {"negative context", true,
       call(native::kFileBinding, -5, file_payload(uuid(), file_options())), false},
      {"context as text", true,
       call(native::kFileBinding, "5", file_payload(uuid(), file_options())), false},
      {"unknown binding", true, call("__cvEmit", kPage, file_payload(uuid(), file_options())),
       false},
      {"payload not a text", true,
       Value::object(
           {{"name", native::kFileBinding}, {"executionContextId", kPage}, {"payload", 3}}),
       false},
  };
  for (const auto& c : cases) {
    Native n = page_state();
    n.files_hook = c.files_hook;
    auto r = outcome(n, c.params);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << ": " << r.value_or("ignored");
    if (r) {
      EXPECT_EQ(*r, "") << c.name;
    }
  }
  // A state that is not "chatgpt", and the main-process state.
  Native other = Native::create("notion", "F", "T", web_only);
  EXPECT_FALSE(other.chatgpt);
  EXPECT_FALSE(outcome(other, call(native::kFileBinding, 0, file_payload(uuid(), file_options()))));
  Native main = Native::main("T", 3, web_only);
  EXPECT_TRUE(main.frame_id.empty());
  EXPECT_EQ(outcome(main, call(native::kDirectoryBinding, 3,
                               file_payload(uuid(), json_value(R"({"multiple":false})")))),
            "");
}

TEST(Native, PickerChecks) {
  const std::string emoji = "😀";
  struct Case {
    const char* name;
    std::string_view binding;
    Value payload;
    std::string result;  // "" accepted, else the error
  };
  const std::string path_4096 = "/" + std::string(4093, 'p') + emoji;
  const std::vector<Case> cases = {
      {"accept of 2000", native::kFileBinding,
       file_payload(uuid(), file_options(std::string(1998, 'a') + emoji)), ""},
      {"accept of 2001", native::kFileBinding,
       file_payload(uuid(), file_options(std::string(1999, 'a') + emoji)),
       "invalid native file request"},
      {"defaultPath of 4096", native::kDirectoryBinding,
       file_payload(uuid(), Value::object({{"multiple", false}, {"defaultPath", path_4096}})), ""},
      {"defaultPath of 4097", native::kDirectoryBinding,
       file_payload(uuid(), Value::object({{"multiple", false}, {"defaultPath", path_4096 + "p"}})),
       "invalid native directory request"},
      {"own target", native::kFileBinding, file_payload(uuid(), file_options(), "TARGET"), ""},
      {"other target", native::kFileBinding, file_payload(uuid(), file_options(), "OTHER"),
       "invalid native file request"},
      {"other target of a folder", native::kDirectoryBinding,
       file_payload(uuid(), json_value(R"({"multiple":false})"), "OTHER"),
       "invalid native directory request"},
      {"null target", native::kDirectoryBinding,
       Value::object({{"id", uuid()},
                      {"options", json_value(R"({"multiple":true,"defaultPath":null})")},
                      {"targetId", nullptr}}),
       ""},
      {"array form", native::kFileBinding,
       Value::array({uuid(), Value::array({false, ""}), "TARGET"}), ""},
  };
  for (const auto& c : cases) {
    Native n = page_state();
    EXPECT_EQ(outcome(n, call(c.binding, kPage, c.payload)).value_or("ignored"), c.result)
        << c.name;
  }
  // Reader faults carry the reader's own text.
  Native n = page_state();
  struct Fault {
    Value payload;
    std::string text;
  };
  for (const auto& f : std::vector<Fault>{
           {Value::object({{"id", uuid()}}), "missing field `options`"},
           {Value::object({{"id", uuid()}, {"options", file_options()}, {"extra", 1}}),
            "unknown field `extra`"},
           {Value("{not json"), ""},
       }) {
    auto r = outcome(n, call(native::kFileBinding, kPage, f.payload));
    ASSERT_TRUE(r.has_value() && !r->empty()) << f.payload.dump();
    EXPECT_NE(r->find(f.text), std::string::npos) << *r;
  }
  EXPECT_TRUE(n.pending.empty()) << "nothing is recorded on an error";
}

TEST(Native, PayloadSizeLimit) {
  for (const std::size_t size : {native::kMaxPayload, native::kMaxPayload + 1}) {
    Native n = page_state();
    std::string text = file_payload(uuid(), file_options()).dump();
    text.resize(size, ' ');
    EXPECT_EQ(outcome(n, call(native::kFileBinding, kPage, text)).has_value(),
              size == native::kMaxPayload)
        << size;
  }
}

TEST(Native, RequestIdsAreTakenOnce) {
  Native n = page_state();
  const std::string id = uuid();
  const Value params = call(native::kFileBinding, kPage, file_payload(id, file_options()));
  auto first = n.binding(params);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<native::Request::File>((*first)->value).id.to_string(), id);
  EXPECT_EQ(n.pending.at(*base::Uuid::parse(id)), (std::pair{Kind::File, kPage}));
  EXPECT_FALSE(outcome(n, params)) << "the same id again is dropped";
  n.pending.clear();
  EXPECT_FALSE(outcome(n, params)) << "an answered id is not taken again";

  n.reset();
  EXPECT_FALSE(n.page_context || n.preload_context || n.files_hook);
  n.page_context = kPage;
  n.files_hook = true;
  EXPECT_EQ(outcome(n, params), "") << "a reset forgets the ids";
}

TEST(Native, PendingAndRememberedLimits) {
  Native n = page_state();
  for (std::size_t i = 0; i < native::kMaxPending; ++i)
    ASSERT_EQ(outcome(n, call(native::kMenuBinding, kPreload, menu_payload(uuid()))), "");
  EXPECT_EQ(outcome(n, call(native::kMenuBinding, kPreload, menu_payload(uuid()))),
            "too many native requests");

  Native m = page_state();
  for (std::size_t i = 0; i < native::kMaxRemembered; ++i) {
    ASSERT_TRUE(m.remember(base::Uuid::new_v4(), Kind::Directory, kPage).value_or(false));
    m.pending.clear();
  }
  auto r = m.remember(base::Uuid::new_v4(), Kind::File, kPage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "too many native requests");

  Native big = page_state();
  EXPECT_EQ(outcome(big, call(native::kMenuBinding, kPreload, menu_payload(uuid(), 201))),
            "too many menu items");
}

TEST(Native, ExternalLinks) {
  Native n = page_state();
  auto link = [&](Value id, Value url = "https://example.com/") {
    return outcome(n, call(native::kChatGptExternalBinding, kPreload,
                           Value::object({{"id", std::move(id)}, {"url", std::move(url)}})));
  };
  for (int i = 1; i <= 32; ++i) ASSERT_EQ(link(i), "") << i;
  EXPECT_EQ(link(33), "invalid external request") << "33 waiting";
  EXPECT_TRUE(n.remembered.empty()) << "link ids are kept apart";
  n.external_pending.erase(32);
  struct Case {
    Value id;
    Value url;
    std::string result;
  };
  const std::vector<Case> cases = {
      {0, "https://example.com/", "invalid external request"},
      {9007199254740992ULL, "https://example.com/", "invalid external request"},
      {5, "https://example.com/", "invalid external request"},  // already waiting
      {40, "file:///etc/passwd", "只支持 HTTP/HTTPS 网页链接。"},
      {"41", "https://example.com/", "invalid type"},
      {9007199254740991ULL, "https://example.com/", ""},
  };
  for (const auto& c : cases) {
    auto r = link(c.id, c.url);
    ASSERT_TRUE(r.has_value()) << c.id.dump();
    if (c.result.empty()) {
      EXPECT_EQ(*r, "");
    } else {
      EXPECT_NE(r->find(c.result), std::string::npos) << *r;
    }
  }
  auto extra = outcome(n, call(native::kExternalBinding, kPreload,
                               json_value(R"({"id":50,"url":"https://a.b","x":1})")));
  ASSERT_TRUE(extra.has_value());
  EXPECT_NE(extra->find("unknown field `x`"), std::string::npos) << *extra;
}

// A DevTools connection that answers from a script of replies.
class ScriptedDevTools final : public corvane_bridge::media::DevTools {
 public:
  std::deque<base::Result<Value>> replies;
  std::vector<Value> sent;  // each call's params with its method
  base::Awaitable<base::Result<Value>> evaluate(std::string) override {
    co_return base::fail("unused");
  }
  base::Awaitable<base::Result<Value>> call(std::string method, Value params) override {
    params.set("method", method);
    sent.push_back(std::move(params));
    auto next = std::move(replies.front());
    replies.pop_front();
    co_return next;
  }
};

TEST(Native, AnswerThatCouldNotBeDeliveredMayBeRetried) {
  base::Runtime rt({.io_threads = 1, .blocking_threads = 1});
  Native n = page_state();
  const std::string folder = "/tmp/\"]);x();//\u2028";
  const base::Uuid id = base::Uuid::new_v4();
  ASSERT_TRUE(n.remember(id, Kind::Directory, kPage).value_or(false));
  ScriptedDevTools cdp;
  cdp.replies.push_back(base::fail("page debug command failed or timed out"));
  cdp.replies.push_back(json_value(R"({"result":{"type":"object"},"exceptionDetails":{}})"));
  cdp.replies.push_back(json_value(R"({"result":{"type":"boolean","value":true}})"));
  for (const char* error :
       {"page debug command failed or timed out", "native preload evaluation failed"}) {
    auto r = rt.block_on(n.finish(cdp, id, Kind::Directory, Value::array({folder})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
    EXPECT_TRUE(n.pending.contains(id)) << "kept for another try";
  }
  ASSERT_TRUE(rt.block_on(n.finish(cdp, id, Kind::Directory, Value::array({folder}))));
  EXPECT_FALSE(n.pending.contains(id));
  // The answer went in as JSON text only, escaped to ASCII, in the request's own context.
  const Value& last = cdp.sent.back();
  EXPECT_EQ(last.member("contextId"), kPage);
  EXPECT_EQ(last.member("expression"), "globalThis.__cvDirectories?.finish(\"" + id.to_string() +
                                           "\",[\"/tmp/\\\"]);x();//\\u2028\"]) === true");

  // A script that no longer knows the request ends it.
  const base::Uuid gone = base::Uuid::new_v4();
  ASSERT_TRUE(n.remember(gone, Kind::Menu, kPreload).value_or(false));
  cdp.replies.push_back(json_value(R"({"result":{"type":"boolean","value":false}})"));
  auto r = rt.block_on(n.finish(cdp, gone, Kind::Menu, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "source native request expired");
  EXPECT_FALSE(n.pending.contains(gone));
}

}  // namespace
