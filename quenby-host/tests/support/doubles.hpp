// Test doubles of the platform layer and the peer session, recording what the host asks of them.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quenby_host/ports.hpp"

namespace quenby_host::testing {

// What every double did, in order, as short texts ("create:g1", "close:g1", "release", ...).
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lk(mutex);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mutex);
    return entries;
  }
  std::size_t count(const std::string& e) {
    std::lock_guard lk(mutex);
    return std::count(entries.begin(), entries.end(), e);
  }
};

class FakeController final : public ports::PlatformController {
 public:
  explicit FakeController(std::shared_ptr<Journal> j,
                          std::vector<ports::CaptureTarget> targets = {})
      : journal_(std::move(j)), targets_(std::move(targets)) {}
  void release_all_inputs() override { journal_->add("release"); }
  std::vector<ports::CaptureTarget> enumerate_ordered_targets() override { return targets_; }

 private:
  std::shared_ptr<Journal> journal_;
  std::vector<ports::CaptureTarget> targets_;
};

class FakePlatform final : public ports::Platform {
 public:
  explicit FakePlatform(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  bool trusted = false;
  std::vector<ports::CaptureTarget> targets;
  bool check_accessibility_permission(bool prompt) override {
    journal_->add(prompt ? "accessibility:prompt" : "accessibility");
    return trusted;
  }
  void ensure_platform_permissions(bool prompt, bool to_stderr) override {
    journal_->add(fmt::format("permissions:{}:{}", prompt, to_stderr));
  }
  std::shared_ptr<ports::PlatformController> new_controller() override {
    return std::make_shared<FakeController>(journal_, targets);
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeSession final : public ports::PeerSession {
 public:
  FakeSession(std::shared_ptr<Journal> j, std::string id, std::string desk_user)
      : journal_(std::move(j)), id_(std::move(id)), desk_user_(std::move(desk_user)) {}

  ports::PeerConnectionState state = ports::PeerConnectionState::kNew;
  bool fail_answer = false;
  bool has_remote = false;

  const std::string& grant_id() const override { return id_; }
  const std::string& desk_user_uuid() const override { return desk_user_; }
  ports::PeerConnectionState connection_state() const override { return state; }
  bool has_remote_description() const override { return has_remote; }
  boost::asio::awaitable<base::Result<>> set_remote_description(
      ports::SessionDescription d) override {
    if (fail_answer) co_return base::fail("answer refused");
    has_remote = true;
    journal_->add("answer:" + id_ + ":" + d.type + ":" + d.sdp);
    co_return base::Result<>{};
  }
  boost::asio::awaitable<base::Result<>> add_ice_candidate(ports::CandidateInit c) override {
    journal_->add("candidate:" + id_ + ":" + c.candidate + ":" +
                  (c.sdp_m_line_index ? std::to_string(*c.sdp_m_line_index) : "-") + ":" +
                  c.sdp_mid.value_or("-"));
    co_return base::Result<>{};
  }
  void request_keyframe() override { journal_->add("keyframe:" + id_); }
  ports::HeldCandidates& held_candidates() override { return held_; }
  boost::asio::awaitable<base::Result<>> send_offer(
      socketio_client::SocketIoSender sender) override {
    journal_->add("offer:" + id_);
    quenby_proto::signaling::WebRtcSignalRelayData relay;
    relay.session_id = id_;
    relay.sdp = nlohmann::json{{"type", "offer"}, {"sdp", "v=0 fake offer"}};
    co_return sender.emit_event("nativeWebRtcOffer", relay);
  }
  boost::asio::awaitable<void> close() override {
    journal_->add("close:" + id_);
    co_return;
  }
  void on_connection_lost(std::function<void()> handler) override {
    std::lock_guard lock(lost_mutex_);
    lost_ = std::move(handler);
  }
  // What the stack calls when the connection fails for good (from another thread); may outlive
  // the session.
  std::function<void()> lost_handler() {
    std::lock_guard lock(lost_mutex_);
    return lost_;
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string id_;
  std::string desk_user_;
  ports::HeldCandidates held_;
  std::mutex lost_mutex_;
  std::function<void()> lost_;
};

class FakeSessions final : public ports::PeerSessionFactory {
 public:
  explicit FakeSessions(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  // The live doubles by grant id (the loop owns them; valid while in its map).
  std::map<std::string, FakeSession*> made;
  // Starts of these grant ids wait for a wake-up before they make anything (a slow ICE-server
  // request or name lookup). Filled before the loop runs.
  std::map<std::string, std::shared_ptr<base::Notify>> gates;

  boost::asio::awaitable<base::Result<std::unique_ptr<ports::PeerSession>>> create_and_start(
      quenby_proto::signaling::VoQuenbyStartRemoteResult result, const config::HostConfig&,
      std::shared_ptr<http::HttpClient>, socketio_client::SocketIoSender sender,
      std::shared_ptr<ports::PlatformController>, ports::StartStop stop) override {
    if (!result.session) co_return base::fail("Missing session grant in voQuenbyStartRemoteResult");
    if (!result.data) co_return base::fail("Missing data in voQuenbyStartRemoteResult");
    if (auto gate = gates.find(result.session->id); gate != gates.end()) {
      const std::shared_ptr<base::Notify> wait = gate->second;
      co_await wait->notified();
    }
    if (stop && stop->load()) {
      journal_->add("stopped:" + result.session->id);
      co_return base::fail("session start stopped");
    }
    journal_->add("create:" + result.session->id);
    auto s =
        std::make_unique<FakeSession>(journal_, result.session->id, result.data->desk_user_uuid);
    if (result.session->offerer) (void)co_await s->send_offer(sender);
    made[result.session->id] = s.get();
    co_return std::unique_ptr<ports::PeerSession>(std::move(s));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace quenby_host::testing
