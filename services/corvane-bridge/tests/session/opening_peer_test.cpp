// The opening sequence through the system-program stand-ins: resolution in the session's
// catalogue, quitting an instance that does not fit the mode, the DOM capture's start, and the
// stream opening against a fake host agent (a shell script that lists windows from a file and
// prints player links). Each test runs in a PID namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/platform.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_bridge/session.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "support/home_test.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace opening_peer_test {

namespace {

namespace fs = std::filesystem;
namespace session = corvane_bridge::session;
namespace stream_apps = corvane_bridge::stream_apps;
namespace apps = corvane_bridge::applications;
namespace quenby = corvane_bridge::quenby;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kOrigin = "https://play.example.com";

void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A host agent that logs its arguments, lists the windows of $HOME/windows.json, prints links
// with the record's credentials, and otherwise writes a fresh record and waits.
const std::string kFakeHost = R"(#!/bin/sh
echo "$@" >> "$HOME/host.calls"
link="$VO_QUENBY_WEB_INVITE_BASE_URL/#/remote?connect=1&device=dev&password=pw"
case "$1" in
  --list-apps) if [ -f "$HOME/windows.json" ]; then cat "$HOME/windows.json"; else echo '[]'; fi; exit 0 ;;
  --print-link)
    [ -f "$HOME/stale" ] && link="$VO_QUENBY_WEB_INVITE_BASE_URL/#/remote?connect=1&device=old&password=pw"
    app=""; prev=""
    for a in "$@"; do [ "$prev" = "--app" ] && app="$a"; prev="$a"; done
    printf '{"url":"%s&mode=app&app=%s","screenUrl":"%s&mode=screen"}' "$link" "$app" "$link"
    exit 0 ;;
esac
mkdir -p "$HOME/.vo_quenby"
now=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
printf '{"instanceId":"i-1","device":"dev","password":"pw","url":"%s","screenUrl":"%s","updatedAt":"%s"}' "$link" "$link" "$now" > "$HOME/.vo_quenby/connection.json"
exec cat > /dev/null
)";

class Opening : public corvane_test::HomeTest {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    fs::create_directories(data_);
    ::setenv("VO_QUENBY_INSTANCE_ID", "i-1", 1);
    quenby::settings().stream_origin = kOrigin;
    quenby::Limits limits;
    limits.window_wait = 1500ms;
    limits.window_poll = 100ms;
    auto rows = std::make_shared<std::vector<apps::Spec>>();
    apps::Spec row;
    row.id = row.name = "Fixture";
    row.bundle_ids = {"com.example.fixture"};
    row.team_id = "TEAM1";
    rows->push_back(row);
    rows_ = rows;
    const fs::path host = tmp_.path() / "bin/CorvaneHost-fake";
    write(host, kFakeHost, true);
    host_ = std::make_shared<quenby::SharedHost>(quenby::Host(data_, host, home_, false, limits));
  }
  void TearDown() override { rt_.block_on(host_->host.stop()); }

  // A signed bundle whose executable is `program` (a file of its own, so its processes are known
  // by their path).
  fs::path bundle(const std::string& name, const std::string& program) {
    const fs::path b = home_ / "Applications" / (name + ".app");
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.example.fixture</string>"
        "<key>CFBundleExecutable</key><string>run</string></dict></plist>\n";
    write(b / "Contents/Info.plist", info);
    write(b / "Contents/MacOS/run", program, true);
    write(b / "Contents/_CodeSignature/signature.json",
          Json{{"team", "TEAM1"},
               {"identifier", "com.example.fixture"},
               {"infoPlistSha256", base::crypto::sha256_hex(info)}}
              .dump());
    return b;
  }
  // A bundle whose executable is a copy of sleep.
  fs::path sleeper() {
    auto b = bundle("Fixture", "");
    fs::remove(b / "Contents/MacOS/run");
    fs::copy_file("/bin/sleep", b / "Contents/MacOS/run");
    fs::permissions(b / "Contents/MacOS/run", fs::perms::owner_all);
    return b;
  }
  std::string id_of(const fs::path& bundle) {
    return "stream:" + base::crypto::sha256_hex("bundle:" + bundle.string()).substr(0, 32);
  }

  struct Run {
    base::Result<> result;
    std::vector<Json> events;
  };
  // One opening of `id` with this test's worker state.
  Run open(const std::string& id, bool dom, std::optional<session::Mode> last = std::nullopt,
           bool personal = false) {
    return rt_.block_on([&]() -> base::Awaitable<Run> {
      auto [sender, rx] = base::bounded<session::Event>(16);
      std::optional<session::EventSender> tx(std::move(sender));
      const std::string stun = "stun:stun.example.com";
      session::Opening o{id,       resolved_, dom,      last,     route_, data_, stun, personal,
                         capture_, pending_,  binding_, catalog_, rows_,  host_, *tx};
      auto start = [this](const base::Executor& ex, apps::Spec row, fs::path folder,
                          std::string stun_url) {
        captures_.push_back(Json{{"row", row.id}, {"folder", folder.string()}, {"stun", stun_url}});
        return corvane_bridge::application_capture::Capture::launch(
            ex, [](corvane_bridge::application_capture::TaskEnds ends) -> base::Awaitable<void> {
              (void)co_await base::stopped(ends.stop);
            });
      };
      // gcc12-workaround: named first: g++ 12 destroys a co_await result twice inside a braced
      // initializer.
      auto result = co_await session::open_application(o, start);
      Run run{std::move(result), {}};
      tx.reset();
      for (;;) {
        auto e = co_await rx.recv();
        if (!e) break;
        run.events.push_back(std::get<session::Event::Scoped>(e->value).message.to_json());
      }
      co_return run;
    }());
  }
  // An instance left to process 1 (as an application started through "open" is), so a killed
  // one does not linger as a zombie of the test.
  static pid_t detached(const std::string& exe) {
    auto r = corvane_test::run_process({"sh", "-c", "'" + exe + "' 30 >/dev/null 2>&1 & echo $!"});
    return static_cast<pid_t>(std::atoi(r.out.c_str()));
  }
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
  std::string calls() { return corvane_test::read_file(home_ / "host.calls"); }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 60; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path data_;
  session::Rows rows_;
  session::Host host_;
  session::Catalog catalog_ = std::make_shared<stream_apps::SharedCatalog>();
  std::shared_ptr<session::Resolved> resolved_;
  std::optional<corvane_bridge::application_capture::Capture> capture_;
  std::optional<base::Uuid> pending_;
  std::optional<corvane_bridge::window_resize::Binding> binding_;
  base::Uuid route_ = base::Uuid::new_v4();
  std::vector<Json> captures_;
};

