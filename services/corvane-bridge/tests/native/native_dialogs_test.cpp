// The native request switchboard of one page against a page that answers from a small table:
// requests routed to their sessions, answers delivered to the hook that asked, replaced and
// expired requests answered empty, and the maintenance round.
#include "corvane_bridge/dom/native_dialogs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_test/files.hpp"
#include "support/json_value.hpp"

namespace native_dialogs_test {

namespace {

namespace dom = corvane_bridge::dom;
namespace native = corvane_bridge::native;
using base::json::Value;
using corvane_test::json_value;
using dom::native_dialogs::NativeDialogs;
using namespace std::chrono_literals;

constexpr std::uint64_t kMainWorld = 5;
constexpr std::uint64_t kIsolated = 7;

// A page whose hook scripts all install and answer true, unless `answer` says otherwise for an
// expression. The isolated world's preload closes over one ipcRenderer.
class Page final : public corvane_bridge::media::DevTools {
 public:
  std::vector<Value> evaluated;  // Runtime.evaluate params
  // Returns a reply for an expression, or none for the default (true).
  std::function<std::optional<base::Result<Value>>(const std::string&)> answer;

  base::Awaitable<base::Result<Value>> evaluate(std::string) override {
    co_return base::fail("unused");
  }
  base::Awaitable<base::Result<Value>> call(std::string method, Value params) override {
    co_return reply(method, std::move(params));
  }
  // The expressions evaluated that contain `part`.
  std::vector<std::string> containing(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& e : evaluated) {
      const Value& expression = e.member("expression");
      const std::string text = expression.is_string() ? expression.as_string() : "";
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }

 private:
  base::Result<Value> reply(const std::string& method, Value params) {
    const Value value_true = json_value(R"({"result":{"type":"boolean","value":true}})");
    if (method == "Runtime.evaluate") {
      if (params.find("objectGroup")) return json_value(R"({"result":{"objectId":"preload"}})");
      const std::string expression = params.member("expression").as_string();
      evaluated.push_back(std::move(params));
      if (answer)
        if (auto r = answer(expression)) return *r;
      return value_true;
    }
    if (method == "Runtime.getProperties") {
      const Value& id = params.member("objectId");
      if (id.is_text("preload"))
        return json_value(
            R"({"internalProperties":[{"name":"[[Scopes]]","value":{"objectId":"scopes"}}]})");
      if (id.is_text("scopes"))
        return json_value(R"({"result":[{"value":{"description":"Closure","objectId":"c"}}]})");
      return json_value(R"({"result":[{"value":{"type":"object","objectId":"ipc"}}]})");
    }
    if (method == "Runtime.callFunctionOn") {
      if (params.find("objectGroup")) return json_value(R"({"result":{"objectId":"ipc"}})");
      return value_true;
    }
    return Value::object({});
  }
};

// A main-process session that counts renewals and records answers.
struct MainLog {
  int renewals = 0;
  std::vector<std::pair<base::Uuid, Value>> answers;
};
class Main final : public dom::MainSession {
 public:
  explicit Main(std::shared_ptr<MainLog> log) : log_(std::move(log)) {}
  base::Awaitable<base::Result<dom::NativeRequest>> next() override {
    co_await base::sleep(std::chrono::hours(1));
    co_return base::fail("main inspector closed");
  }
  base::Awaitable<void> dispose() override { co_return; }
  base::Awaitable<base::Result<>> renew() override {
    ++log_->renewals;
    co_return base::Result<>{};
  }
  base::Awaitable<base::Result<>> finish(base::Uuid id, dom::NativeKind, Value answer) override {
    log_->answers.emplace_back(id, std::move(answer));
    co_return base::Result<>{};
  }

