// The capture of the stand-in Electron application with its real neighbours: the native relay in
// the page (the preload's isolated world, as the desktop application has it), the main-process
// inspector on its Node main process, and the page's own file inputs. The test plays the
// session's worker and the viewer: Capture::start with the stand-in's catalogue row, the "open"
// operation pushed, the viewer's commands pushed into the same queue, both channels read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/dom/native_dialogs.hpp"
#include "corvane_bridge/files_page.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "support/capture_reader.hpp"
#include "support/standin_test.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace application_capture_native_peer_test {

namespace {

namespace fs = std::filesystem;
namespace apps = corvane_bridge::applications;
namespace capture = corvane_bridge::application_capture;
namespace cdp = corvane_bridge::cdp;
namespace dialogs = corvane_bridge::dom::native_dialogs;
using corvane_test::of_type;
using corvane_test::push_open;
using nlohmann::json;
using namespace std::chrono_literals;

class NativeCapture : public corvane_test::StandinTest {
 protected:
  void SetUp() override {
    auto& l = limits_;
    l.applications = corvane_test::launch_room();
    l.observer_period = 1s;
    l.maintenance = 1s;
    l.window_wait = 60s;
    l.window_retry = 200ms;
    l.event = 5s;
    // The opening as a whole: the launch, the window wait and the recorder's injection above,
    // each with its room for a loaded machine (the default 100 s fits only the defaults).
    l.command = 200s;
  }
  // The stand-in, its catalogue row answering to the id whose pages get hooks.
  void make_standin(std::string start = "/pickers.html") {
    standin_.emplace(home_,
                     corvane_test::ElectronStandin::Options{.start = start, .preload = true});
    spec_ = standin_->spec();
    spec_.id = "chatgpt";
  }

  // A worker that takes every message at once, as a session does; the test reads at its pace.
  capture::Capture start(dialogs::Defaults defaults = {},
                         std::shared_ptr<corvane_bridge::browser::Browser> browser = nullptr) {
    const fs::path profile = tmp_.path() / "data";
    capture::Seams seams = capture::Seams::standard(profile.string());
    if (browser) seams.browser = std::move(browser);
    // The recorder's injection on a loaded machine, into a page that may hold it 16 s.
    seams.page.times.cdp.request = 45s;
    seams.native = [uploads = profile / "uploads", defaults](std::string owner, std::string frame,
                                                             std::string target)
        -> base::Result<std::unique_ptr<corvane_bridge::dom::NativeDialogs>> {
      return std::make_unique<dialogs::NativeDialogs>(owner, std::move(frame), std::move(target),
                                                      uploads, defaults);
    };
    auto c = capture::Capture::start(rt_.executor(), spec_, profile.string(), "", std::move(seams),
                                     limits_);
    corvane_test::read_through(rt_, c);
    return c;
  }
  // Messages until one matches (the full snapshot is remembered on the way).
  json until(capture::Capture& c, const std::function<bool(const json&)>& match,
             std::chrono::milliseconds limit = 30s) {
    return corvane_test::read_until(
        rt_, c,
        [&](const json& m) {
          remember_snapshot(m);
          return match(m);
        },
        limit);
  }
  // Opens and waits for the operation's result; returns the stream of the attached page.
  std::string open(capture::Capture& c) {
    const std::string op = push_open(c);
    stream_.clear();
    json result = until(
        c,
        [&](const json& m) {
          if (m.value("type", "") == "reset") stream_ = m.value("stream", "");
          return m.value("type", "") == "operation-result";
        },
        150s);
    EXPECT_TRUE(result.is_object() && result.value("ok", false)) << result;
    return stream_;
  }

  // The recorder node id of each element with an id attribute, from the full snapshot.
  void remember_snapshot(const json& m) {
    if (m.value("type", "") != "event" || !m["event"].is_string()) return;
    json event = json::parse(m["event"].get<std::string>(), nullptr, false);
    if (event.is_discarded() || event.value("type", -1) != 2) return;
    nodes_.clear();
    std::function<void(const json&)> walk = [&](const json& node) {
      if (node.contains("attributes") && node["attributes"].contains("id") &&
          node["attributes"]["id"].is_string())
        nodes_[node["attributes"]["id"]] = node["id"];
      if (node.contains("childNodes"))
        for (const auto& child : node["childNodes"]) walk(child);
    };
    walk(event["data"]["node"]);
  }