TEST_F(Opening, ResolutionAndModeRefusals) {
  auto r = open("stream:desktop", true);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "这个应用不支持 DOM 模式。");
  resolved_.reset();

  // A cached empty list is not listed again; ids are compared exactly.
  catalog_->catalog.applications.emplace();
  auto b = bundle("Fixture", "#!/bin/sh\nexec sleep 30\n");
  auto gone_entry = open(id_of(b), false);
  ASSERT_FALSE(gone_entry.result);
  EXPECT_EQ(gone_entry.result.error().text(), "应用已不存在，请刷新应用列表。");
  catalog_->catalog.applications.reset();
  std::string upper = id_of(b);
  const auto letter = upper.find_first_of("abcdef", 7);
  ASSERT_NE(letter, std::string::npos);
  upper[letter] = static_cast<char>(std::toupper(upper[letter]));
  EXPECT_EQ(open(upper, false).result.error().text(), "应用已不存在，请刷新应用列表。");

  // Without HOME nothing can be listed.
  catalog_->catalog.applications.reset();
  ::unsetenv("HOME");
  EXPECT_EQ(open(id_of(b), false).result.error().text(), "缺少用户主目录。");
  EXPECT_FALSE(resolved_);
}

TEST_F(Opening, DomOpeningStartsTheCaptureWithItsProfileFolder) {
  auto b = bundle("Fixture", "#!/bin/sh\nexec sleep 30\n");
  auto r = open(id_of(b), true);
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_TRUE(r.events.empty());
  ASSERT_EQ(captures_.size(), 1u);
  EXPECT_EQ(captures_[0]["row"], "Fixture");
  EXPECT_EQ(captures_[0]["folder"], (data_ / ("stream-" + id_of(b).substr(7))).string());
  EXPECT_EQ(captures_[0]["stun"], "stun:stun.example.com");
  ASSERT_TRUE(capture_);
  EXPECT_EQ(pending_, route_);
  auto op = rt_.block_on(capture_->pending.pop());
  const auto* operation = std::get_if<base::json::Value>(&op.value);
  ASSERT_TRUE(operation);
  EXPECT_EQ(
      operation->to_json(),
      (Json{{"type", "operation"}, {"id", route_.to_string()}, {"command", {{"type", "open"}}}}));
  // The pair stays resolved even after the application left the catalogue.
  catalog_->catalog.applications.emplace();
  ASSERT_TRUE(open(id_of(b), true).result);
  EXPECT_EQ(captures_.size(), 2u);
}

