// Panel commands against real peers: the accessibility query runs the real CorvaneHost and
// stand-in programs; unpair talks to the fake service (tests/peers/fake_service).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "permissions.hpp"
#include "program_double.hpp"
#include "support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_bridge_desktop::permissions::AccessibilityStatus;
using corvane_bridge_desktop::permissions::query;
using desktop_test::Program;
using desktop_test::TempDir;
namespace status = corvane_bridge::status;

std::filesystem::path stand_in(const TempDir& dir, const std::string& name,
                               const std::string& body) {
  const auto path = dir.path / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

base::Result<AccessibilityStatus> ask(base::Runtime& rt, const std::filesystem::path& program,
                                      bool prompt, std::chrono::milliseconds limit = 5000ms) {
  return rt.block_on(query(program, prompt, limit));
}

TEST(AccessibilityQuery, ReadsTheHostAgentsAnswer) {
  base::Runtime rt;
  TempDir dir;
  // The real host agent answers both one-shots.
  for (bool prompt : {false, true}) {
    auto real = ask(rt, CORVANE_HOST_AGENT, prompt);
    EXPECT_TRUE(real) << (real ? "" : real.error().text());
  }
  const auto args = dir.path / "args";
  auto echo = stand_in(dir, "echo-args",
                       "echo \"$@\" > '" + args.string() + "'; echo '{\"accessibility\":true}'");
  auto r = ask(rt, echo, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->accessibility);
  EXPECT_EQ(desktop_test::read_file(args), "--request-accessibility\n");
  ASSERT_TRUE(ask(rt, echo, false));
  EXPECT_EQ(desktop_test::read_file(args), "--accessibility-status\n");

  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"echo '[true]'", ""},
      {"echo '{\"accessibility\":true,\"extra\":1}'",
       "远程控制组件返回了无效权限状态，请更新完整的桌面应用。"},
      {"echo '{}'", "远程控制组件返回了无效权限状态，请更新完整的桌面应用。"},
      {"echo '{\"accessibility\":\"yes\"}'",
       "远程控制组件返回了无效权限状态，请更新完整的桌面应用。"},
      {"echo '{\"accessibility\":true}'; exit 1",
       "远程控制组件无法检测权限，请更新完整的桌面应用。"},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto result = ask(rt, stand_in(dir, "case" + std::to_string(i++), c.body), false);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.body;
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().text(), c.error) << c.body;
    }
  }
  auto missing = ask(rt, dir.path / "nothing-here", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "无法运行远程控制组件，请重新安装完整的桌面应用。");
}

TEST(AccessibilityQuery, ASlowHostAgentIsKilledWithWhatItStarted) {
  base::Runtime rt;
  TempDir dir;
  const auto pids = dir.path / "pids";
  // The stand-in and the sleeper it starts both outlive the limit.
  auto slow = stand_in(dir, "slow", "sleep 6 & echo $$ $! > '" + pids.string() + "'; wait");
  const auto start = std::chrono::steady_clock::now();
  auto r = ask(rt, slow, false, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "远程控制权限检测超时，请重试。");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  ASSERT_TRUE(in >> shell >> sleeper);
  for (int i = 0; i < 100 && (::kill(shell, 0) == 0 || ::kill(sleeper, 0) == 0); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(::kill(shell, 0), 0);
  EXPECT_NE(::kill(sleeper, 0), 0) << "the sleeper outlived the query";
}

// Unpair: the request names the device, and the bridge starts again whatever the answer.
TEST(Unpair, SendsTheRequestAndStartsAgain) {
  auto service = corvane_test::FakeService::start();
  ASSERT_TRUE(service) << service.error().text();
  Program p(desktop_test::Options{.server = service->origin()});
  ASSERT_TRUE(p.eventually([&] { return p.status_tx.has_value(); }));
  auto answer = [](int status, const char* body) {
    return nlohmann::json{
        {"status", status},
        {"body", body},
        {"headers",
         nlohmann::json::array({nlohmann::json::array({"content-type", "application/json"})})}};
  };
  struct Case {
    nlohmann::json answer;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {answer(200, R"({"paired":false})"), ""},
      {answer(200, R"({"paired":true})"), "服务端未确认解除配对，请稍后重试。"},
      {answer(503, "{}"), "CV 服务暂时不可用（HTTP 503）"},
  };
  int runs = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(p.eventually([&] { return p.status_tx.has_value(); }));
    p.publish([](desktop_test::Snapshot& s) { s.paired = true; });
    ASSERT_TRUE(service->clear());
    ASSERT_TRUE(service->route("POST", "/api/cli/v1/devices", nlohmann::json::array({c.answer})));
    auto r = p.call("unpair");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    ++runs;
    EXPECT_TRUE(p.eventually([&] { return p.agent_runs == runs; })) << "not started again";
    auto requests = service->requests();
    ASSERT_TRUE(requests);
    ASSERT_EQ(requests->size(), 1u);
    const auto body = nlohmann::json::parse((*requests)[0]["body"].get<std::string>());
    const auto identity = nlohmann::json::parse(desktop_test::read_file(
        p.desktop().identity_directory(service->origin()) / "identity" / "device.json"));
    EXPECT_EQ(body, (nlohmann::json{{"type", "unpair"}, {"id", identity["id"]}}));
  }
}

}  // namespace
