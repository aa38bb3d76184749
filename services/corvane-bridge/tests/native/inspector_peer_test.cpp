// The main-process inspector on the stand-in Electron application: the native relay's pickers
// and dialog hook installed in its Node main process, a page's open dialog relayed as a request,
// answers delivered back, the lease, and the refusals before anything is installed.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/dom/native_dialogs.hpp"
#include "corvane_bridge/inspector.hpp"
#include "corvane_bridge/native.hpp"
#include "corvane_test/process.hpp"
#include "support/json_value.hpp"
#include "support/standin_test.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace inspector_peer_test {

namespace {

namespace apps = corvane_bridge::applications;
namespace cdp = corvane_bridge::cdp;
namespace inspector = corvane_bridge::inspector;
namespace native = corvane_bridge::native;
namespace native_dialogs = corvane_bridge::dom::native_dialogs;
using base::json::Value;
using corvane_test::json_value;
using corvane_test::sorted_text;
using namespace std::chrono_literals;

inspector::Scripts scripts() { return native_dialogs::main_scripts(); }

class MainInspector : public corvane_test::StandinTest {
 protected:
  void SetUp() override {
    standin_.emplace(home_);
    app_.emplace(standin_->spec());
    ASSERT_NO_FATAL_FAILURE(open_standin(*app_));
    process_ = *app_->process;
    ASSERT_NO_FATAL_FAILURE(connect_first_window(process_.port));
  }
  // The page asks its main process for an open dialog, as through IPC; the answer lands in
  // window.__dialog.
  void raise_dialog(std::string_view options) {
    const Value body = Value::object({{"target", target_}, {"options", json_value(options)}});
    const std::string expression =
        "window.__dialog = undefined; fetch('/control/dialog', {method: 'POST', body: " +
        Value(body.dump()).dump() +
        "}).then(r => r.json()).then(v => { window.__dialog = v; }); true";
    auto r = run(page_->evaluate(expression));
    ASSERT_TRUE(r) << r.error().text();
  }
  Value dialog_answer() {
    Value answer;
    corvane_test::wait_until(
        [&] {
          auto v = run(page_->evaluate("window.__dialog ?? null"));
          if (v) answer = std::move(*v);
          return !answer.is_null();
        },
        60s);
    return answer;
  }
  // Whether the main process holds the dialog hook, as its own state tells.
  bool hooked() {
    auto main = run(standin_->control("main"));
    EXPECT_TRUE(main) << main.error().text();
    return main && (*main)["hooks"]["fileDialog"] != "undefined";
  }
  // Hooked, with the native relay's state of the main process's dialogs.
  base::Result<native_dialogs::MainInspector> connect(inspector::Scripts s = scripts()) {
    auto hooked =
        run(inspector::Inspector::connect(target_, standin_->spec(), process_, std::move(s)));
    if (!hooked) return std::unexpected(hooked.error());
    return native_dialogs::MainInspector(std::move(*hooked));
  }

  std::optional<apps::Application> app_;
  corvane_bridge::platform::Process process_;
};

TEST_F(MainInspector, PageDialogsBecomeRequestsAndAnswersGoBack) {
  auto attached = connect();
  ASSERT_TRUE(attached) << attached.error().text();
  native_dialogs::MainInspector& main = *attached;
  ASSERT_TRUE(main.native().preload_context);
  EXPECT_EQ(main.native().target_id, target_);
  ASSERT_TRUE(run(main.renew()));

  raise_dialog(R"({"properties":["openFile","multiSelections"],
                  "filters":[{"name":"Images","extensions":["png",".txt"]}]})");
  auto request = run(main.next_request());
  ASSERT_TRUE(request) << request.error().text();
  ASSERT_TRUE(std::holds_alternative<native::Request::File>(request->value));
  const auto& file = std::get<native::Request::File>(request->value);
  EXPECT_EQ(file.targetId, target_);
  EXPECT_EQ(file.options,
            (corvane_bridge::files::Options{.multiple = true, .accept = ".png,.txt"}));
  // The kind must match; the answer reaches the page's dialog call once.
  auto mismatch = run(main.finish(file.id, native::Kind::Directory, Value::array({})));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "native request kind mismatch");
  const Value paths = Value::array({"/work/a \"quoted\".png", "/work/\u2028b.txt"});
  ASSERT_TRUE(run(main.finish(file.id, native::Kind::File, paths)));
  EXPECT_EQ(sorted_text(dialog_answer()),
            sorted_text(Value::object({{"canceled", false}, {"filePaths", paths}})));
  auto again = run(main.finish(file.id, native::Kind::File, paths));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "native request expired");

  // A folder dialog, cancelled.
  raise_dialog(R"({"properties":["openDirectory"],"defaultPath":"/work"})");
  auto folder = run(main.next_request());
  ASSERT_TRUE(folder) << folder.error().text();
  ASSERT_TRUE(std::holds_alternative<native::Request::Directory>(folder->value));
  const auto& directory = std::get<native::Request::Directory>(folder->value);
  EXPECT_EQ(directory.options,
            (corvane_bridge::directories::Options{.multiple = false, .defaultPath = "/work"}));
  EXPECT_EQ(directory.targetId, target_);
  ASSERT_TRUE(run(main.finish(directory.id, native::Kind::Directory, Value::array({}))));
  EXPECT_EQ(sorted_text(dialog_answer()), R"({"canceled":true,"filePaths":[]})");

  // Closing puts the application's own dialog back.
  run(main.close());
  run(main.close());
  EXPECT_EQ(run(main.renew()).error().text(), "main inspector closed");
  EXPECT_EQ(run(main.next_request()).error().text(), "main inspector closed");
  EXPECT_TRUE(main.native().pending.empty());
  raise_dialog(R"({"properties":["openFile"]})");
  EXPECT_EQ(dialog_answer().member("system"), true);
}

