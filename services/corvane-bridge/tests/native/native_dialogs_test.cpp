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

namespace native_dialogs_test {

namespace {

namespace dom = corvane_bridge::dom;
namespace native = corvane_bridge::native;
using dom::native_dialogs::NativeDialogs;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMainWorld = 5;
constexpr std::uint64_t kIsolated = 7;

// A page whose hook scripts all install and answer true, unless `answer` says otherwise for an
// expression. The isolated world's preload closes over one ipcRenderer.
class Page final : public corvane_bridge::media::DevTools {
 public:
  std::vector<json> evaluated;  // Runtime.evaluate params
  // Returns a reply for an expression, or none for the default (true).
  std::function<std::optional<base::Result<json>>(const std::string&)> answer;

  base::Awaitable<base::Result<base::json::Value>> evaluate(std::string) override {
    co_return base::fail("unused");
  }
  base::Awaitable<base::Result<base::json::Value>> call(std::string method,
                                                        base::json::Value params) override {
    auto r = reply(method, params.to_json());
    if (!r) co_return std::unexpected(r.error());
    co_return base::json::Value::from_json(*r);
  }
  // The expressions evaluated that contain `part`.
  std::vector<std::string> containing(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& e : evaluated) {
      const std::string text = e.value("expression", "");
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }

 private:
  base::Result<json> reply(const std::string& method, const json& params) {
    const json value_true = {{"result", {{"type", "boolean"}, {"value", true}}}};
    if (method == "Runtime.evaluate") {
      if (params.contains("objectGroup")) return json{{"result", {{"objectId", "preload"}}}};
      evaluated.push_back(params);
      if (answer)
        if (auto r = answer(params["expression"].get<std::string>())) return *r;
      return value_true;
    }
    if (method == "Runtime.getProperties") {
      const std::string id = params["objectId"];
      if (id == "preload")
        return json{{"internalProperties",
                     {{{"name", "[[Scopes]]"}, {"value", {{"objectId", "scopes"}}}}}}};
      if (id == "scopes")
        return json{{"result", {{{"value", {{"description", "Closure"}, {"objectId", "c"}}}}}}};
      return json{{"result", {{{"value", {{"type", "object"}, {"objectId", "ipc"}}}}}}};
    }
    if (method == "Runtime.callFunctionOn") {
      if (params.contains("objectGroup")) return json{{"result", {{"objectId", "ipc"}}}};
      return value_true;
    }
    return json::object();
  }
};

// A main-process session that counts renewals and records answers.
struct MainLog {
  int renewals = 0;
  std::vector<std::pair<base::Uuid, json>> answers;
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
  base::Awaitable<base::Result<>> finish(base::Uuid id, dom::NativeKind,
                                         base::json::Value answer) override {
    log_->answers.emplace_back(id, answer.to_json());
    co_return base::Result<>{};
  }

 private:
  std::shared_ptr<MainLog> log_;
};

json context(std::uint64_t id, bool main_world) {
  return {{"context",
           {{"id", id},
            {"name", main_world ? "" : "Electron Isolated Context"},
            {"auxData", {{"isDefault", main_world}, {"frameId", "FRAME"}}}}}};
}

std::string uuid() { return base::Uuid::new_v4().to_string(); }

// Messages as the viewer reads them.
std::vector<json> seen(const std::vector<dom::Message>& messages) {
  std::vector<json> out;
  for (const auto& m : messages) out.push_back(m.to_json());
  return out;
}

json binding(std::string_view name, std::uint64_t context, const json& payload) {
  return {{"name", name}, {"executionContextId", context}, {"payload", payload.dump()}};
}
json file_pick(const std::string& id) {
  return {{"id", id}, {"options", {{"multiple", true}, {"accept", ".png"}}}};
}
json folder_pick(const std::string& id) { return {{"id", id}, {"options", {{"multiple", false}}}}; }
json menu(const std::string& id) {
  return {{"id", id},
          {"items",
           {{{"id", "0"},
             {"parent", ""},
             {"label", "Open"},
             {"type", "normal"},
             {"enabled", true},
             {"checked", false},
             {"accelerator", ""}}}}};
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
      auto ok = rt.block_on(relay->observe_context(
          page,
          base::json::Value::from_json(context(main_world ? kMainWorld : kIsolated, main_world))));
      EXPECT_TRUE(ok) << ok.error().text();
    }
    EXPECT_EQ(relay->state().page_context, kMainWorld);
    EXPECT_EQ(relay->state().preload_context, kIsolated);
    page.evaluated.clear();
  }

