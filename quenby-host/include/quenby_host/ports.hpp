// What the host's start-up, one-shots and main loop need of the platform layer and of the peer
// session, as interfaces. The real platform layer and peer sessions plug in behind them; tests
// use doubles.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/http_client.hpp"
#include "quenby_host/socketio_client.hpp"
#include "quenby_proto/signaling.hpp"
#include "quenby_proto/window.hpp"

namespace quenby_host::ports {

// One capture target as the window list reads it.
struct CaptureTarget {
  quenby_proto::window::RemoteWindowSource window;
  std::optional<std::string> application;  // the target's own application text
  std::optional<std::uint32_t> pid;
  std::uint64_t native_id = 0;  // window number, or display id for a screen
  bool screen = false;
};

// The one controller of a host process (input state, capture targets).
class PlatformController {
 public:
  virtual ~PlatformController() = default;
  // Key-up for every held key, modifier reset, then right and left mouse buttons if held.
  virtual void release_all_inputs() = 0;
  // Every screen first, then every window.
  virtual std::vector<CaptureTarget> enumerate_ordered_targets() = 0;
};

// The permission queries and the controller factory.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual bool check_accessibility_permission(bool prompt) = 0;
  virtual void ensure_platform_permissions(bool prompt, bool to_stderr) = 0;
  virtual std::shared_ptr<PlatformController> new_controller() = 0;
  // Why there is no desktop to list or capture, when there is none.
  virtual std::optional<std::string> desktop_error() { return std::nullopt; }
};

enum class PeerConnectionState {
  kUnspecified,
  kNew,
  kConnecting,
  kConnected,
  kDisconnected,
  kFailed,
  kClosed
};

// A remote ICE candidate as added to a peer connection.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  std::optional<std::string> username_fragment;  // always absent here
  friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};

// A remote session description ("type" and "sdp").
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// Remote candidates that came before the answer; only the main loop fills and empties them.
struct HeldCandidates {
  base::AsyncMutex mutex;
  std::vector<CandidateInit> list;
};

// One WebRTC session with one controller.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual const std::string& grant_id() const = 0;
  virtual const std::string& desk_user_uuid() const = 0;
  virtual PeerConnectionState connection_state() const = 0;
  virtual bool has_remote_description() const = 0;
  virtual boost::asio::awaitable<base::Result<>> set_remote_description(
      SessionDescription description) = 0;
  virtual boost::asio::awaitable<base::Result<>> add_ice_candidate(CandidateInit candidate) = 0;
  // The capture pipeline's keyframe request.
  virtual void request_keyframe() = 0;
  virtual HeldCandidates& held_candidates() = 0;
  // Creates an offer, sets it locally and emits "nativeWebRtcOffer" through `sender`.
  virtual boost::asio::awaitable<base::Result<>> send_offer(
      socketio_client::SocketIoSender sender) = 0;
  // Aborts the video task, then closes the peer connection; errors are absorbed.
  virtual boost::asio::awaitable<void> close() = 0;
  // Called (on any thread, at most once) when the connection has failed for good.
  virtual void on_connection_lost(std::function<void()> handler) { (void)handler; }
};

// Set while a start is still in progress when it is no longer wanted (newer starts made it one
// too many): the start gives up before its capture runs, and what it made goes with it.
using StartStop = std::shared_ptr<const std::atomic<bool>>;

class PeerSessionFactory {
 public:
  virtual ~PeerSessionFactory() = default;
  // Sends the offer before returning when the grant says the host is the offerer. Fails when
  // `stop` (if any) is set before the start is done.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<PeerSession>>> create_and_start(
      quenby_proto::signaling::VoQuenbyStartRemoteResult result, const config::HostConfig& config,
      std::shared_ptr<http::HttpClient> http, socketio_client::SocketIoSender sender,
      std::shared_ptr<PlatformController> platform, StartStop stop) = 0;
};

// Stand-ins used until the platform layer and the peer session are wired in: no accessibility
// trust, no targets, a controller that holds nothing, and sessions that cannot start.
std::shared_ptr<Platform> unavailable_platform();
std::shared_ptr<PeerSessionFactory> unavailable_peer_sessions();

}  // namespace quenby_host::ports
