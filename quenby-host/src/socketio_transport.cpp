// The WebSocket side of the signalling client. Beast coroutines compile slowly, so they stay in
// this one file behind the plain interface of socketio_client.hpp.
#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.hpp"
#include "base/resolve.hpp"
#include "base/url.hpp"
#include "quenby_host/socketio_client.hpp"
#include "quenby_host/tls.hpp"

namespace quenby_host::socketio_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUse = asio::use_awaitable;

std::string close_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close frame";
  if (reason.reason.empty()) return fmt::format("code {}", static_cast<unsigned>(reason.code));
  return fmt::format("code {}, reason \"{}\"", static_cast<unsigned>(reason.code),
                     std::string(reason.reason.data(), reason.reason.size()));
}

// Abort handles for the per-connection tasks: emitting cancels them; nothing waits for them.
struct Abortable {
  asio::cancellation_signal signal;
  void abort() { signal.emit(asio::cancellation_type::terminal); }
};

// The completion handler of a per-connection task: it holds the task's cancellation signal,
// which must outlive every wait that still refers to its slot.
auto keep_until_done(std::shared_ptr<Abortable> owner) {
  return [owner = std::move(owner)](std::exception_ptr) {};
}

template <typename Ws>
asio::awaitable<void> writer_task(std::shared_ptr<Ws> ws,
                                  std::shared_ptr<base::Receiver<OutboundMessage>> queue) {
  for (;;) {
    error_code ec;
    auto next = co_await queue->recv();
    if (!next) break;
    OutboundMessage msg = std::move(*next);
    if (msg.kind == OutboundMessage::Kind::kPong) {
      co_await ws->async_pong(websocket::ping_data(msg.payload.substr(0, 125)),
                              asio::redirect_error(kUse, ec));
    } else {
      ws->text(true);
      co_await ws->async_write(asio::buffer(msg.payload), asio::redirect_error(kUse, ec));
    }
    if (ec) break;
  }
  // Later emits on this connection fail from here on.
  queue->close();
}

asio::awaitable<void> update_ticker(SocketIoSender sender,
                                    quenby_proto::signaling::VoQuenbyJoinData join,
                                    std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now() + interval;
  for (;;) {
    timer.expires_at(next);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(kUse, ec));
    if (ec) co_return;
    if (!sender.emit_event("voQuenbyUpdateUser", join)) co_return;
    next += interval;  // a late tick is followed at once by the ones it missed
  }
}

// Closes the socket once nothing has arrived for the read limit.
asio::awaitable<void> silence_watch(std::shared_ptr<Clock::time_point> last,
                                    std::shared_ptr<bool> fired, std::chrono::milliseconds limit,
                                    std::function<void()> close) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto deadline = *last + limit;
    if (Clock::now() >= deadline) {
      *fired = true;
      close();
      co_return;
    }
    timer.expires_at(deadline);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(kUse, ec));
    if (ec) co_return;
  }
}

template <typename Ws>
asio::awaitable<base::Error> serve(std::shared_ptr<Ws> ws, std::string uuid, std::string password,
                                   MainLoopSender events, Timings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto [queue_sender, queue_receiver] = base::unbounded<OutboundMessage>();
  auto queue = std::make_shared<base::Receiver<OutboundMessage>>(std::move(queue_receiver));
  SocketIoSender sender(std::move(queue_sender));
  ConnectionProtocol protocol(uuid, password, sender, events);

  auto last = std::make_shared<Clock::time_point>(Clock::now());
  auto timed_out = std::make_shared<bool>(false);
  // Control frames count as traffic too; Beast answers pings with pongs of the same payload.
  ws->control_callback([last](websocket::frame_type, beast::string_view) { *last = Clock::now(); });

  auto writer = std::make_shared<Abortable>();
  auto ticker = std::make_shared<Abortable>();
  auto watch = std::make_shared<Abortable>();
  asio::co_spawn(ex, writer_task(ws, queue),
                 asio::bind_cancellation_slot(writer->signal.slot(), keep_until_done(writer)));
  asio::co_spawn(ex, update_ticker(sender, protocol.join_data(), timings.update_interval),
                 asio::bind_cancellation_slot(ticker->signal.slot(), keep_until_done(ticker)));
  asio::co_spawn(ex,
                 silence_watch(last, timed_out, timings.read_timeout,
                               [ws] {
                                 error_code ignored;
                                 beast::get_lowest_layer(*ws).socket().shutdown(
                                     asio::socket_base::shutdown_both, ignored);
                                 beast::get_lowest_layer(*ws).cancel();
                               }),
                 asio::bind_cancellation_slot(watch->signal.slot(), keep_until_done(watch)));

  // Whatever ends the connection (an error, or the task being aborted), its tasks stop, its
  // senders start failing and the socket is dropped.
  struct Teardown {
    std::shared_ptr<Abortable> ticker, writer, watch;
    std::shared_ptr<base::Receiver<OutboundMessage>> queue;
    std::shared_ptr<Ws> ws;
    ~Teardown() {
      ticker->abort();
      writer->abort();
      watch->abort();
      queue->close();
      error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
  } teardown{ticker, writer, watch, queue, ws};

  base::Error end;
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    buffer.clear();
    co_await ws->async_read(buffer, asio::redirect_error(kUse, ec));
    if (*timed_out) {
      end = base::Error(fmt::format(
          "WebSocket read timed out after {}s without traffic",
          std::chrono::duration_cast<std::chrono::seconds>(timings.read_timeout).count()));
      break;
    }
    if (ec == websocket::error::closed) {
      end = base::Error(fmt::format("WebSocket closed by peer: {}", close_text(ws->reason())));
      break;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated) {
      end = base::Error("WebSocket stream EOF");
      break;
    }
    if (ec) {
      end = base::Error(fmt::format("WebSocket read error: {}", ec.message()));
      break;
    }
    *last = Clock::now();
    if (!ws->got_text()) continue;
    protocol.on_text(beast::buffers_to_string(buffer.data()));
  }

  co_return end;
}