TEST_F(MainInspector, RenewedThroughAnAlertLapsedWithoutRenewal) {
  // The hook's lease, shortened from 15 s for the test; still checked every second.
  inspector::Scripts s = scripts();
  std::size_t leases = 0;
  for (auto at = s.dialog_hook.find("15000"); at != std::string::npos;
       at = s.dialog_hook.find("15000", at)) {
    s.dialog_hook.replace(at, 5, "2000");
    ++leases;
  }
  ASSERT_EQ(leases, 2u) << "installation and renewal";
  auto attached = connect(std::move(s));
  ASSERT_TRUE(attached) << attached.error().text();

  // An alert held open in the page, longer than the lease, costs the hook nothing while it is
  // renewed: renewing needs only the main process.
  ASSERT_TRUE(run(page_->call("Page.enable", Value::object({}))));
  ASSERT_TRUE(run(page_->evaluate("setTimeout(() => alert('held'), 0); true")));
  bool opened = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !opened && std::chrono::steady_clock::now() < until;) {
    auto e = run(base::timeout(1s, page_->next_event()));
    opened = e && *e && (*e)->method == "Page.javascriptDialogOpening";
  }
  ASSERT_TRUE(opened);
  // Renewed as the capture's maintenance does, for more than two leases of the held alert.
  for (const auto held = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - held < 5s;) {
    std::this_thread::sleep_for(250ms);
    auto renewed = run(attached->renew());
    ASSERT_TRUE(renewed) << renewed.error().text();
  }
  ASSERT_TRUE(run(page_->call("Page.handleJavaScriptDialog", Value::object({{"accept", true}}))));
  // The page's dialog must come within a lease of the last renewal; a loaded machine may take
  // longer than the short one here to hand the alert's answer back.
  ASSERT_TRUE(run(attached->renew()));
  raise_dialog(R"({"properties":["openFile"]})");
  auto request = run(attached->next_request());
  ASSERT_TRUE(request) << request.error().text();
  ASSERT_TRUE(std::holds_alternative<native::Request::File>(request->value));
  const auto& file = std::get<native::Request::File>(request->value);
  EXPECT_EQ(file.targetId, target_);
  ASSERT_TRUE(run(attached->finish(file.id, native::Kind::File, Value::array({}))));
  EXPECT_EQ(sorted_text(dialog_answer()), R"({"canceled":true,"filePaths":[]})");

  // Without renewal the lease lapses at one of its checks: the hook takes itself out.
  EXPECT_TRUE(corvane_test::wait_until([&] { return !hooked(); }, 60s));
  auto renewed = run(attached->renew());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "native dialog hook expired");
  raise_dialog(R"({"properties":["openFile"]})");
  EXPECT_EQ(dialog_answer().member("system"), true);
  run(attached->close());
}

TEST_F(MainInspector, RefusalsLeaveNothingInstalled) {
  corvane_bridge::platform::Process no_inspector = process_;
  no_inspector.inspector.reset();
  corvane_bridge::platform::Process other_run = process_;
  other_run.started = "Thu Jan  1 00:00:00 1970";
  struct Case {
    std::string what;
    std::string target;
    corvane_bridge::platform::Process process;
    std::string error;
  };
  const Case cases[] = {
      {"bad target id", "a/b", process_, "invalid target id"},
      {"no inspector port", target_, no_inspector,
       "原生目录与文件入口需要主进程调试，请正常退出应用后从 CV 打开。"},
      {"another process run", target_, other_run, "main process ownership changed"},
      // The hook finds no web contents of that target: the pickers are disposed again.
      {"no such page", "0123ABCD", process_, std::string(cdp::kScriptFailed)},
  };
  for (const Case& c : cases) {
    auto r = run(inspector::Inspector::connect(c.target, standin_->spec(), c.process, scripts()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  // Prepared up to the hook, then abandoned (its page got no relay): no hook is left either.
  auto prepared =
      run(inspector::Inspector::prepare(target_, standin_->spec(), process_, scripts()));
  ASSERT_TRUE(prepared) << prepared.error().text();
  run(inspector::Inspector::abandon(std::move(*prepared)));
  raise_dialog(R"({"properties":["openFile"]})");
  EXPECT_EQ(dialog_answer().member("system"), true);
  // A later attachment still works (the failed ones closed their connections).
  auto attached = connect();
  ASSERT_TRUE(attached) << attached.error().text();
  run(attached->close());
}

}  // namespace

}  // namespace inspector_peer_test
