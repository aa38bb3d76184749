// Device commands, their dispatch and the answers of held requests, against a device session
// whose opening and discovery are the doubles of support/session_double.
#include "corvane_bridge/gateway.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "corvane_test/files.hpp"
#include "support/session_double.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace gateway_test {

namespace {

namespace gateway = corvane_bridge::gateway;
using base::Uuid;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kR1 = "6b1e2c3d-0000-4000-8000-000000000001";
const std::string kR2 = "6b1e2c3d-0000-4000-8000-000000000002";
const std::string kKey(64, 'a');

gateway::Command command(const json& v) {
  auto c = gateway::Command::read(base::json::Value::from_json(v));
  if (!c) ADD_FAILURE() << v.dump() << ": " << c.error().message;
  return c ? std::move(*c) : gateway::Command{gateway::Command::Paired{}};
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    limits_.dom_stop = 200ms;
    limits_.reply = 200ms;
    gateway::Settings s;
    s.steps = script_.steps();
    s.limits = limits_;
    s.dom_peer = [this](gateway::DomPeerStart start) { return fake_dom_peer(std::move(start)); };
    runtime_.emplace(rt_.executor(), std::move(s));
  }
  ~GatewayTest() override {
    rt_.block_on(runtime_->close());
    runtime_.reset();
  }

  // A DOM peer that answers its offer and ends when stopped, unless told to ignore the stop.
  base::Awaitable<Uuid> fake_dom_peer(gateway::DomPeerStart start) {
    auto answer =
        base::json::Value::from_json(json{{"answer", "v=0"}, {"candidates", json::array()}});
    co_await gateway::reply(start.outgoing, start.request, std::move(answer), start.limits.reply);
    if (busy_for_ > 0ms) {
      // Blocking work: an abort takes effect only once it returns.
      const auto busy = busy_for_;
      co_await base::run_blocking([busy] { std::this_thread::sleep_for(busy); });
    } else if (!stubborn_) {
      co_await base::stopped(start.stop);
    } else {
      co_await base::sleep(10s);
    }
    (void)start.done.send(std::monostate{});
    co_return start.route;
  }

  // Dispatches one command; the error text, or "" on success. An immediate answer is kept in
  // `immediate_`.
  std::string run(const json& c, const Uuid& request = Uuid::new_v4()) {
    auto r = rt_.block_on(runtime_->command(tx_, request, command(c)));
    if (!r) return r.error().text();
    immediate_.reset();
    if (*r) immediate_ = (*r)->to_json();
    return "";
  }
  std::optional<json> answer(std::chrono::milliseconds wait = 2s) {
    auto r = rt_.block_on(base::timeout(wait, rx_.recv()));
    if (!r || !*r) return std::nullopt;
    return (**r).to_json();
  }
  // Feeds the device session's next messages to accept until one closes a held request.
  json answer_through_session() {
    for (int i = 0; i < 20; ++i) {
      auto p = rt_.block_on(base::timeout(2s, runtime_->device_session().packets.recv()));
      if (!p || !*p) break;
      if (auto a = runtime_->accept(**p)) return a->to_json();
    }
    ADD_FAILURE() << "no answer";
    return json();
  }
  static json open(const std::string& route, const std::string& app) {
    return {{"type", "open"}, {"id", route}, {"applicationId", app}};
  }
  static json offer(const std::string& route, const std::string& app, std::string key = kKey,
                    std::size_t size = 10, json servers = json::array()) {
    return {{"type", "dom-offer"},  {"id", route},
            {"applicationId", app}, {"offer", std::string(size, 'o')},
            {"key", key},           {"iceServers", servers}};
  }

  base::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
  corvane_test::SessionScript script_;
  std::optional<gateway::Runtime> runtime_;
  // The device session's message as the runtime takes it; the answer frame it closed.
  std::optional<json> accept(const json& message) {
    auto frame =
        runtime_->accept(corvane_bridge::media::Packet(base::json::Value::from_json(message)));
    if (!frame) return std::nullopt;
    return frame->to_json();
  }

  base::Sender<base::json::Value> tx_ = base::bounded<base::json::Value>(64).first;
  base::Receiver<base::json::Value> rx_ = [this] {
    auto [tx, rx] = base::bounded<base::json::Value>(64);
    tx_ = std::move(tx);
    return std::move(rx);
  }();
  gateway::Limits limits_;
  bool stubborn_ = false;
  std::chrono::milliseconds busy_for_ = 0ms;
  std::optional<json> immediate_;
};