  // A DevTools connection of the test's own to the first window, and its target id.
  void connect_page() {
    apps::Application app(spec_);
    run(app.refresh());
    ASSERT_TRUE(app.process) << app.message;
    connect_first_window(app.process->port);
  }
  json evaluate(const std::string& expression) {
    auto v = run(page_->evaluate(expression));
    EXPECT_TRUE(v) << expression << ": " << v.error().text();
    return v ? v->to_json() : json();
  }
  // Polls an expression in the page until it is not null.
  json wait_value(const std::string& expression, std::chrono::milliseconds limit = 60s) {
    json value;
    corvane_test::wait_until(
        [&] {
          auto v = run(page_->evaluate(expression));
          if (v) value = v->to_json();
          return !value.is_null();
        },
        limit);
    return value;
  }

  // The viewer's upload of `bytes` as `name` into the upload `id`, in chunks of 24 KiB.
  void upload(capture::Capture& c, const std::string& id, const std::string& name,
              const std::string& bytes) {
    std::uint64_t sequence = 0;
    auto send = [&](json action) {
      json command = {{"type", "file-upload"},
                      {"stream", stream_},
                      {"id", id},
                      {"sequence", ++sequence},
                      {"action", action}};
      EXPECT_TRUE(c.pending.push(corvane_test::queued(std::move(command))));
    };
    send({{"kind", "begin"}, {"name", name}, {"size", bytes.size()}});
    for (std::size_t at = 0; at < bytes.size(); at += 24576)
      send({{"kind", "chunk"},
            {"offset", at},
            {"data", base::base64::encode(std::string_view(bytes).substr(at, 24576))}});
    send({{"kind", "end"}});
    send({{"kind", "complete"}});
  }
  // The viewer's `action` on the next folder picker that reaches it.
  void answer_folder_picker(capture::Capture& c, json action) {
    json picker = until(c, [](const json& m) {
      return m.value("type", "") == "directory-picker" && m.value("view", json()).is_object();
    });
    ASSERT_FALSE(picker.is_null());
    ASSERT_TRUE(c.pending.push(corvane_test::queued({{"type", "directory-picker"},
                                                     {"stream", stream_},
                                                     {"id", picker["id"]},
                                                     {"action", std::move(action)}})));
  }
  // Raises the application's own open dialog for the first window, as its page's IPC would;
  // the main process's answer arrives when the viewer has answered.
  base::Awaitable<base::Result<json>> raise_dialog(json options) {
    json body = {{"target", target_}, {"options", std::move(options)}};
    co_return co_await standin_->control("dialog", std::move(body));
  }
  // What the application's dialog resolved with.
  static base::Result<json> answered(base::Task<base::Result<json>>& dialog) {
    auto r = dialog.blocking_join();
    if (!r) return base::fail(r.error());
    return std::move(*r);
  }