 private:
  std::shared_ptr<MainLog> log_;
};

Value context(std::uint64_t id, bool main_world) {
  return Value::object(
      {{"context", Value::object({{"id", id},
                                  {"name", main_world ? "" : "Electron Isolated Context"},
                                  {"auxData", Value::object({{"isDefault", main_world},
                                                             {"frameId", "FRAME"}})}})}});
}

std::string uuid() { return base::Uuid::new_v4().to_string(); }

Value binding(std::string_view name, std::uint64_t context, const Value& payload) {
  return Value::object(
      {{"name", name}, {"executionContextId", context}, {"payload", payload.dump()}});
}
Value file_pick(const std::string& id) {
  return Value::object(
      {{"id", id}, {"options", json_value(R"({"multiple":true,"accept":".png"})")}});
}
Value folder_pick(const std::string& id) {
  return Value::object({{"id", id}, {"options", json_value(R"({"multiple":false})")}});
}
Value menu(const std::string& id) {
  return Value::object(
      {{"id", id}, {"items", json_value(R"([{"id":"0","parent":"","label":"Open","type":"normal",
                                                  "enabled":true,"checked":false,"accelerator":""}])")}});
}

struct Fixture {
  base::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
  corvane_test::TempDir dir;
  Page page;
  base::Uuid stream = base::Uuid::new_v4();
  std::unique_ptr<NativeDialogs> relay;

  explicit Fixture(dom::native_dialogs::Defaults defaults = {}) {
    relay = std::make_unique<NativeDialogs>("chatgpt", "FRAME", "TARGET", dir.path() / "uploads",
                                            defaults);
    for (bool main_world : {true, false}) {
      auto ok = rt.block_on(
          relay->observe_context(page, context(main_world ? kMainWorld : kIsolated, main_world)));
      EXPECT_TRUE(ok) << ok.error().text();
    }
    EXPECT_EQ(relay->state().page_context, kMainWorld);
    EXPECT_EQ(relay->state().preload_context, kIsolated);
    page.evaluated.clear();
  }

  // A binding call raised in the page, prepared and opened as the page's processing does it.
  std::vector<Value> raise(const Value& params) {
    auto request = relay->binding(params);
    EXPECT_TRUE(request && *request) << (request ? "ignored" : request.error().text());
    if (!request || !*request) return {};
    rt.block_on(relay->prepare_request(page, **request, false));
    auto messages = relay->request(**request, stream);
    EXPECT_TRUE(messages) << messages.error().text();
    return messages ? std::move(*messages) : std::vector<Value>{};
  }
  // A command of the viewer (without its stream).
  bool owns(const std::string& type, const std::string& id) {
    return relay->owns(Value::object({{"type", type}, {"id", id}}));
  }
  base::Result<std::vector<Value>> control(Value command) {
    command.set("stream", stream.to_string());
    EXPECT_TRUE(relay->owns(command)) << command.dump();
    return rt.block_on(relay->control(page, command, stream));
  }
};

std::string id_of(const std::vector<Value>& messages, std::string_view type) {
  for (const auto& m : messages)
    if (m.member("type").is_text(type) && m.member("id").is_string())
      return m.member("id").as_string();
  return "";
}

TEST(NativeDialogs, ASecondFilePickAnswersTheFirstEmptyBeforeItsUploadOpens) {
  Fixture f;
  const std::string first = uuid();
  const std::string second = uuid();
  auto opened = f.raise(binding(native::kFileBinding, kMainWorld, file_pick(first)));
  const std::string upload = id_of(opened, "file-upload");
  ASSERT_FALSE(upload.empty());
  EXPECT_TRUE(f.owns("file-upload", upload));
  EXPECT_FALSE(f.owns("file-upload", uuid())) << "another id belongs to the page's own file input";

  auto replaced = f.raise(binding(native::kFileBinding, kMainWorld, file_pick(second)));
  const auto answers = f.page.containing("__cvNativeFiles?.finish(");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "globalThis.__cvNativeFiles?.finish(\"" + first + "\",[]) === true");
  // The old upload closes, then the new one opens; only the new one is owned now.
  ASSERT_GE(replaced.size(), 2u);
  EXPECT_EQ(replaced.front().member("event"), "closed");
  EXPECT_EQ(replaced.front().member("id"), upload);
  const std::string next = id_of({replaced.back()}, "file-upload");
  EXPECT_EQ(replaced.back().member("event"), "open");
  EXPECT_FALSE(f.owns("file-upload", upload));
  EXPECT_TRUE(f.owns("file-upload", next));
  EXPECT_EQ(f.relay->requests().size(), 1u);

  // The viewer cancels: the picker gets an empty list and the source is gone.
  auto cancelled = f.control(Value::object({{"type", "file-upload"},
                                            {"id", next},
                                            {"sequence", 1},
                                            {"action", Value::object({{"kind", "cancel"}})}}));
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(f.page.containing("__cvNativeFiles?.finish(\"" + second + "\",[])").size(), 1u);
  EXPECT_TRUE(f.relay->requests().empty());
  EXPECT_FALSE(f.owns("file-upload", next));
}

TEST(NativeDialogs, AFolderTheApplicationCouldNotTakeKeepsThePickerForAnotherTry) {
  Fixture f;
  const std::string pick = uuid();
  auto opened = f.raise(binding(native::kDirectoryBinding, kMainWorld, folder_pick(pick)));
  const std::string picker = id_of(opened, "directory-picker");
  ASSERT_FALSE(picker.empty());
  const std::string folder = std::filesystem::canonical(f.dir.path()).string();
  const Value select = Value::object(
      {{"type", "directory-picker"},
       {"id", picker},
       {"action", Value::object({{"kind", "select"}, {"paths", Value::array({folder})}})}});

  // The answer cannot be evaluated once (the script throws): the picker stays open with the
  // session's notice, and the request stays pending.
  int failures = 1;
  f.page.answer = [&](const std::string& e) -> std::optional<base::Result<Value>> {
    if (e.find("__cvDirectories?.finish(") == std::string::npos || failures-- <= 0)
      return std::nullopt;
    return json_value(R"({"result":{"type":"object"},"exceptionDetails":{}})");
  };
  auto refused = f.control(select);
  ASSERT_TRUE(refused) << refused.error().text();
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ((*refused)[0].member("view").member("error"), corvane_bridge::directories::kNotTaken);
  EXPECT_EQ(f.relay->requests().size(), 1u);

  auto delivered = f.control(select);
  ASSERT_TRUE(delivered) << delivered.error().text();
  ASSERT_EQ(delivered->size(), 1u);
  EXPECT_TRUE((*delivered)[0].member("view").is_null()) << "the picker closes";
  const auto answers = f.page.containing("__cvDirectories?.finish(");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], "globalThis.__cvDirectories?.finish(\"" + pick + "\"," +
                            Value::array({folder}).dump() + ") === true");
  EXPECT_TRUE(f.relay->requests().empty());
}

