// The host's peer session: one WebRTC connection per controller, started by the main loop through
// the session factory of ports.hpp.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenby_host/peer_session.hpp"
#include "quenby_host/peer_session_messages.hpp"
#include "quenby_host/ports.hpp"
#include "rtc/api.hpp"

namespace quenby_platform {
class PlatformController;
}
namespace quenby_media {
class VideoActivityLease;
}
namespace quenby_media::mac_capture {
struct CaptureSources;
}

namespace quenby_host::peer_session {

struct SessionOptions {
  IceSettings ice;
  RelaySettings relays;
  // Local addresses for host candidates (tests in a namespace or on loopback); empty: all.
  std::vector<std::string> interface_addresses;
  std::chrono::milliseconds watcher_interval{1000};
  // Where the pipeline takes its pictures (null: the desktop).
  std::shared_ptr<const quenby_media::mac_capture::CaptureSources> capture_sources;
};

// The ICE settings of one start: `base` with the configured fallback STUN server.
IceSettings ice_settings_for(IceSettings base, const config::HostConfig& config);

// The session's capture and frame pump threads and its side tasks.
struct VideoSendTask;
struct SessionShared;
// What an offer needs, shared with the frame pump for the offer it makes itself.
struct Offerer;

class HostPeerSession final : public ports::PeerSession {
 public:
  ~HostPeerSession() override;

  const std::string& grant_id() const override { return grant_.id; }
  const std::string& desk_user_uuid() const override { return desk_user_uuid_; }
  ports::PeerConnectionState connection_state() const override;
  bool has_remote_description() const override;
  boost::asio::awaitable<base::Result<>> set_remote_description(
      ports::SessionDescription description) override;
  boost::asio::awaitable<base::Result<>> add_ice_candidate(ports::CandidateInit candidate) override;
  void request_keyframe() override;
  ports::HeldCandidates& held_candidates() override { return pending_candidates_; }
  boost::asio::awaitable<base::Result<>> send_offer(
      socketio_client::SocketIoSender sender) override;
  boost::asio::awaitable<void> close() override;
  void on_connection_lost(std::function<void()> handler) override;

  const std::shared_ptr<rtc::PeerConnection>& peer_connection() const { return peer_connection_; }
  const std::shared_ptr<quenby_media::H264CapturePipeline>& pipeline() const { return pipeline_; }
  const std::vector<rtc::turn_tcp::TurnTcpBridge>& turn_bridges() const { return turn_bridges_; }

 private:
  friend class SessionFactory;
  HostPeerSession() = default;

  quenby_proto::signaling::SignalingSessionGrant grant_;
  std::string room_id_;
  std::string desk_user_uuid_;
  std::vector<rtc::turn_tcp::TurnTcpBridge> turn_bridges_;
  std::shared_ptr<rtc::PeerConnection> peer_connection_;
  std::shared_ptr<quenby_media::H264CapturePipeline> pipeline_;
  ports::HeldCandidates pending_candidates_;
  std::shared_ptr<Offerer> offerer_;
  struct LostConnection;
  std::shared_ptr<LostConnection> lost_;
  std::shared_ptr<SessionShared> shared_;
  // Last: destroyed first, so the pump stops before the track and connection go.
  std::shared_ptr<VideoSendTask> video_task_;
};

class SessionFactory final : public ports::PeerSessionFactory {
 public:
  // `controller` is the process's one platform controller (null: no targets, no input).
  SessionFactory(std::shared_ptr<quenby_platform::PlatformController> controller,
                 SessionOptions options = {});
  // The controller is asked for at the first start (the program's platform makes it on first
  // use).
  struct ControllerSource {
    std::function<std::shared_ptr<quenby_platform::PlatformController>()> get;
  };
  explicit SessionFactory(ControllerSource controller_source, SessionOptions options = {});

  boost::asio::awaitable<base::Result<std::unique_ptr<ports::PeerSession>>> create_and_start(
      quenby_proto::signaling::VoQuenbyStartRemoteResult result, const config::HostConfig& config,
      std::shared_ptr<http::HttpClient> http, socketio_client::SocketIoSender sender,
      std::shared_ptr<ports::PlatformController> platform, ports::StartStop stop) override;

  // The same with the ICE-server request given (tests).
  boost::asio::awaitable<base::Result<std::unique_ptr<HostPeerSession>>> start(
      quenby_proto::signaling::VoQuenbyStartRemoteResult result, const config::HostConfig& config,
      IceRequest ice, socketio_client::SocketIoSender sender, ports::StartStop stop = nullptr);

  // The starts in progress.
  struct Starts;

 private:
  // The start's steps from the ICE servers to the offer; on failure the caller closes the
  // session.
  boost::asio::awaitable<base::Result<>> connect(
      HostPeerSession& session, const config::HostConfig& config, IceRequest ice,
      socketio_client::SocketIoSender sender, ports::StartStop stop,
      std::vector<quenby_media::Codec> order,
      std::shared_ptr<quenby_media::VideoActivityLease> lease);

  std::shared_ptr<quenby_platform::PlatformController> controller_;
  ControllerSource controller_source_;
  SessionOptions options_;
  std::shared_ptr<Starts> starts_;
};

// The ICE-server request through the host's HTTP client, with the bearer token.
IceRequest http_ice_request(std::shared_ptr<http::HttpClient> http);

std::string_view state_name(rtc::PeerConnectionState state);

}  // namespace quenby_host::peer_session
