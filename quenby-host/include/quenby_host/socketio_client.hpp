// The Socket.IO (Engine.IO 4, WebSocket transport only) signalling client of the host agent:
// one connection at a time, a sender handle per connection, and a supervisor that reconnects
// for ever.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "quenby_proto/signaling.hpp"

namespace quenby_host::socketio_client {

// Every time limit of this module, so tests can shorten them.
struct Timings {
  std::chrono::milliseconds read_timeout{45'000};     // silence that ends a connection
  std::chrono::milliseconds update_interval{2'000};   // "voQuenbyUpdateUser" period
  std::chrono::milliseconds short_connection{5'000};  // a connection shorter than this...
  std::chrono::milliseconds wait_after_short{3'000};  // ...waits this long before the next
  std::chrono::milliseconds wait_after_long{200};     // any other waits this long
  std::chrono::milliseconds connect_timeout{30'000};  // TCP, TLS and WebSocket handshake
};

inline constexpr std::string_view kSenderClosed = "Socket.IO 发送通道已关闭";

struct Connected {
  std::string sid;
};
struct StartRemoteResult {
  quenby_proto::signaling::VoQuenbyStartRemoteResult result;
};
struct Answer {
  quenby_proto::signaling::WebRtcSignalRelayData relay;
};
struct Candidate {
  quenby_proto::signaling::WebRtcSignalRelayData relay;
};
struct Restart {
  quenby_proto::signaling::WebRtcSignalRelayData relay;
};
struct SessionEnded {
  quenby_proto::signaling::VoQuenbySessionEndedEvent event;
};
using InboundSignalingEvent =
    std::variant<Connected, StartRemoteResult, Answer, Candidate, Restart, SessionEnded>;

// One outbound WebSocket message: a text frame, or a pong carrying the ping's payload.
struct OutboundMessage {
  enum class Kind { kText, kPong } kind = Kind::kText;
  std::string payload;
};

// The outbound handle of one connection. Copies share the connection's queue; once the
// connection's writer has ended, every emit fails with kSenderClosed.
class SocketIoSender {
 public:
  SocketIoSender() = default;
  explicit SocketIoSender(base::UnboundedSender<OutboundMessage> queue)
      : queue_(std::make_shared<base::UnboundedSender<OutboundMessage>>(std::move(queue))) {}

  base::Result<> emit_event(std::string_view name,
                            const quenby_proto::signaling::VoQuenbyJoinData& payload) const;
  base::Result<> emit_event(std::string_view name,
                            const quenby_proto::signaling::WebRtcSignalRelayData& payload) const;
  // Queues one message without waiting; false when the writer has ended.
  bool queue(OutboundMessage message) const;

 private:
  std::shared_ptr<base::UnboundedSender<OutboundMessage>> queue_;
};

// The "42" frame text for an event with an already built envelope.
std::string event_frame(std::string_view name, const nlohmann::json& envelope);

using MainLoopItem = std::pair<SocketIoSender, InboundSignalingEvent>;
// The main-loop queue: unbounded, many producers (each connection), one consumer (the loop).
using MainLoopSender = base::UnboundedSender<MainLoopItem>;
using MainLoopReceiver = base::Receiver<MainLoopItem>;

// The WebSocket URL of a signalling base: scheme ws/wss, path "/socket.io/", Engine.IO query.
base::Result<std::string> build_socketio_ws_url(std::string_view base_url);

// An inbound event name and payload as a typed event, or none when unknown or unreadable.
std::optional<InboundSignalingEvent> parse_inbound_event(std::string_view name,
                                                         const nlohmann::json& payload);

// The per-connection protocol, apart from the socket: what to send and post for each inbound
// text frame.
class ConnectionProtocol {
 public:
  ConnectionProtocol(std::string uuid, std::string password, SocketIoSender sender,
                     MainLoopSender events)
      : uuid_(std::move(uuid)),
        password_(std::move(password)),
        sender_(std::move(sender)),
        events_(std::move(events)) {}

  void on_text(std::string_view text);
  const std::string& session_id() const { return sid_; }
  quenby_proto::signaling::VoQuenbyJoinData join_data() const;

 private:
  void on_connect_ack(std::string_view payload);
  void on_event(std::string_view payload);

  std::string uuid_;
  std::string password_;
  SocketIoSender sender_;
  MainLoopSender events_;
  std::string sid_;
};

// Holds one connection until it ends; always ends with an error.
boost::asio::awaitable<base::Error> run_socketio_host_loop(std::string base_url, std::string uuid,
                                                           std::string password,
                                                           MainLoopSender events,
                                                           Timings timings = {});

// The wait before the next connection, given how long the last attempt lasted.
std::chrono::milliseconds reconnect_wait(std::chrono::steady_clock::duration lived,
                                         const Timings& timings);

// Runs connections one after another for ever, logging each end.
boost::asio::awaitable<void> run_signaling_supervisor(std::string base_url, std::string uuid,
                                                      std::string password, MainLoopSender events,
                                                      Timings timings = {});

}  // namespace quenby_host::socketio_client