TEST(NativeDialogs, MenuChoicesReachTheHookAndAFailedOneTellsTheViewer) {
  Fixture f;
  struct Case {
    const char* name;
    Value item;
    bool known;  // the application still knows the menu
    std::string answer;
    bool error;
  };
  const std::vector<Case> cases = {
      {"chosen", "0", true, "\"0\"", false},
      {"dismissed", nullptr, true, "null", false},
      {"forgotten", "0", false, "\"0\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = uuid();
    auto shown = f.raise(binding(native::kMenuBinding, kIsolated, menu(id)));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].member("menu").member("id"), id);
    f.page.answer = [&](const std::string& e) -> std::optional<base::Result<Value>> {
      if (c.known || e.find("__cvMenuRequests?.finish(") == std::string::npos) return std::nullopt;
      return json_value(R"({"result":{"type":"boolean","value":false}})");
    };
    auto chosen = f.control(Value::object({{"type", "native-menu"}, {"id", id}, {"item", c.item}}));
    ASSERT_TRUE(chosen) << chosen.error().text();
    ASSERT_EQ(chosen->size(), c.error ? 2u : 1u);
    EXPECT_TRUE((*chosen)[0].member("menu").is_null());
    if (c.error) {
      EXPECT_EQ((*chosen)[1].member("message"), dom::native_dialogs::kMenuFailed);
    }
    EXPECT_EQ(f.page.containing("__cvMenuRequests?.finish(").back(),
              "globalThis.__cvMenuRequests?.finish(\"" + id + "\"," + c.answer + ") === true");
    EXPECT_TRUE(f.relay->requests().empty());
  }
}