TEST_F(Opening, RunningInstanceThatDoesNotFitIsQuit) {
  auto b = sleeper();
  const std::string exe = (b / "Contents/MacOS/run").string();
  const pid_t instance = detached(exe);
  ASSERT_TRUE(alive(instance));
  std::this_thread::sleep_for(200ms);
  session::Resolved resolved{std::nullopt, (*rows_)[0]};
  auto run = [&](bool dom, std::optional<session::Mode> last) {
    return rt_.block_on(session::prepare_mode(resolved, dom, last));
  };
  // Stream mode, never opened: a running instance without DevTools fits.
  ASSERT_TRUE(run(false, std::nullopt));
  EXPECT_TRUE(alive(instance));
  // Two instances: nothing is killed.
  const pid_t second = detached(exe);
  std::this_thread::sleep_for(200ms);
  auto two = run(true, std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "同一用户存在多个应用实例，暂不退出。");
  EXPECT_TRUE(alive(instance));
  EXPECT_TRUE(alive(second));
  ::kill(second, SIGKILL);
  ASSERT_TRUE(gone(second));
  // Last opened in DOM mode, now stream: quit even without a DevTools instance.
  auto quit = run(false, session::Mode::Dom);
  ASSERT_TRUE(quit) << quit.error().text();
  EXPECT_FALSE(alive(instance));
  // Not running: nothing to quit, whatever the last mode.
  EXPECT_TRUE(run(true, session::Mode::Stream));
}

TEST_F(Opening, DomOpeningQuitsTheInstanceWithoutDevTools) {
  auto b = sleeper();
  const pid_t instance = detached((b / "Contents/MacOS/run").string());
  std::this_thread::sleep_for(200ms);
  auto r = open(id_of(b), true);
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_FALSE(alive(instance));
  EXPECT_EQ(captures_.size(), 1u);
}

Json waiting() {
  return {{"type", "state"}, {"state", "connecting"}, {"message", "正在等待应用窗口"}};
}

TEST_F(Opening, StreamOpeningLaunchesWaitsLinksAndAnswersInOrder) {
  // The application's executable shows its "window" by writing the host's window list.
  const std::string program =
      "#!/bin/sh\necho $$ > \"$HOME/app.pid\"\necho launched >> \"$HOME/launches\"\n"
      "printf '[{\"id\":\"window:7:0\",\"pid\":%s,\"title\":\"Main\",\"app_name\":\"\"},"
      "{\"id\":\"window:8:0\",\"pid\":%s,\"title\":\"x\",\"app_name\":\"Fixture\"}]' $$ $$ "
      "> \"$HOME/windows.json\"\nexec sleep 30\n";
  auto b = bundle("Fixture", program);
  const std::string link =
      std::string(kOrigin) + "/#/remote?connect=1&device=dev&password=pw&mode=app&app=Fixture";
  auto first = open(id_of(b), false);
  ASSERT_TRUE(first.result) << first.result.error().text();
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_EQ(first.events[0], waiting());
  EXPECT_EQ(first.events[1], (Json{{"type", "window-stream"}, {"url", link}}));
  EXPECT_EQ(first.events[2], session::ready(id_of(b), session::Mode::Stream, true).to_json());
  EXPECT_EQ(corvane_test::read_file(home_ / "launches"), "launched\n");

  // The window is up: no second launch, the wait returns at once, "connecting" still sent.
  auto again = open(id_of(b), false);
  ASSERT_TRUE(again.result) << again.result.error().text();
  EXPECT_EQ(again.events.front(), waiting());
  EXPECT_EQ(corvane_test::read_file(home_ / "launches"), "launched\n");

  // The whole screen: no listing, no launch, no wait, the screen link, dom false.
  const auto listings = calls();
  resolved_.reset();
  auto screen = open("stream:desktop", false);
  ASSERT_TRUE(screen.result) << screen.result.error().text();
  EXPECT_EQ(screen.events,
            (std::vector<Json>{
                {{"type", "window-stream"},
                 {"url",
                  std::string(kOrigin) + "/#/remote?connect=1&device=dev&password=pw&mode=screen"}},
                session::ready("stream:desktop", session::Mode::Stream, false).to_json()}));
  EXPECT_EQ(calls().substr(listings.size()).find("--list-apps"), std::string::npos);
  ::kill(std::stoi(corvane_test::read_file(home_ / "app.pid")), SIGKILL);
}

