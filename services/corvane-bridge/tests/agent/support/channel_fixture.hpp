// The command channel's tests: the fake service over HTTPS and WSS (aiohttp's own WebSocket
// server, which leaves pings to the test), an identity for it, and ways to read back frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/gateway.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_test/process.hpp"
#include "support/peers.hpp"

namespace corvane_test {

inline const char* const kGrantPath = "/api/bridge/v1/gateway";
inline const char* const kChannelPath = "/ws/channel";

inline nlohmann::json http_answer(int status, const std::string& body) {
  return {{"status", status},
          {"headers",
           nlohmann::json::array({nlohmann::json::array({"content-type", "application/json"})})},
          {"body", body}};
}

// A disconnect request for `connection`, as the panel sends it into the agent's queue; the
// agent's answer (whether that link ended), or none when it never took or answered the request.
inline std::optional<bool> request_disconnect(
    base::Sender<corvane_bridge::status::Disconnect>& queue, const base::Uuid& connection) {
  auto [reply_tx, reply_rx] = base::oneshot<bool>();
  if (!queue.try_send(corvane_bridge::status::Disconnect{connection, std::move(reply_tx)}))
    return std::nullopt;
  auto reply = reply_rx.blocking_recv();
  if (!reply) return std::nullopt;
  return *reply;
}

class ChannelTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    saved_origin_ = corvane_bridge::quenby::settings().stream_origin;
    // An origin the host-agent service refuses: these tests start no CorvaneHost.
    corvane_bridge::quenby::settings().stream_origin = "http://127.0.0.1:1";
    auto service = FakeService::start_tls(dir_.path(), "127.0.0.1");
    ASSERT_TRUE(service) << service.error().text();
    service_.emplace(std::move(*service));
    ::setenv("SSL_CERT_FILE", service_->cert().c_str(), 1);
    identity_.id = *base::Uuid::parse("6b1e2c3d-0000-4000-8000-0000000000d1");
    identity_.secret = std::string(64, 'c');
    identity_.server = service_->origin();
    identity_.name = "test";
    ASSERT_TRUE(service_->command({{"op", "channel"}, {"path", kChannelPath}}));
  }
  void TearDown() override {
    corvane_bridge::quenby::settings().stream_origin = saved_origin_;
    ::unsetenv("SSL_CERT_FILE");
  }
  std::string wss() const {
    return "wss://127.0.0.1:" + std::to_string(service_->port()) + kChannelPath;
  }
  void route_grant(const json& answers) {
    ASSERT_TRUE(service_->route("POST", kGrantPath, answers));
  }
  json grant_ok(bool paired = false) const {
    return http_answer(200, json{{"url", wss()}, {"ticket", "T"}, {"paired", paired}}.dump());
  }
  std::string grant_error() {
    auto g = rt_.block_on(corvane_bridge::gateway::grant(identity_, limits_.grant));
    return g ? "" : g.error().text();
  }
  // Frames received so far; `clip` cuts each one's data to that many characters.
  json frames(std::optional<std::size_t> clip = std::nullopt) {
    json op = {{"op", "ws-frames"}};
    if (clip) op["clip"] = *clip;
    auto f = service_->command(op);
    return f ? (*f)["frames"] : json::array();
  }
  // Asks the service every `every` until `ready` holds or `limit` passes; whether it held. Each
  // look costs the service a command, which it serves beside the link under test.
  static bool poll(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                   std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    return wait_until(ready, limit, every);
  }
  // Frames of one kind, waiting until `count` arrived (or the time is up).
  json wait_frames(const std::string& kind, std::size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    json out;
    poll(
        [&] {
          out = json::array();
          for (auto& f : frames())
            if (f["kind"] == kind) out.push_back(f);
          return out.size() >= count;
        },
        limit);
    return out;
  }
  // The answer frame of one request (its parsed text), once it arrived.
  std::optional<json> wait_answer(const std::string& request,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<json> out;
    poll(
        [&] {
          for (auto& f : frames()) {
            if (f["kind"] != "text") continue;
            auto v = json::parse(f["data"].get<std::string>(), nullptr, false);
            if (v.is_object() && v.value("requestId", "") == request) {
              out = std::move(v);
              return true;
            }
          }
          return false;
        },
        limit);
    return out;
  }
  // The times of the grant requests so far, waiting until `count` arrived (or the time is up).
  std::vector<double> grant_times(std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    json seen;
    poll(
        [&] {
          seen = requests_of(kGrantPath);
          return seen.size() >= count;
        },
        limit, std::chrono::milliseconds(10));
    std::vector<double> times;
    for (auto& r : seen) times.push_back(r["time"].get<double>());
    return times;
  }
  // The device's identity in `folder` (made) for the fake service, which takes its registration
  // with `registered` (an answer's body).
  base::Result<corvane_bridge::identity::DeviceIdentity> device_in(
      const std::filesystem::path& folder, const std::string& registered) {
    std::filesystem::create_directories(folder);
    if (!service_->route("POST", "/api/cli/v1/devices",
                         json::array({http_answer(200, registered)})))
      return base::fail("the fake service took no route");
    return corvane_bridge::identity::DeviceIdentity::open(folder, service_->origin());
  }
  void send(const json& frame) {
    ASSERT_TRUE(service_->command({{"op", "ws-send"}, {"text", frame.dump()}}));
  }
  void send_command(const std::string& request, const json& command) {
    send({{"requestId", request}, {"command", command}});
  }
  // Every request of one path so far.
  json requests_of(const std::string& path) {
    json out = json::array();
    auto seen = service_->requests();
    if (!seen) return out;
    for (auto& r : *seen)
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Runs Runtime::connect with a grant for the fake service's channel, once its first ping has
  // arrived; the task's result is the text of the connection's end.
  base::Task<std::string> connect(corvane_bridge::gateway::Runtime& runtime,
                                  corvane_bridge::status::Monitor* monitor = nullptr) {
    const auto pings = wait_frames("ping", 0).size();
    auto task = start_connect(runtime, monitor);
    EXPECT_GT(wait_frames("ping", pings + 1).size(), pings) << "no connection";
    return task;
  }
  base::Task<std::string> start_connect(corvane_bridge::gateway::Runtime& runtime,
                                        corvane_bridge::status::Monitor* monitor = nullptr) {
    return rt_.spawn([](corvane_bridge::gateway::Runtime& r, std::string url,
                        corvane_bridge::status::Monitor* m) -> base::Awaitable<std::string> {
      // gcc12-workaround: named first: g++ 12 may destroy a temporary built inside a co_await
      // twice.
      corvane_bridge::gateway::Grant g{std::move(url), "T", true};
      auto e = co_await r.connect(std::move(g), m);
      co_return e.text();
    }(runtime, wss(), monitor));
  }

  TempDir dir_;
  std::optional<FakeService> service_;
  corvane_bridge::identity::Identity identity_;
  base::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
  // The limits of the runtimes and grants a test makes.
  corvane_bridge::gateway::Limits limits_;
  std::string saved_origin_;
};

}  // namespace corvane_test