  apps::Spec spec_;
  std::string stream_;
  std::map<std::string, std::uint64_t> nodes_;
  capture::Limits limits_;
};

std::string bytes_of(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(NativeCapture, FilesAndFoldersOfThePageAndTheMainProcessReachTheApplicationIntact) {
  make_standin();
  auto c = start();
  ASSERT_FALSE(open(c).empty());
  ASSERT_NO_FATAL_FAILURE(connect_page());
  if (!nodes_.contains("file"))
    (void)until(c, [&](const json&) { return nodes_.contains("file"); });
  ASSERT_TRUE(nodes_.contains("file"));

  // The page's own file input: the viewer's click opens its chooser as an upload, and the
  // uploaded bytes arrive in the input unchanged.
  ASSERT_TRUE(c.pending.push(corvane_test::queued({{"type", "click"},
                                                   {"stream", stream_},
                                                   {"nodeId", nodes_["file"]},
                                                   {"rx", 0.5},
                                                   {"ry", 0.5}})));
  json chooser = until(c, [](const json& m) {
    return m.value("type", "") == "file-upload" && m.value("event", "") == "open";
  });
  ASSERT_FALSE(chooser.is_null());
  EXPECT_EQ(chooser["options"]["accept"], ".bin");
  const std::string page_bytes = bytes_of(60'000);
  upload(c, chooser["id"], "page.bin", page_bytes);
  const json digest = wait_value("window.digest()");
  EXPECT_EQ(digest, base::crypto::sha256_hex(page_bytes));

  // The main process's open dialog for a file: an upload whose stored file the application gets.
  auto file_dialog = rt_.spawn(raise_dialog({{"properties", {"openFile"}}}));
  json main_upload = until(c, [](const json& m) {
    return m.value("type", "") == "file-upload" && m.value("event", "") == "open";
  });
  ASSERT_FALSE(main_upload.is_null());
  EXPECT_EQ(main_upload["options"]["multiple"], false);
  const std::string main_bytes = bytes_of(30'000) + "main";
  upload(c, main_upload["id"], "main.bin", main_bytes);
  auto picked = answered(file_dialog);
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ((*picked)["canceled"], false) << *picked;
  ASSERT_EQ((*picked)["filePaths"].size(), 1u) << *picked;
  EXPECT_EQ(base::crypto::sha256_hex(read_file((*picked)["filePaths"][0].get<std::string>())),
            base::crypto::sha256_hex(main_bytes));
  EXPECT_FALSE(picked->contains("system")) << "the application's own dialog never showed";

  // A folder whose name would end a JavaScript literal reaches the application exactly.
  const fs::path folder = tmp_.path() / "\"]);x();//";
  fs::create_directories(folder);
  auto folder_dialog = rt_.spawn(raise_dialog({{"properties", {"openDirectory"}}}));
  ASSERT_NO_FATAL_FAILURE(
      answer_folder_picker(c, {{"kind", "select"}, {"paths", {folder.string()}}}));
  auto chosen = answered(folder_dialog);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, (json{{"canceled", false}, {"filePaths", {fs::canonical(folder).string()}}}));

  run(capture::Capture::close(std::move(c)));
}

// The page has loaded before the capture attaches it, and is busy past the hooks' 15 s lease
// while the capture goes in: the hooks still serve the whole attachment.
TEST_F(NativeCapture, ContextMenuChoicesReachTheApplicationsHandlerByItsOwnId) {
  make_standin("/pickers.html?hold=16000");
  auto c = start();
  ASSERT_FALSE(open(c).empty());
  ASSERT_NO_FATAL_FAILURE(connect_page());
  const json tmpl = json::array({{{"id", "own-open"}, {"label", "Open"}},
                                 {{"id", "own-copy"}, {"label", "Copy"}, {"enabled", false}}});
  struct Case {
    const char* name;
    json item;
    json answer;
  };
  const std::vector<Case> cases = {{"chosen", "0", {{"id", "own-open"}}},
                                   {"dismissed", nullptr, {{"id", nullptr}}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    evaluate("window.menu(" + tmpl.dump() + ")");
    json shown = until(c, [](const json& m) {
      return m.value("type", "") == "native-menu" && m.value("menu", json()).is_object();
    });
    ASSERT_FALSE(shown.is_null());
    ASSERT_EQ(shown["menu"]["items"].size(), 2u);
    EXPECT_EQ(shown["menu"]["items"][1]["enabled"], false);
    ASSERT_TRUE(c.pending.push(corvane_test::queued({{"type", "native-menu"},
                                                     {"stream", stream_},
                                                     {"id", shown["menu"]["id"]},
                                                     {"item", k.item}})));
    json closed = until(c, [](const json& m) {
      return m.value("type", "") == "native-menu" && m.contains("menu") && m["menu"].is_null();
    });
    EXPECT_FALSE(closed.is_null());
    const json result = wait_value("document.body.dataset.menuResult ?? null");
    ASSERT_TRUE(result.is_string()) << result;
    EXPECT_EQ(json::parse(result.get<std::string>()), k.answer);
  }
  run(capture::Capture::close(std::move(c)));
}

// A JavaScript alert held past the hooks' 15 s lease: the main process's hook is renewed
// meanwhile, the page's lapses; an unanswered menu still closes at its deadline.
TEST_F(NativeCapture, MaintenanceAroundAnAlertHeldPastTheLease) {
  make_standin();
  dialogs::Defaults defaults;
  defaults.menus.menu_lifetime = 22s;
  auto c = start(defaults);
  ASSERT_FALSE(open(c).empty());
  ASSERT_NO_FATAL_FAILURE(connect_page());
  evaluate("window.menu([{id: 'own-open', label: 'Open'}])");
  ASSERT_FALSE(until(c, [](const json& m) {
                 return m.value("type", "") == "native-menu" && m.value("menu", json()).is_object();
               }).is_null());
  const auto shown = std::chrono::steady_clock::now();

  evaluate("setTimeout(() => alert('held'), 0); true");
  json alert = until(c, of_type("dialog"));
  ASSERT_FALSE(alert.is_null());
  std::this_thread::sleep_for(17s);
  ASSERT_TRUE(c.pending.push(corvane_test::queued({{"type", "respond-dialog"},
                                                   {"stream", stream_},
                                                   {"dialogId", alert["dialog"]["id"]},
                                                   {"accept", true},
                                                   {"promptText", ""}})));

  // The page's link hook lapsed while the page was blocked; the menu closes all the same, and
  // not before its deadline.
  json closed = until(
      c,
      [](const json& m) {
        return m.value("type", "") == "native-menu" && m.contains("menu") && m["menu"].is_null();
      },
      90s);
  EXPECT_FALSE(closed.is_null());
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 20s);

  // The main process's hook lived through the alert: its dialogs still come to the viewer.
  auto folder_dialog = rt_.spawn(raise_dialog({{"properties", {"openDirectory"}}}));
  ASSERT_NO_FATAL_FAILURE(answer_folder_picker(c, {{"kind", "cancel"}}));
  auto cancelled = answered(folder_dialog);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(*cancelled, (json{{"canceled", true}, {"filePaths", json::array()}}));
  run(capture::Capture::close(std::move(c)));
}

// A controlled browser whose cold start takes longer than the page hooks' 15 s lease; the tab
// it reports is not one that can be attached.
class SlowBrowser final : public corvane_bridge::browser::Browser {
 public:
  base::Awaitable<base::Result<apps::Window>> open(std::string address) override {
    co_await base::sleep(17s);
    co_return apps::Window{
        .id = "slow-tab", .title = address, .url = "ws://127.0.0.1:9/devtools/page/slow-tab"};
  }
  base::Awaitable<base::Result<>> ensure() override { co_return base::fail("not here"); }
  base::Awaitable<base::Result<std::vector<corvane_bridge::browser::Target>>> targets() override {
    co_return base::fail("not here");
  }
  base::Awaitable<base::Result<cdp::Cdp>> socket() override { co_return base::fail("not here"); }
  base::Result<apps::Window> window(corvane_bridge::browser::Target) const override {
    return base::fail("not here");
  }
  base::Awaitable<base::Result<std::vector<apps::Window>>> windows() override {
    co_return std::vector<apps::Window>{};
  }
  base::Awaitable<base::Result<>> verify(const apps::Window&) override {
    co_return base::fail("not here");
  }
  base::Awaitable<base::Result<>> activate(const apps::Window&) override {
    co_return base::fail("not here");
  }
  std::optional<corvane_bridge::browser::Proof> proof() const override { return std::nullopt; }
  base::Awaitable<base::Result<>> close_window(const apps::Window&) override {
    co_return base::fail("not here");
  }
};

// The page's link hook is kept alive while the browser starts, so the application hears that
// its link opened.
TEST_F(NativeCapture, ALinkOpenedPastTheLeaseIsAnsweredAsOpened) {
  make_standin();
  auto c = start({}, std::make_shared<SlowBrowser>());
  ASSERT_FALSE(open(c).empty());
  ASSERT_NO_FATAL_FAILURE(connect_page());
  evaluate("window.link('https://docs.example.org/start')");
  json refused = until(
      c,
      [](const json& m) {
        return m.value("type", "") == "error" &&
               m.value("message", "") == "外链窗口已打开，画面接入失败，请重新同步。";
      },
      90s);
  EXPECT_FALSE(refused.is_null());
  EXPECT_EQ(wait_value("document.body.dataset.linkResult ?? null", 30s), "opened");
  run(capture::Capture::close(std::move(c)));
}

TEST_F(NativeCapture, NoWindowWithinTheWaitAndTheHandleEndingDuringIt) {
  make_standin("none");
  limits_.window_wait = 2s;
  {
    auto c = start();
    push_open(c);
    json result = until(c, of_type("operation-result"), 90s);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("ok", true), false) << result;
    EXPECT_EQ(result["message"], "等待可接入的应用窗口超时，请确认应用已打开后重试。");
    json tabs = until(c, of_type("tabs"));
    EXPECT_EQ(tabs["tabs"], json::array());
    json idle = until(c, of_type("state"));
    EXPECT_EQ(idle["state"], "idle");
    run(capture::Capture::close(std::move(c)));
  }

  // A long open (the window never comes): close returns well within its 12 s, dropping at once.
  limits_.window_wait = 60s;
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    auto c = start();
    push_open(c);
    ASSERT_FALSE(until(c, of_type("state")).is_null());
    std::this_thread::sleep_for(500ms);
    auto events = std::move(c.events);
    const auto began = std::chrono::steady_clock::now();
    if (drop) {
      { auto gone = std::move(c); }
    } else {
      run(capture::Capture::close(std::move(c)));
    }
    // Both ends: the channel ends once the task is gone.
    for (;;) {
      auto m = run(base::timeout(12s, events.recv()));
      if (!m || !*m) break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, drop ? 2s : 12s);
  }
  EXPECT_FALSE(standin_->instances().empty()) << "the application is never quit";
}

}  // namespace

}  // namespace application_capture_native_peer_test