TEST_F(GatewayTest, OpenIsHeldUntilTheClosingMessage) {
  auto request = Uuid::new_v4();
  EXPECT_EQ(run(open(kR1, "app-a"), request), "");
  EXPECT_EQ(run(open(kR1, "app-a")), "应用正在打开");
  auto a = answer_through_session();
  EXPECT_EQ(a["requestId"], request.to_string());
  const auto& m = a["result"]["messages"];
  ASSERT_EQ(m.size(), 3u) << a;
  EXPECT_EQ(m[0]["message"]["state"], "connecting");
  EXPECT_EQ(m[1]["message"]["type"], "window-stream");
  EXPECT_EQ(m[2]["message"]["type"], "application-ready");
  EXPECT_TRUE(runtime_->pending.empty());

  // Input: only window resizing, only for the route's own application.
  EXPECT_EQ(run({{"type", "input"},
                 {"id", kR1},
                 {"applicationId", "app-b"},
                 {"command", json::object()}}),
            "应用控制页已失效");
  for (json c : {json{{"type", "click"}}, json("resize-window"), json::object()})
    EXPECT_EQ(run({{"type", "input"}, {"id", kR1}, {"applicationId", "app-a"}, {"command", c}}),
              "流管理通道只接收窗口尺寸请求");
  json resize = {
      {"type", "resize-window"}, {"stream", kR2}, {"sequence", 1}, {"width", 800}, {"height", 600}};
  EXPECT_EQ(run({{"type", "input"}, {"id", kR1}, {"applicationId", "app-a"}, {"command", resize}}),
            "");
  EXPECT_EQ(run({{"type", "input"}, {"id", kR1}, {"applicationId", "app-a"}, {"command", resize}}),
            "窗口正在处理请求");
  auto r = answer_through_session();
  EXPECT_EQ(r["result"]["messages"][0]["message"]["result"]["message"],
            "当前画面不支持窗口自动适配。");

  // Opening the application on another route ends the first one.
  EXPECT_EQ(run(open(kR2, "app-a")), "");
  EXPECT_EQ(runtime_->routes.size(), 1u);
  EXPECT_EQ(runtime_->routes.begin()->first.to_string(), kR2);

  // A detach that names another application changes nothing and is answered at once.
  EXPECT_EQ(run({{"type", "detach"}, {"id", kR2}, {"applicationId", "app-b"}}), "");
  EXPECT_EQ(immediate_, (json{{"messages", json::array()}}));
  EXPECT_EQ(runtime_->routes.size(), 1u);
}

TEST_F(GatewayTest, DiscoverIsAnsweredOnceAndHeldRequestsExpire) {
  auto request = Uuid::new_v4();
  EXPECT_EQ(run({{"type", "discover"}, {"refresh", true}}, request), "");
  EXPECT_EQ(run({{"type", "discover"}, {"refresh", false}}), "正在查询应用，请稍后重试。");
  auto a = answer_through_session();
  EXPECT_EQ(a["requestId"], request.to_string());
  EXPECT_EQ(a["result"]["messages"][0]["catalog"], request.to_string());
  // A session "error" with nothing held is dropped.
  EXPECT_FALSE(accept(json{{"type", "error"}, {"message", "x"}}));

  // Expiry: the discovery after more than 135 s, application requests at 135 s.
  EXPECT_EQ(run({{"type", "discover"}, {"refresh", false}}), "");
  EXPECT_EQ(run(open(kR1, "app-a")), "");
  auto now = std::chrono::steady_clock::now();
  runtime_->expire(now + 134s);
  EXPECT_TRUE(runtime_->discovery && runtime_->pending.size() == 1);
  runtime_->expire(runtime_->pending.begin()->second.since + 135s);
  EXPECT_TRUE(runtime_->pending.empty());
  runtime_->expire(now + 136s);
  EXPECT_FALSE(runtime_->discovery);
}