// TCP (trying each address in turn), TLS for wss, the WebSocket handshake, then the connection.
template <typename Ws>
asio::awaitable<base::Error> open_and_serve(
    std::shared_ptr<Ws> ws, const std::vector<asio::ip::tcp::endpoint>& endpoints,
    Clock::time_point deadline, const std::string& host_header, const std::string& target,
    std::string uuid, std::string password, MainLoopSender events, Timings timings) {
  error_code ec;
  auto& tcp = beast::get_lowest_layer(*ws);
  tcp.expires_at(deadline);
  co_await tcp.async_connect(endpoints, asio::redirect_error(kUse, ec));
  if (ec) co_return base::Error(ec.message());
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(kUse, ec));
    if (ec) co_return base::Error(ec.message());
  }
  // From here the WebSocket keeps its own time limits: a handshake limit, no idle limit and no
  // pings of its own (the host only answers).
  tcp.expires_never();
  ws->set_option(websocket::stream_base::timeout{
      std::chrono::duration_cast<std::chrono::seconds>(timings.connect_timeout),
      websocket::stream_base::none(), false});
  co_await ws->async_handshake(host_header, target, asio::redirect_error(kUse, ec));
  if (ec) co_return base::Error(ec.message());
  co_return co_await serve(ws, std::move(uuid), std::move(password), std::move(events), timings);
}

}  // namespace

asio::awaitable<base::Error> run_socketio_host_loop(std::string base_url, std::string uuid,
                                                    std::string password, MainLoopSender events,
                                                    Timings timings) {
  auto url_text = build_socketio_ws_url(base_url);
  if (!url_text) co_return url_text.error();
  auto url = base::Url::parse(*url_text);
  if (!url) co_return url.error();
  auto ex = co_await asio::this_coro::executor;

  std::string host(url->host());
  std::string resolve_host(url->host_address());
  auto port = url->port_or_default();
  if (!port) co_return base::Error(fmt::format("unsupported URL scheme `{}`", url->scheme()));
  std::string host_header = url->port() ? fmt::format("{}:{}", host, *port) : host;
  std::string target = fmt::format("/socket.io/?{}", url->query().value_or(""));
  bool tls = url->scheme() == "wss";

  auto deadline = Clock::now() + timings.connect_timeout;
  auto addresses = co_await base::lookup_host(resolve_host, timings.connect_timeout);
  if (!addresses) co_return addresses.error();
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.emplace_back(a, *port);

  if (!tls) {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(ex);
    co_return co_await open_and_serve(ws, endpoints, deadline, host_header, target, std::move(uuid),
                                      std::move(password), std::move(events), timings);
  }
  auto ctx = make_client_tls_context();
  if (!ctx) co_return ctx.error();
  auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ex, **ctx);
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), resolve_host.c_str()))
    co_return base::Error("TLS server name could not be set");
  ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(resolve_host));
  co_return co_await open_and_serve(ws, endpoints, deadline, host_header, target, std::move(uuid),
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