  // A binding call raised in the page, prepared and opened as the page's processing does it.
  std::vector<json> raise(const json& params) {
    auto request = relay->binding(base::json::Value::from_json(params));
    EXPECT_TRUE(request && *request) << (request ? "ignored" : request.error().text());
    if (!request || !*request) return {};
    rt.block_on(relay->prepare_request(page, **request, false));
    auto messages = relay->request(**request, stream);
    EXPECT_TRUE(messages) << messages.error().text();
    return messages ? seen(*messages) : std::vector<json>{};
  }
  bool owns(const json& command) { return relay->owns(base::json::Value::from_json(command)); }
  base::Result<std::vector<json>> control(json command) {
    command["stream"] = stream.to_string();
    const auto value = base::json::Value::from_json(command);
    EXPECT_TRUE(relay->owns(value)) << command;
    auto messages = rt.block_on(relay->control(page, value, stream));
    if (!messages) return std::unexpected(messages.error());
    return seen(*messages);
  }
};

std::string id_of(const std::vector<json>& messages, std::string_view type) {
  for (const auto& m : messages)
    if (m["type"] == type && m.contains("id")) return m["id"];
  return "";
}

TEST(NativeDialogs, ASecondFilePickAnswersTheFirstEmptyBeforeItsUploadOpens) {
  Fixture f;
  const std::string first = uuid();
  const std::string second = uuid();
  auto opened = f.raise(binding(native::kFileBinding, kMainWorld, file_pick(first)));
  const std::string upload = id_of(opened, "file-upload");
  ASSERT_FALSE(upload.empty());
  EXPECT_TRUE(f.owns({{"type", "file-upload"}, {"id", upload}}));
  EXPECT_FALSE(f.owns({{"type", "file-upload"}, {"id", uuid()}}))
      << "another id belongs to the page's own file input";

  auto replaced = f.raise(binding(native::kFileBinding, kMainWorld, file_pick(second)));
  const auto answers = f.page.containing("__cvNativeFiles?.finish(");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "globalThis.__cvNativeFiles?.finish(\"" + first + "\",[]) === true");
  // The old upload closes, then the new one opens; only the new one is owned now.
  ASSERT_GE(replaced.size(), 2u);
  EXPECT_EQ(replaced.front()["event"], "closed");
  EXPECT_EQ(replaced.front()["id"], upload);
  const std::string next = id_of({replaced.back()}, "file-upload");
  EXPECT_EQ(replaced.back()["event"], "open");
  EXPECT_FALSE(f.owns({{"type", "file-upload"}, {"id", upload}}));
  EXPECT_TRUE(f.owns({{"type", "file-upload"}, {"id", next}}));
  EXPECT_EQ(f.relay->requests().size(), 1u);

  // The viewer cancels: the picker gets an empty list and the source is gone.
  auto cancelled = f.control(
      {{"type", "file-upload"}, {"id", next}, {"sequence", 1}, {"action", {{"kind", "cancel"}}}});
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(f.page.containing("__cvNativeFiles?.finish(\"" + second + "\",[])").size(), 1u);
  EXPECT_TRUE(f.relay->requests().empty());
  EXPECT_FALSE(f.owns({{"type", "file-upload"}, {"id", next}}));
}

TEST(NativeDialogs, AFolderTheApplicationCouldNotTakeKeepsThePickerForAnotherTry) {
  Fixture f;
  const std::string pick = uuid();
  auto opened = f.raise(binding(native::kDirectoryBinding, kMainWorld, folder_pick(pick)));
  const std::string picker = id_of(opened, "directory-picker");
  ASSERT_FALSE(picker.empty());
  const std::string folder = std::filesystem::canonical(f.dir.path()).string();
  const json select = {{"type", "directory-picker"},
                       {"id", picker},
                       {"action", {{"kind", "select"}, {"paths", {folder}}}}};

  // The answer cannot be evaluated once (the script throws): the picker stays open with the
  // session's notice, and the request stays pending.
  int failures = 1;
  f.page.answer = [&](const std::string& e) -> std::optional<base::Result<json>> {
    if (e.find("__cvDirectories?.finish(") == std::string::npos || failures-- <= 0)
      return std::nullopt;
    return json{{"result", {{"type", "object"}}}, {"exceptionDetails", json::object()}};
  };
  auto refused = f.control(select);
  ASSERT_TRUE(refused) << refused.error().text();
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ((*refused)[0]["view"]["error"], corvane_bridge::directories::kNotTaken);
  EXPECT_EQ(f.relay->requests().size(), 1u);

  auto delivered = f.control(select);
  ASSERT_TRUE(delivered) << delivered.error().text();
  ASSERT_EQ(delivered->size(), 1u);
  EXPECT_TRUE((*delivered)[0]["view"].is_null()) << "the picker closes";
  const auto answers = f.page.containing("__cvDirectories?.finish(");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], "globalThis.__cvDirectories?.finish(\"" + pick + "\"," +
                            json::array({folder}).dump() + ") === true");
  EXPECT_TRUE(f.relay->requests().empty());
}

