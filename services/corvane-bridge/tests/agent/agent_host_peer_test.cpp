// The agent's stop with the real CorvaneHost beside it (quenby/CorvaneHost next to this binary),
// pointed at the Socket.IO stand-in over HTTPS; each case runs in a PID namespace of its own, so
// the host agents of parallel cases never meet.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_bridge/agent.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/gateway.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_test/process.hpp"
#include "support/channel_fixture.hpp"
#include "support/lines_peer.hpp"
#include "support/session_double.hpp"

namespace {

namespace fs = std::filesystem;
namespace gateway = corvane_bridge::gateway;
namespace agent = corvane_bridge::agent;
namespace status = corvane_bridge::status;
using corvane_test::http_answer;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kKey(64, 'b');
const std::string kRoute = "6b1e2c3d-0000-4000-8000-000000000101";
const std::string kOfferRequest = "6b1e2c3d-0000-4000-8000-000000000201";

// The pid of the CorvaneHost in this namespace, once one runs.
std::optional<pid_t> host_pid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == "CorvaneHost") return std::stoi(name);
  }
  return std::nullopt;
}

bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class HostStopTest : public corvane_test::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    if (HasFatalFailure()) return;
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    // The Socket.IO stand-in serves the fake service's certificate, which SSL_CERT_FILE trusts.
    signalling_.emplace(
        std::vector<std::string>{
            "/usr/bin/python3", std::string(CORVANE_PEERS_DIR) + "/socketio_server/server.py",
            "--tls-cert", service_->cert(), "--tls-key", (dir_.path() / "key.pem").string()},
        corvane_test::ProcessOptions{.pipe_stdin = true, .pipe_stdout = true});
    auto line = signalling_->read_line(30s);
    ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("no start line");
    corvane_bridge::quenby::settings().stream_origin = "https://127.0.0.1:" + line->substr(5);
    folder_ = dir_.path() / "data";
    fs::create_directories(folder_);
    ASSERT_TRUE(service_->route("POST", "/api/cli/v1/devices",
                                json::array({http_answer(200, R"({"paired":true})")})));
  }
  void TearDown() override { ChannelTest::TearDown(); }

  // The agent with the built-in DOM peer on loopback and the session doubles.
  base::Task<base::Result<void>> start_agent(
      const corvane_bridge::identity::DeviceIdentity& device) {
    agent::Parts parts;
    parts.limits = agent_limits_;
    parts.limits.gateway = limits_;
    parts.rows = std::make_shared<const std::vector<corvane_bridge::applications::Spec>>();
    parts.steps = script_.steps();
    parts.dom_peer = [](gateway::DomPeerStart start) {
      start.answering.engine.set_network_types({rtc::NetworkType::Udp4});
      start.answering.engine.set_interface_addresses({"127.0.0.1"});
      return gateway::dom_peer_task(std::move(start));
    };
    auto [stop_tx, stop_rx] = base::stop_signal();
    stop_.emplace(std::move(stop_tx));
    return rt_.spawn(agent::run_observed(std::move(parts), device, "stun:127.0.0.1:3478", folder_,
                                         monitor_, std::move(stop_rx)));
  }
  // The running host agent's pid, once it has written its connection record.
  std::optional<pid_t> wait_for_host() {
    const auto record = home_ / ".vo_quenby" / "connection-production.json";
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      if (fs::exists(record))
        if (auto pid = host_pid()) return pid;
    return std::nullopt;
  }

  fs::path home_;
  fs::path folder_;
  std::optional<corvane_test::Process> signalling_;
  agent::Limits agent_limits_;
  corvane_test::SessionScript script_;
  std::pair<base::WatchSender<status::Snapshot>, base::WatchReceiver<status::Snapshot>> snapshot_ =
      base::watch(status::Snapshot{});
  std::pair<base::Sender<status::Disconnect>, base::Receiver<status::Disconnect>> disconnect_ =
      base::bounded<status::Disconnect>(status::kDisconnectQueue);
  status::Monitor monitor_{snapshot_.first, std::move(disconnect_.second)};
  std::optional<base::StopSender> stop_;
};

// Stopping while the channel is held and a viewer is connected: the viewer's channel closes, the
// DOM session closes, the host agent is gone, and only then is "stopped" published.
TEST_F(HostStopTest, StopWithTheChannelHeld) {
  route_grant(json::array({grant_ok(true)}));
  auto device = corvane_bridge::identity::DeviceIdentity::open(folder_, service_->origin());
  ASSERT_TRUE(device) << device.error().text();
  auto task = start_agent(*device);
  ASSERT_GE(wait_frames("ping", 1, 20s).size(), 1u);
  auto pid = wait_for_host();
  ASSERT_TRUE(pid) << "no CorvaneHost with its record";

  corvane_test::Viewer viewer;
  auto offer = viewer.next();
  ASSERT_TRUE(offer && offer->value("type", "") == "offer");
  send_command(kOfferRequest, {{"type", "dom-offer"},
                               {"id", kRoute},
                               {"applicationId", "chatgpt"},
                               {"offer", (*offer)["sdp"]},
                               {"key", kKey},
                               {"iceServers", json::array()}});
  auto answer = wait_answer(kOfferRequest, 20s);
  ASSERT_TRUE(answer && (*answer)["result"].contains("answer")) << (answer ? answer->dump() : "");
  viewer.send({{"type", "answer"}, {"sdp", (*answer)["result"]["answer"]}});
  ASSERT_TRUE(viewer.event([](const json& j) { return j.value("event", "") == "open"; }));
  viewer.framed({{"type", "hello"}, {"key", kKey}}, 0);
  ASSERT_TRUE(viewer.message([](const json& m) { return m["json"] == json{{"type", "ready"}}; }));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       script_.captures_started == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(script_.captures_started, 1);
  EXPECT_EQ(snapshot_.second.borrow().connectionId->to_string(), kRoute);
  EXPECT_FALSE(gone(*pid));

  (void)stop_->send(std::monostate{});
  auto ended = task.blocking_join();
  ASSERT_TRUE(ended && *ended);
  const auto snapshot = snapshot_.second.borrow();
  EXPECT_EQ(snapshot.service, status::Service::Stopped);
  EXPECT_FALSE(snapshot.connectionId);
  EXPECT_TRUE(gone(*pid));
  EXPECT_EQ(script_.captures_ended, 1);
  EXPECT_TRUE(viewer.event([](const json& j) { return j.value("event", "") == "close"; }, 10s));
}

// Stopping during the wait between attempts runs the same sequence.
TEST_F(HostStopTest, StopDuringAWait) {
  agent_limits_.first_wait = 60s;
  route_grant(json::array({http_answer(503, "{}")}));
  auto device = corvane_bridge::identity::DeviceIdentity::open(folder_, service_->origin());
  ASSERT_TRUE(device) << device.error().text();
  testing::internal::CaptureStderr();
  auto task = start_agent(*device);
  auto pid = wait_for_host();
  ASSERT_TRUE(pid) << "no CorvaneHost with its record";
  for (auto end = std::chrono::steady_clock::now() + 10s;
       snapshot_.second.borrow().service != status::Service::Reconnecting &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(snapshot_.second.borrow().service, status::Service::Reconnecting);

  const auto t0 = std::chrono::steady_clock::now();
  (void)stop_->send(std::monostate{});
  auto ended = task.blocking_join();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended && *ended);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(snapshot_.second.borrow().service, status::Service::Stopped);
  EXPECT_TRUE(gone(*pid));
}

}  // namespace