TEST_F(Opening, StreamOpeningWithoutWindowOrWithAStaleLinkFails) {
  // Launched, but its window never shows.
  auto b = bundle("Fixture", "#!/bin/sh\nexec sleep 30\n");
  auto r = open(id_of(b), false);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "已请求启动应用，但等待可见窗口超时，请在设备上检查应用状态。");
  EXPECT_EQ(r.events, std::vector<Json>{waiting()});

  // The window is up, but the printed link names another device than the running host's record.
  write(home_ / "windows.json",
        R"([{"id":"window:9:0","pid":1,"title":"t","app_name":"Fixture"}])");
  write(home_ / "stale", "");
  auto stale = open(id_of(b), false);
  ASSERT_FALSE(stale.result);
  EXPECT_EQ(stale.result.error().text(), "画面连接已过期或与当前请求不匹配，请重试。");
  EXPECT_EQ(stale.events, std::vector<Json>{waiting()});
}

TEST(StreamLinks, PinAndFragmentPairs) {
  quenby::settings().stream_origin = kOrigin;
  const std::string app = std::string(kOrigin) + "/#/remote?connect=1&device=d&mode=app&app=A+B";
  auto pinned = quenby::pin_window(app, "window:12:0");
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(*pinned, std::string(kOrigin) +
                         "/#/remote?connect=1&device=d&mode=app&app=A+B&window=window%3A12%3A0");
  auto url = base::Url::parse(*pinned);
  EXPECT_EQ(quenby::fragment_query(*url).at("window"), "window:12:0");
  struct Case {
    std::string link, error;
  };
  for (const auto& c :
       {Case{*pinned, "只能固定应用流窗口。"},
        Case{std::string(kOrigin) + "/#/remote?mode=screen", "只能固定应用流窗口。"},
        Case{std::string(kOrigin) + "/#/remote", "画面连接参数无效。"},
        Case{std::string(kOrigin) + "/", "画面连接参数无效。"}}) {
    auto r = quenby::pin_window(c.link, "window:1:0");
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().text(), c.error) << c.link;
  }
}

TEST(StreamLinks, WindowListsAndMatching) {
  auto bad = quenby::parse_windows(R"([{"id":"window:1:0","pid":null,"title":"","app_name":""}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "电脑返回的应用窗口列表无效。");
  EXPECT_FALSE(quenby::parse_windows(R"([{"id":"","pid":3,"title":"","app_name":""}])"));
  auto names = quenby::parse_process_names(
      " 12 /Applications/A.app/Contents/MacOS/A\n+13 /bin/x y\nbad\n12 /z/B\n");
  EXPECT_EQ(names, (std::map<std::uint32_t, std::string>{{12, "B"}, {13, "x y"}}));

  auto windows = *quenby::parse_windows(
      R"([{"id":"w1","pid":1,"title":"Untitled","app_name":"code.EXE.exe"},
          {"id":"w2","pid":2,"title":"Doc","app_name":"Visual Studio Code"},
          {"id":"w3","pid":3,"title":"my notes - Editor","app_name":""},
          {"id":"w4","pid":4,"title":"s","app_name":"","app_user_model_id":"Fam!App"}])");
  stream_apps::Application a;
  a.kind = stream_apps::Kind::Bundle;
  a.match = "Code.EXE";
  a.title = "Visual Studio Code";
  EXPECT_EQ(quenby::matching_window(windows, a)->id, "w2");  // the title key first
  a.title = "Code";
  EXPECT_EQ(quenby::matching_window(windows, a)->id, "w1");
  a.match = a.title = "Editor";
  EXPECT_EQ(quenby::matching_window(windows, a)->id, "w3");
  a.kind = stream_apps::Kind::Store;
  a.path = "fam!app";
  EXPECT_EQ(quenby::matching_window(windows, a)->id, "w4");
  a.path = "other!app";
  EXPECT_FALSE(quenby::matching_window(windows, a));
  EXPECT_EQ(quenby::link_host_args(true, "app", std::string("A")),
            (std::vector<std::string>{"--print-link", "--json", "--timeout", "15", "--mode", "app",
                                      "--app", "A", "--personal-device"}));
}

}  // namespace

}  // namespace opening_peer_test