TEST(NativeDialogs, ExternalLinksAndCommandsForAnotherStream) {
  Fixture f;
  auto link = f.raise(binding(native::kChatGptExternalBinding, kIsolated,
                              Value::object({{"id", 3}, {"url", "https://example.com/a"}})));
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0], Value::object({{"id", 3},
                                    {"stream", f.stream.to_string()},
                                    {"type", "bridge-open-external"},
                                    {"url", "https://example.com/a"}}));
  EXPECT_TRUE(f.relay->requests().empty()) << "a link is no picker";

  const Value stale =
      Value::object({{"type", "native-menu"}, {"stream", uuid()}, {"id", uuid()}, {"item", "0"}});
  auto r = f.rt.block_on(f.relay->control(f.page, stale, f.stream));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), dom::native_dialogs::kStaleStream);
}

TEST(NativeDialogs, MainProcessRequestsAreAnsweredThroughTheMainSession) {
  Fixture f;
  auto log = std::make_shared<MainLog>();
  f.relay->set_main(std::make_unique<Main>(log));
  const std::string pick = uuid();
  native::Request folder{native::Request::Directory{
      .id = *base::Uuid::parse(pick), .options = {.multiple = false}, .targetId = "TARGET"}};
  auto request = dom::native_dialogs::page_request(folder);
  f.rt.block_on(f.relay->prepare_request(f.page, request, true));
  auto opened = f.relay->request(request, f.stream);
  ASSERT_TRUE(opened);
  const std::string picker = id_of(*opened, "directory-picker");
  auto cancelled = f.control(Value::object({{"type", "directory-picker"},
                                            {"id", picker},
                                            {"action", Value::object({{"kind", "cancel"}})}}));
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  ASSERT_EQ(log->answers.size(), 1u);
  EXPECT_EQ(log->answers[0].first.to_string(), pick);
  EXPECT_EQ(log->answers[0].second, Value::array({}));
  EXPECT_TRUE(f.page.containing("finish(").empty()) << "nothing went to the page";

  // Without the main session its requests can no longer be answered.
  const std::string again = uuid();
  native::Request other{native::Request::File{.id = *base::Uuid::parse(again),
                                              .options = {.multiple = false, .accept = ""}}};
  auto second = dom::native_dialogs::page_request(other);
  f.rt.block_on(f.relay->prepare_request(f.page, second, true));
  ASSERT_TRUE(f.relay->take_main());
  auto r = f.rt.block_on(
      f.relay->finish(f.page, *base::Uuid::parse(again), native::Kind::File, Value::array({})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), dom::native_dialogs::kMainExpired);
}

TEST(NativeDialogs, MaintenanceExpiresRequestsEvenAfterARenewalFailed) {
  dom::native_dialogs::Defaults defaults;
  defaults.menus.menu_lifetime = 100ms;
  Fixture f(defaults);
  auto log = std::make_shared<MainLog>();
  f.relay->set_main(std::make_unique<Main>(log));
  const std::string id = uuid();
  ASSERT_EQ(f.raise(binding(native::kMenuBinding, kIsolated, menu(id))).size(), 1u);
  std::this_thread::sleep_for(150ms);

  // A JavaScript dialog blocks the page: only the main process's hook is renewed.
  auto blocked = f.rt.block_on(f.relay->maintain(f.page, true));
  EXPECT_TRUE(blocked.empty());
  EXPECT_TRUE(f.page.evaluated.empty());
  EXPECT_EQ(log->renewals, 1);
  EXPECT_TRUE(f.relay->menus().pending());

  // After the dialog the link hook's lease has lapsed: its renewal fails, and the menu still
  // closes and its hook is answered.
  f.page.answer = [](const std::string& e) -> std::optional<base::Result<Value>> {
    if (e.find("__cvChatGptExternalHook.renew()") == std::string::npos) return std::nullopt;
    return json_value(R"({"result":{"type":"boolean","value":false}})");
  };
  auto expired = f.rt.block_on(f.relay->maintain(f.page, false));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].member("type"), "native-menu");
  EXPECT_TRUE(expired[0].member("menu").is_null());
  EXPECT_EQ(log->renewals, 2);
  EXPECT_EQ(f.page.containing("__cvMenuRequests?.finish(\"" + id + "\",null)").size(), 1u);
  EXPECT_FALSE(f.relay->menus().pending());
  EXPECT_TRUE(f.relay->requests().empty());
}

}  // namespace

}  // namespace native_dialogs_test