// Which route messages close a held request; those that do not are collected for its answer.
TEST_F(GatewayTest, RouteMessagesCloseHeldRequestsByKind) {
  struct Case {
    json message;
    bool closes;
  };
  const std::vector<Case> cases = {
      {{{"type", "application-ready"}}, true},
      {{{"type", "window-resized"}}, true},
      {{{"type", "error"}, {"message", "x"}}, true},
      {{{"state", "offline"}}, true},
      {{{"state", "connecting"}}, false},
      {{{"type", "window-stream"}}, false},
      {json("application-ready"), false},
      {{{"type", "Error"}}, false},
  };
  const auto route = *Uuid::parse(kR1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    const auto request = Uuid::new_v4();
    runtime_->pending.clear();
    runtime_->pending[route] = gateway::Pending{{}, std::chrono::steady_clock::now(), request};
    const json progress = {
        {"type", "application-message"}, {"id", kR1}, {"message", {{"state", "connecting"}}}};
    EXPECT_FALSE(accept(progress));
    const json m = {{"type", "application-message"}, {"id", kR1}, {"message", c.message}};
    auto answer = accept(m);
    EXPECT_EQ(answer.has_value(), c.closes);
    if (!answer) continue;
    EXPECT_EQ((*answer)["requestId"], request.to_string());
    EXPECT_EQ((*answer)["result"]["messages"], json::array({progress, m}));
    EXPECT_TRUE(runtime_->pending.empty());
  }
  // A message for a route without a held request is dropped.
  runtime_->pending.clear();
  EXPECT_FALSE(accept(
      json{{"type", "application-message"}, {"id", kR2}, {"message", {{"state", "offline"}}}}));
}

