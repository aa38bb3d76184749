// The WebSocket side of the signalling client, on the shared WebSocket client of base/.
#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/websocket.hpp"
#include "quenby_host/socketio_client.hpp"

namespace quenby_host::socketio_client {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUse = asio::use_awaitable;

std::string close_text(const base::WebSocketClose& reason) {
  if (reason.code == 0) return "no close frame";
  if (reason.reason.empty()) return fmt::format("code {}", reason.code);
  return fmt::format("code {}, reason \"{}\"", reason.code, reason.reason);
}

base::Error read_end(const base::Error& e, const base::WebSocket& ws, const Timings& timings) {
  const auto& text = e.text();
  if (text == base::kTimedOut)
    return base::Error(fmt::format(
        "WebSocket read timed out after {}s without traffic",
        std::chrono::duration_cast<std::chrono::seconds>(timings.read_timeout).count()));
  if (text == base::kWebSocketClosedByPeer)
    return base::Error(fmt::format("WebSocket closed by peer: {}", close_text(ws.close_reason())));
  if (text == base::kWebSocketEof) return base::Error("WebSocket stream EOF");
  return base::Error(fmt::format("WebSocket read error: {}", text));
}

base::Awaitable<void> writer_task(std::shared_ptr<base::WebSocket> ws,
                                  std::shared_ptr<base::Receiver<OutboundMessage>> queue) {
  for (;;) {
    auto next = co_await queue->recv();
    if (!next) break;
    OutboundMessage msg = std::move(*next);
    base::Result<void> sent;
    if (msg.kind == OutboundMessage::Kind::kPong)
      sent = co_await ws->pong(std::string_view(msg.payload).substr(0, 125));
    else
      sent = co_await ws->write_text(msg.payload);
    if (!sent) break;
  }
  // Later emits on this connection fail from here on.
  queue->close();
}

base::Awaitable<void> update_ticker(SocketIoSender sender,
                                    quenby_proto::signaling::VoQuenbyJoinData join,
                                    std::chrono::milliseconds interval) {
  auto next = Clock::now() + interval;
  for (;;) {
    co_await base::sleep_until(next);
    if (!sender.emit_event("voQuenbyUpdateUser", join)) co_return;
    next += interval;  // a late tick is followed at once by the ones it missed
  }
}

asio::awaitable<base::Error> serve(std::shared_ptr<base::WebSocket> ws, std::string uuid,
                                   std::string password, MainLoopSender events, Timings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto [queue_sender, queue_receiver] = base::unbounded<OutboundMessage>();
  auto queue = std::make_shared<base::Receiver<OutboundMessage>>(std::move(queue_receiver));
  SocketIoSender sender(std::move(queue_sender));
  ConnectionProtocol protocol(uuid, password, sender, events);

  // Whatever ends the connection (an error, or this task being aborted), its tasks stop with it
  // and its senders start failing.
  auto writer = base::spawn(ex, writer_task(ws, queue));
  auto ticker =
      base::spawn(ex, update_ticker(sender, protocol.join_data(), timings.update_interval));
  struct CloseQueue {
    std::shared_ptr<base::Receiver<OutboundMessage>> queue;
    ~CloseQueue() { queue->close(); }
  } close_queue{queue};

  for (;;) {
    auto message = co_await ws->read();
    if (!message) co_return read_end(message.error(), *ws, timings);
    if (!message->text) continue;
    protocol.on_text(std::move(message->data));
  }
}

}  // namespace

asio::awaitable<base::Error> run_socketio_host_loop(std::string base_url, std::string uuid,
                                                    std::string password, MainLoopSender events,
                                                    Timings timings) {
  auto url = build_socketio_ws_url(base_url);
  if (!url) co_return url.error();
  // A handshake limit; no idle pings of its own (the host only answers), and silence for the
  // read limit (control frames count as traffic) ends the connection.
  base::WebSocketOptions options;
  options.handshake_timeout = timings.connect_timeout;
  options.idle_timeout = timings.read_timeout;
  options.auto_ping = false;
  auto ws = co_await base::WebSocket::connect(*url, std::move(options));
  if (!ws) co_return ws.error();
  co_return co_await serve(std::shared_ptr<base::WebSocket>(std::move(*ws)), std::move(uuid),
                           std::move(password), std::move(events), timings);
}

asio::awaitable<void> run_signaling_supervisor(std::string base_url, std::string uuid,
                                               std::string password, MainLoopSender events,
                                               Timings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto started = Clock::now();
    base::Error end = co_await run_socketio_host_loop(base_url, uuid, password, events, timings);
    auto wait = reconnect_wait(Clock::now() - started, timings);
    base::log::warn("quenby_host::socketio_client",
                    fmt::format("Signaling WebSocket disconnected ({}), reconnecting in {}ms...",
                                end.text(), wait.count()));
    timer.expires_after(wait);
    co_await timer.async_wait(kUse);
  }
}

}  // namespace quenby_host::socketio_client
