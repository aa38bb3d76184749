// The main-process inspector on the stand-in Electron application: the native relay's pickers
// and dialog hook installed in its Node main process, a page's open dialog relayed as a request,
// answers delivered back, the lease, and the refusals before anything is installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>

#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/dom/native_dialogs.hpp"
#include "corvane_bridge/inspector.hpp"
#include "corvane_bridge/native.hpp"
#include "corvane_test/files.hpp"
#include "support/electron_standin.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace inspector_peer_test {

namespace {

namespace fs = std::filesystem;
namespace apps = corvane_bridge::applications;
namespace cdp = corvane_bridge::cdp;
namespace inspector = corvane_bridge::inspector;
namespace native = corvane_bridge::native;
namespace native_dialogs = corvane_bridge::dom::native_dialogs;
using nlohmann::json;
using namespace std::chrono_literals;

inspector::Scripts scripts() { return native_dialogs::main_scripts(); }

class MainInspector : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_ / "Applications");
    ::setenv("HOME", home_.c_str(), 1);
    standin_.emplace(home_);
    app_.emplace(standin_->spec());
    app_->limits = corvane_test::launch_room();
    auto opened = run(app_->ensure_open());
    ASSERT_TRUE(opened) << opened.error().text() << " / " << app_->message;
    ASSERT_TRUE(standin_->wait_ready(60s));
    process_ = *app_->process;
    auto windows = run(standin_->control("windows"));
    ASSERT_TRUE(windows && windows->size() == 1) << (windows ? windows->dump() : "");
    page_id_ = (*windows)[0]["id"];
    auto page = run(cdp::Cdp::connect("ws://127.0.0.1:" + std::to_string(process_.port) +
                                      "/devtools/page/" + page_id_));
    ASSERT_TRUE(page) << page.error().text();
    page_.emplace(std::move(*page));
  }
  void TearDown() override {
    if (page_) run(cdp::Cdp::close(std::move(*page_)));
  }
  template <typename T>
  T run(base::Awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }
  // The page asks its main process for an open dialog, as through IPC; the answer lands in
  // window.__dialog.
  void raise_dialog(const json& options) {
    const json body{{"target", page_id_}, {"options", options}};
    const std::string expression =
        "window.__dialog = undefined; fetch('/control/dialog', {method: 'POST', body: " +
        json(body.dump()).dump() +
        "}).then(r => r.json()).then(v => { window.__dialog = v; }); true";
    auto r = run(page_->evaluate(expression));
    ASSERT_TRUE(r) << r.error().text();
  }
  json dialog_answer() {
    for (int i = 0; i < 100; ++i) {
      auto v = run(page_->evaluate("window.__dialog ?? null"));
      if (v && !v->is_null()) return *v;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  // Hooked, with the native relay's state of the main process's dialogs.
  base::Result<native_dialogs::MainInspector> connect(inspector::Scripts s = scripts()) {
    auto hooked =
        run(inspector::Inspector::connect(page_id_, standin_->spec(), process_, std::move(s)));
    if (!hooked) return std::unexpected(hooked.error());
    return native_dialogs::MainInspector(std::move(*hooked));
  }

  corvane_test::TempDir tmp_;
  fs::path home_;
  base::Runtime rt_;
  std::optional<corvane_test::ElectronStandin> standin_;
  std::optional<apps::Application> app_;
  corvane_bridge::platform::Process process_;
  std::string page_id_;
  std::optional<cdp::Cdp> page_;
};

TEST_F(MainInspector, PageDialogsBecomeRequestsAndAnswersGoBack) {
  auto attached = connect();
  ASSERT_TRUE(attached) << attached.error().text();
  native_dialogs::MainInspector& main = *attached;
  ASSERT_TRUE(main.native().preload_context);
  EXPECT_EQ(main.native().target_id, page_id_);
  ASSERT_TRUE(run(main.renew()));

  raise_dialog({{"properties", {"openFile", "multiSelections"}},
                {"filters", {{{"name", "Images"}, {"extensions", {"png", ".txt"}}}}}});
  auto request = run(main.next_request());
  ASSERT_TRUE(request) << request.error().text();
  ASSERT_TRUE(std::holds_alternative<native::Request::File>(request->value));
  const auto& file = std::get<native::Request::File>(request->value);
  EXPECT_EQ(file.targetId, page_id_);
  EXPECT_EQ(file.options,
            (corvane_bridge::files::Options{.multiple = true, .accept = ".png,.txt"}));
  // The kind must match; the answer reaches the page's dialog call once.
  auto mismatch = run(main.finish(file.id, native::Kind::Directory, json::array()));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "native request kind mismatch");
  const json paths = {"/work/a \"quoted\".png", "/work/\u2028b.txt"};
  ASSERT_TRUE(run(main.finish(file.id, native::Kind::File, paths)));
  EXPECT_EQ(dialog_answer(), (json{{"canceled", false}, {"filePaths", paths}}));
  auto again = run(main.finish(file.id, native::Kind::File, paths));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "native request expired");

  // A folder dialog, cancelled.
  raise_dialog({{"properties", {"openDirectory"}}, {"defaultPath", "/work"}});
  auto folder = run(main.next_request());
  ASSERT_TRUE(folder) << folder.error().text();
  ASSERT_TRUE(std::holds_alternative<native::Request::Directory>(folder->value));
  const auto& directory = std::get<native::Request::Directory>(folder->value);
  EXPECT_EQ(directory.options,
            (corvane_bridge::directories::Options{.multiple = false, .defaultPath = "/work"}));
  EXPECT_EQ(directory.targetId, page_id_);
  ASSERT_TRUE(run(main.finish(directory.id, native::Kind::Directory, json::array())));
  EXPECT_EQ(dialog_answer(), (json{{"canceled", true}, {"filePaths", json::array()}}));

  // Closing puts the application's own dialog back.
  run(main.close());
  run(main.close());
  EXPECT_EQ(run(main.renew()).error().text(), "main inspector closed");
  EXPECT_EQ(run(main.next_request()).error().text(), "main inspector closed");
  EXPECT_TRUE(main.native().pending.empty());
  raise_dialog({{"properties", {"openFile"}}});
  EXPECT_EQ(dialog_answer()["system"], true);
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
  ASSERT_TRUE(run(page_->call("Page.enable", json::object())));
  ASSERT_TRUE(run(page_->evaluate("setTimeout(() => alert('held'), 0); true")));
  bool opened = false;
  for (int i = 0; i < 50 && !opened; ++i) {
    auto e = run(base::timeout(200ms, page_->next_event()));
    opened = e && *e && (*e)->method == "Page.javascriptDialogOpening";
  }
  ASSERT_TRUE(opened);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    auto renewed = run(attached->renew());
    ASSERT_TRUE(renewed) << i << ": " << renewed.error().text();
  }
  ASSERT_TRUE(run(page_->call("Page.handleJavaScriptDialog", json{{"accept", true}})));
  raise_dialog({{"properties", {"openFile"}}});
  auto request = run(attached->next_request());
  ASSERT_TRUE(request) << request.error().text();
  ASSERT_TRUE(std::holds_alternative<native::Request::File>(request->value));
  const auto& file = std::get<native::Request::File>(request->value);
  EXPECT_EQ(file.targetId, page_id_);
  ASSERT_TRUE(run(attached->finish(file.id, native::Kind::File, json::array())));
  EXPECT_EQ(dialog_answer(), (json{{"canceled", true}, {"filePaths", json::array()}}));

  // Without renewal the lease lapses within its one-second check.
  std::this_thread::sleep_for(3500ms);
  auto renewed = run(attached->renew());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "native dialog hook expired");
  raise_dialog({{"properties", {"openFile"}}});
  EXPECT_EQ(dialog_answer()["system"], true);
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
      {"no inspector port", page_id_, no_inspector,
       "原生目录与文件入口需要主进程调试，请正常退出应用后从 CV 打开。"},
      {"another process run", page_id_, other_run, "main process ownership changed"},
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
      run(inspector::Inspector::prepare(page_id_, standin_->spec(), process_, scripts()));
  ASSERT_TRUE(prepared) << prepared.error().text();
  run(inspector::Inspector::abandon(std::move(*prepared)));
  raise_dialog({{"properties", {"openFile"}}});
  EXPECT_EQ(dialog_answer()["system"], true);
  // A later attachment still works (the failed ones closed their connections).
  auto attached = connect();
  ASSERT_TRUE(attached) << attached.error().text();
  run(attached->close());
}

}  // namespace

}  // namespace inspector_peer_test