TEST(NativeDialogs, MenuChoicesReachTheHookAndAFailedOneTellsTheViewer) {
  Fixture f;
  struct Case {
    const char* name;
    json item;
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
    EXPECT_EQ(shown[0]["menu"]["id"], id);
    f.page.answer = [&](const std::string& e) -> std::optional<base::Result<json>> {
      if (c.known || e.find("__cvMenuRequests?.finish(") == std::string::npos) return std::nullopt;
      return json{{"result", {{"type", "boolean"}, {"value", false}}}};
    };
    auto chosen = f.control({{"type", "native-menu"}, {"id", id}, {"item", c.item}});
    ASSERT_TRUE(chosen) << chosen.error().text();
    ASSERT_EQ(chosen->size(), c.error ? 2u : 1u);
    EXPECT_TRUE((*chosen)[0]["menu"].is_null());
    if (c.error) {
      EXPECT_EQ((*chosen)[1]["message"], dom::native_dialogs::kMenuFailed);
    }
    EXPECT_EQ(f.page.containing("__cvMenuRequests?.finish(").back(),
              "globalThis.__cvMenuRequests?.finish(\"" + id + "\"," + c.answer + ") === true");
    EXPECT_TRUE(f.relay->requests().empty());
  }
}

TEST(NativeDialogs, ExternalLinksAndCommandsForAnotherStream) {
  Fixture f;
  auto link = f.raise(binding(native::kChatGptExternalBinding, kIsolated,
                              json{{"id", 3}, {"url", "https://example.com/a"}}));
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(json(link[0]), (json{{"type", "bridge-open-external"},
                                 {"stream", f.stream.to_string()},
                                 {"id", 3},
                                 {"url", "https://example.com/a"}}));
  EXPECT_TRUE(f.relay->requests().empty()) << "a link is no picker";

  const json stale = {{"type", "native-menu"}, {"stream", uuid()}, {"id", uuid()}, {"item", "0"}};
  auto r = f.rt.block_on(f.relay->control(f.page, base::json::Value::from_json(stale), f.stream));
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
  const std::string picker = id_of(seen(*opened), "directory-picker");
  auto cancelled =
      f.control({{"type", "directory-picker"}, {"id", picker}, {"action", {{"kind", "cancel"}}}});
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  ASSERT_EQ(log->answers.size(), 1u);
  EXPECT_EQ(log->answers[0].first.to_string(), pick);
  EXPECT_EQ(log->answers[0].second, json::array());
  EXPECT_TRUE(f.page.containing("finish(").empty()) << "nothing went to the page";

  // Without the main session its requests can no longer be answered.
  const std::string again = uuid();
  native::Request other{native::Request::File{.id = *base::Uuid::parse(again),
                                              .options = {.multiple = false, .accept = ""}}};
  auto second = dom::native_dialogs::page_request(other);
  f.rt.block_on(f.relay->prepare_request(f.page, second, true));
  ASSERT_TRUE(f.relay->take_main());
  auto r = f.rt.block_on(f.relay->finish(f.page, *base::Uuid::parse(again), native::Kind::File,
                                         base::json::Value::array({})));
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
  f.page.answer = [](const std::string& e) -> std::optional<base::Result<json>> {
    if (e.find("__cvChatGptExternalHook.renew()") == std::string::npos) return std::nullopt;
    return json{{"result", {{"type", "boolean"}, {"value", false}}}};
  };
  auto expired = seen(f.rt.block_on(f.relay->maintain(f.page, false)));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]["type"], "native-menu");
  EXPECT_TRUE(expired[0]["menu"].is_null());
  EXPECT_EQ(log->renewals, 2);
  EXPECT_EQ(f.page.containing("__cvMenuRequests?.finish(\"" + id + "\",null)").size(), 1u);
  EXPECT_FALSE(f.relay->menus().pending());
  EXPECT_TRUE(f.relay->requests().empty());
}

}  // namespace

}  // namespace native_dialogs_test
