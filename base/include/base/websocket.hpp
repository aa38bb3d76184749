// A WebSocket client, plain (ws://) or TLS (wss://).
//
// Reading is cancel-safe: a task of the socket's own reads frames one at a time into a small
// queue, and read() takes the next whole message from it, so a read() that loses a race (or is
// timed out) loses nothing and leaves the connection intact. Writes are serialised (any task may
// write); a write that makes no progress for `write_stall` closes the connection, and so does
// cancelling a write half done. Pings from the peer are answered by the socket itself.
//
// Usage:
//   base::WebSocketOptions opt;
//   opt.headers = {{"Authorization", "Bearer " + token}};
//   opt.on_control = [&](base::ControlFrame kind, std::string_view) { last_seen = now(); };
//   BASE_CO_TRY(auto ws, co_await base::WebSocket::connect("wss://host/path?x=1", opt));
//   BASE_CO_CHECK(co_await ws->write_text(R"({"id":1})"));
//   auto r = co_await base::race(ws->read(), stop.notified());   // read() may lose: nothing is
//   lost
//   ... std::get<0>(r) is Result<WebSocketMessage>: .text says text or binary, .data the payload
//   co_await ws->close(1000, "bye");   // or just drop it: the socket is closed, its tasks aborted
//
// read() errors end the connection: "closed by peer" (close_reason() tells the code and reason),
// "timed out" (idle time-out), "stream EOF", "message too big", "write stalled", "closed" (after
// close()), or the transport's own text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace boost::asio::ssl {
class context;
}

namespace base {

enum class ControlFrame { ping, pong, close };

inline constexpr std::string_view kWebSocketClosedByPeer = "closed by peer";
inline constexpr std::string_view kWebSocketEof = "stream EOF";
inline constexpr std::string_view kWebSocketTooBig = "message too big";
inline constexpr std::string_view kWebSocketWriteStalled = "write stalled";

struct WebSocketOptions {
  using Duration = std::chrono::steady_clock::duration;
  // Covers the name lookup, TCP, TLS and the upgrade; also bounds the closing handshake.
  Duration handshake_timeout = std::chrono::seconds(30);
  // Closes the connection once nothing (data or control) has arrived for this long; none: off.
  std::optional<Duration> idle_timeout = std::nullopt;
  // With an idle time-out: send a ping after half of it without traffic.
  bool auto_ping = false;
  // A write that moves no bytes for this long closes the connection.
  Duration write_stall = std::chrono::seconds(30);
  std::size_t max_message_size = 16 * 1024 * 1024;
  // TCP_NODELAY: small request/reply exchanges go out without waiting for earlier ACKs.
  bool no_delay = false;
  // Extra request headers of the upgrade (e.g. Authorization).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent only when set.
  std::optional<std::string> origin = std::nullopt;
  // Called on the socket's reading task for every ping, pong and close frame that arrives (pings
  // are answered already); keep it short and thread-safe.
  std::function<void(ControlFrame, std::string_view payload)> on_control = {};
  // Messages read ahead of read(); the reading task waits while the queue is full.
  std::size_t read_ahead = 8;
  // TLS context for wss (default: base::tls::client_context()).
  std::shared_ptr<boost::asio::ssl::context> tls = nullptr;
};

struct WebSocketMessage {
  bool text = true;
  std::string data;
};

struct WebSocketClose {
  std::uint16_t code = 0;  // 0: no close frame (yet)
  std::string reason;
};

class WebSocket {
 public:
  // Connects to a ws:// or wss:// URL. Errors: the URL's, "timed out" (handshake_timeout), the
  // lookup's, TCP's, TLS's or the upgrade's text.
  static Awaitable<Result<std::unique_ptr<WebSocket>>> connect(std::string url,
                                                               WebSocketOptions options);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message. Once it fails, the connection is over and every later read fails the same.
  Awaitable<Result<WebSocketMessage>> read();
  Awaitable<Result<void>> write_text(std::string_view data);
  Awaitable<Result<void>> write_binary(std::string_view data);
  Awaitable<Result<void>> ping(std::string_view payload = {});
  Awaitable<Result<void>> pong(std::string_view payload = {});
  // Sends a close frame and waits (up to handshake_timeout) for the peer's; the reading task
  // consumes what arrives meanwhile. Code 0 sends the frame without code or reason.
  Awaitable<Result<void>> close(std::uint16_t code, std::string_view reason = {});

  // The peer's close frame, once one arrived.
  WebSocketClose close_reason() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// What a client reads from bytes a server sent after its answer to the upgrade: messages through
// the same frame reader, limit and control-frame handling as a connection, until the first
// failure (or "stream EOF" once the bytes are used up). For fuzzing and tests of the reader.
struct WebSocketReplay {
  bool upgraded = false;
  std::vector<WebSocketMessage> messages;
  std::vector<std::pair<ControlFrame, std::string>> controls;
  Error end;
  WebSocketClose close;
};
WebSocketReplay replay_websocket(std::string_view server_bytes,
                                 std::size_t max_message_size = 16 * 1024 * 1024);

}  // namespace base