TEST_F(GatewayTest, DomOfferChecksAndPeerTable) {
  const json bad_server = json::array({json{{"urls", json::array()}}});
  EXPECT_EQ(run(offer(kR1, "app-a", "bad", 10, bad_server)), "invalid ICE URL count");
  for (const auto& key : {std::string(64, 'A'), std::string(63, 'a')})
    EXPECT_EQ(run(offer(kR1, "app-a", key)), "Invalid DOM offer");
  EXPECT_EQ(run(offer(kR1, "app-a", kKey, 65'537)), "Invalid DOM offer");
  EXPECT_EQ(run(offer(kR1, "app-a", kKey, 65'536)), "");
  EXPECT_TRUE(answer()->at("result").contains("answer"));
  EXPECT_EQ(run(offer(kR1, "app-b")), "DOM 控制页已存在");

  // dom-close stops the peer and waits for it.
  EXPECT_EQ(run({{"type", "dom-close"}, {"id", kR1}, {"applicationId", "app-a"}}), "");
  EXPECT_EQ(immediate_, (json{{"messages", json::array()}}));
  EXPECT_TRUE(runtime_->dom_peers.empty());
  EXPECT_TRUE(runtime_->routes.empty());

  // A peer that does not end in time keeps its entry and route; asking again waits again.
  stubborn_ = true;
  EXPECT_EQ(run(offer(kR2, "app-a")), "");
  (void)answer();
  EXPECT_EQ(run({{"type", "dom-close"}, {"id", kR2}, {"applicationId", "app-a"}}),
            "旧 DOM 连接仍在关闭，请稍后重试。");
  EXPECT_EQ(runtime_->dom_peers.size(), 1u);
  EXPECT_EQ(runtime_->routes.size(), 1u);
  // "open" of the same application cannot end the DOM route either.
  EXPECT_EQ(run(open(kR1, "app-a")), "旧 DOM 连接仍在关闭，请稍后重试。");
}

// Closing the runtime aborts a DOM peer that outlives the 30 s (here 200 ms) and goes on without
// waiting for its end; a disconnect's stop still waits for it.
TEST_F(GatewayTest, CloseDoesNotWaitForAnAbortedDomPeer) {
  busy_for_ = 2s;
  EXPECT_EQ(run(offer(kR1, "app-a")), "");
  ASSERT_TRUE(answer());
  auto began = std::chrono::steady_clock::now();
  rt_.block_on(runtime_->stop_dom());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms) << "the disconnect did not reap";

  EXPECT_EQ(run(offer(kR2, "app-a")), "");
  ASSERT_TRUE(answer());
  began = std::chrono::steady_clock::now();
  rt_.block_on(runtime_->close());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST_F(GatewayTest, ImmediateAnswersAndRefusals) {
  EXPECT_EQ(run({{"type", "paired"}, {"extra", 1}}), "");
  EXPECT_EQ(immediate_, (json{{"messages", json::array()}}));
  EXPECT_EQ(run({{"type", "open-workspace-folder"},
                 {"id", kR1},
                 {"applicationId", "a"},
                 {"space", "team"},
                 {"path", "a/b"}}),
            "云电脑桌面连接不可用");
  // As the service reads it: sorted by key at every depth.
  EXPECT_EQ(
      gateway::frame_text(gateway::answer_frame(
          *Uuid::parse(kR1),
          base::json::Value::object(
              {{"error", "x"}, {"detail", base::json::Value::object({{"z", 1}, {"a", 2}})}}))),
      R"({"requestId":")" + kR1 + R"(","result":{"detail":{"a":2,"z":1},"error":"x"}})");
}

TEST(GatewayRecords, RequestsAndCommandsAreStrict) {
  auto read = [](const std::string& text) -> std::string {
    auto v = base::json::parse(text);
    if (!v) return v.error().message;
    auto r = gateway::Request::read(*v);
    return r ? "" : r.error().message;
  };
  const std::string id = R"("requestId":")" + kR1 + R"(")";
  EXPECT_EQ(read("{" + id + R"(,"command":{"type":"paired","x":1}})"), "");
  EXPECT_EQ(read("{" + id + R"(,"command":{"refresh":true,"type":"discover"}})"), "");
  EXPECT_NE(read("{" + id + R"(,"command":{"type":"paired"},"more":1})"), "");
  EXPECT_NE(read(R"({"requestId":"abc","command":{"type":"paired"}})"), "");
  EXPECT_NE(read("{" + id + R"(,"command":{"type":"discover","refresh":true,"x":1}})"), "");
  EXPECT_NE(read("{" + id + R"(,"command":{"type":"discover","refresh":true,"refresh":true}})"),
            "");
  EXPECT_NE(read("{" + id + R"(,"command":{"type":"reboot"}})"), "");
  EXPECT_NE(read("{" + id + "}"), "");
}

TEST(GatewayRecords, AnInputsCommandKeepsTheLastOfARepeatedKey) {
  // The command is a free value for the session to read: repeated keys are one, as in a map.
  auto v = base::json::parse(R"({"type":"input","id":")" + kR1 +
                             R"(","applicationId":"a","command":{"type":"resize-window",)"
                             R"("width":1,"sequence":3,"width":2,"type":"resize-window"}})");
  ASSERT_TRUE(v);
  auto c = gateway::Command::read(*v);
  ASSERT_TRUE(c) << c.error().message;
  const auto* input = std::get_if<gateway::Command::Input>(&c->value);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->command.dump(), R"({"type":"resize-window","width":2,"sequence":3})");
}

TEST(GatewayRecords, WorkspacePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {{"", true},
                                   {"a/b", true},
                                   {"COM10", true},
                                   {"文件/报告", true},
                                   {"/a", false},
                                   {"a/", false},
                                   {"a//b", false},
                                   {"a..b", false},
                                   {"..", false},
                                   {"con", false},
                                   {"Con.txt", false},
                                   {"LPT1.log", false},
                                   {"a.", false},
                                   {"a ", false},
                                   {"a:b", false},
                                   {"a%b", false},
                                   {"a\x01", false},
                                   {"a\xc2\x85", false},
                                   {std::string(256, 'x'), false},
                                   {std::string(255, 'x'), true}};
  for (const auto& c : cases)
    EXPECT_EQ(gateway::workspace_components(c.path).has_value(), c.ok) << c.path;
  std::string long_path;
  for (int i = 0; i < 1025; ++i) long_path += "a/";
  long_path += "a";
  EXPECT_FALSE(gateway::workspace_components(long_path).has_value());
  EXPECT_EQ(gateway::workspace_components("a/b")->size(), 2u);
}

// A Windows user's folders in a scratch folder: the profile with both cloud-drive roots, and
// SystemRoot with an explorer.exe that writes down the folder it was given.
struct WindowsFolders {
  WindowsFolders() {
    namespace fs = std::filesystem;
    fs::create_directories(profile() / "云盘文件" / "我的文件" / "a" / "b");
    fs::create_directories(profile() / "云盘文件" / "共享文件" / "t");
    fs::create_directories(dir.path() / "elsewhere");
    corvane_test::write_file(profile() / "云盘文件" / "我的文件" / "a" / "f.txt", "x");
    fs::create_directory_symlink(dir.path() / "elsewhere",
                                 profile() / "云盘文件" / "我的文件" / "a" / "out");
    fs::create_directories(system_root());
    const auto explorer = system_root() / "explorer.exe";
    corvane_test::write_file(explorer, "#!/bin/sh\nprintf %s \"$1\" > \"$0.opened\"\n");
    fs::permissions(explorer, fs::perms::owner_all);
  }
  std::filesystem::path profile() const { return dir.path() / "Users" / "u"; }
  std::filesystem::path system_root() const { return dir.path() / "Windows"; }
  std::filesystem::path opened() const { return system_root() / "explorer.exe.opened"; }
  std::filesystem::path mine(const std::string& rest = "") const {
    auto p = std::filesystem::canonical(profile() / "云盘文件" / "我的文件");
    return rest.empty() ? p : p / rest;
  }
  gateway::Environment environment(bool with_system_root = true) const {
    std::map<std::string, std::string, std::less<>> vars{{"USERPROFILE", profile().string()}};
    if (with_system_root) vars["SystemRoot"] = system_root().string();
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  corvane_test::TempDir dir;
};

TEST(GatewayWorkspaceFolder, LooksUpTheFolderUnderTheCloudDrive) {
  WindowsFolders w;
  const auto personal = gateway::WorkspaceSpace::Personal;
  struct Case {
    std::string path;
    std::string error;  // "" for a folder
    std::filesystem::path folder = {};
  };
  const std::vector<Case> cases = {
      {"", "", w.mine()},          {"a/b", "", w.mine("a/b")}, {"a/missing", "目标目录不可用"},
      {"a/f.txt", "目标目录无效"},  // a file, not a folder
      {"a/out", "目标目录无效"},    // a link out of the cloud drive
      {"a/../..", "云盘目录无效"},  // checked before any file is looked at
      {"a//b", "云盘目录无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = gateway::open_workspace_folder(w.environment(), personal, c.path);
    ASSERT_EQ(r ? "" : r.error().text(), c.error);
    if (r) {
      EXPECT_EQ(*r, c.folder);
    }
  }
  auto team = gateway::open_workspace_folder(w.environment(), gateway::WorkspaceSpace::Team, "t");
  ASSERT_TRUE(team);
  EXPECT_EQ(*team, std::filesystem::canonical(w.profile() / "云盘文件" / "共享文件" / "t"));

  auto none = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(gateway::open_workspace_folder(none, personal, "a").error().text(),
            "Windows 用户目录不可用");
  auto empty = [](std::string_view) { return std::optional<std::string>(""); };
  EXPECT_EQ(gateway::open_workspace_folder(empty, personal, "").error().text(),
            "Windows 用户目录不可用");
  std::filesystem::remove_all(w.profile() / "云盘文件" / "我的文件");
  EXPECT_EQ(gateway::open_workspace_folder(w.environment(), personal, "").error().text(),
            "云盘目录不可用");
  // Nothing is created on the way.
  EXPECT_FALSE(std::filesystem::exists(w.profile() / "云盘文件" / "我的文件"));
}

TEST_F(GatewayTest, WorkspaceFolderOpensInExplorerOnWindows) {
  WindowsFolders w;
  auto windows_runtime = [this](gateway::Environment environment) {
    rt_.block_on(runtime_->close());
    gateway::Settings s;
    s.steps = script_.steps();
    s.windows_environment = std::move(environment);
    s.limits = limits_;
    runtime_.emplace(rt_.executor(), std::move(s));
  };
  auto folder = [](const std::string& path) {
    return json{{"type", "open-workspace-folder"},
                {"id", kR1},
                {"applicationId", "a"},
                {"space", "personal"},
                {"path", path}};
  };
  windows_runtime(w.environment());
  EXPECT_EQ(run(folder("a/b")), "");
  EXPECT_EQ(immediate_, (json{{"messages", json::array()}}));
  // explorer.exe is started, not waited for.
  std::string opened;
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    opened = corvane_test::read_file(w.opened());
  }
  EXPECT_EQ(opened, w.mine("a/b").string());
  EXPECT_EQ(run(folder("a/missing")), "目标目录不可用");

  std::filesystem::remove(w.system_root() / "explorer.exe");
  EXPECT_EQ(run(folder("a")), "无法启动资源管理器");
  windows_runtime(w.environment(false));
  EXPECT_EQ(run(folder("a")), "Windows 系统目录不可用");

  // A look-up that throws fails with its error.
  windows_runtime([](std::string_view) -> std::optional<std::string> {
    throw std::runtime_error("profile unreadable");
  });
  EXPECT_EQ(run(folder("a")), "profile unreadable");

  // A look-up stuck past the limit: the command fails without waiting for it.
  limits_.workspace_folder = 100ms;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto stuck = w.environment();
  windows_runtime([released, stuck](std::string_view name) {
    released.wait();
    return stuck(name);
  });
  EXPECT_EQ(run(folder("a")), "读取云盘目录超时");
  release->set_value();
}

TEST(GatewayLimits, DefaultsAreTheProductTimes) {
  gateway::Limits l;
  EXPECT_EQ(l.grant, 15s);
  EXPECT_EQ(l.open, 15s);
  EXPECT_EQ(l.tick, 10s);
  EXPECT_EQ(l.dead_link, 60s);
  EXPECT_EQ(l.held, 135s);
  EXPECT_EQ(l.write, 5s);
  EXPECT_EQ(l.reply, 5s);
  EXPECT_EQ(l.dom_stop, 30s);
  EXPECT_EQ(l.workspace_folder, 8s);
}

}  // namespace

}  // namespace gateway_test
