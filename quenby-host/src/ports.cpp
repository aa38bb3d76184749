#include "quenby_host/ports.hpp"

namespace quenby_host::ports {
namespace {

class IdleController final : public PlatformController {
 public:
  void release_all_inputs() override {}
  std::vector<CaptureTarget> enumerate_ordered_targets() override { return {}; }
};

class UnavailablePlatform final : public Platform {
 public:
  bool check_accessibility_permission(bool) override { return false; }
  void ensure_platform_permissions(bool, bool) override {}
  std::shared_ptr<PlatformController> new_controller() override {
    return std::make_shared<IdleController>();
  }
};

class UnavailableSessions final : public PeerSessionFactory {
 public:
  boost::asio::awaitable<base::Result<std::unique_ptr<PeerSession>>> create_and_start(
      quenby_proto::signaling::VoQuenbyStartRemoteResult, const config::HostConfig&,
      std::shared_ptr<http::HttpClient>, socketio_client::SocketIoSender,
      std::shared_ptr<PlatformController>, StartStop) override {
    co_return base::fail("WebRTC peer sessions are not available in this build");
  }
};

}  // namespace

std::shared_ptr<Platform> unavailable_platform() { return std::make_shared<UnavailablePlatform>(); }
std::shared_ptr<PeerSessionFactory> unavailable_peer_sessions() {
  return std::make_shared<UnavailableSessions>();
}

}  // namespace quenby_host::ports
