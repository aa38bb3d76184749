// Beast's WebSocket coroutines compile slowly: they stay in this one file. Every operation on the
// stream runs on the socket's own strand (Beast's streams are not thread-safe); callers' tasks
// reach it through on_strand().
#include "base/websocket.hpp"

#include <fmt/format.h>

#include <openssl/evp.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <span>
#include <variant>

#include "base/base64.hpp"
#include "base/resolve.hpp"
#include "base/sync.hpp"
#include "base/tls.hpp"
#include "base/url.hpp"

namespace base {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr std::size_t kChunk = 64 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

Error transport_error(const error_code& ec) {
  if (ec == websocket::error::closed) return Error(std::string(kWebSocketClosedByPeer));
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
      ec == ssl::error::stream_truncated)
    return Error(std::string(kWebSocketEof));
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return Error(std::string(kWebSocketTooBig));
  if (ec == beast::error::timeout) return Error(std::string(kTimedOut));
  return Error(ec.message());
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Executor strand;
  WebSocketOptions opt;
  std::shared_ptr<ssl::context> tls;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::atomic<std::int64_t> last_rx{0};

  std::mutex mutex;
  std::optional<Error> failure;  // the first reason the connection ended
  WebSocketClose peer_close;
  bool closing = false;

  // Two one-slot queues used as locks: one message write, and one control frame, at a time.
  std::optional<Sender<std::monostate>> write_lock_tx, control_lock_tx;
  std::optional<Receiver<std::monostate>> write_lock_rx, control_lock_rx;

  std::optional<Receiver<Result<WebSocketMessage>>> inbox;
  Task<void> reader, watchdog;

  Impl(Executor s, WebSocketOptions o) : strand(std::move(s)), opt(std::move(o)) {
    auto [wtx, wrx] = bounded<std::monostate>(1);
    write_lock_tx.emplace(std::move(wtx));
    write_lock_rx.emplace(std::move(wrx));
    auto [ctx, crx] = bounded<std::monostate>(1);
    control_lock_tx.emplace(std::move(ctx));
    control_lock_rx.emplace(std::move(crx));
  }

  // Runs `body` on the socket's strand and returns its result to the caller's executor.
  // The hop carries no cancellation: Asio 1.81's co_spawn forwards one through a post that can
  // outlive the spawned coroutine (a crash under load). A cancelled caller drops the connection
  // instead, which ends whatever the body waits for; a half-done frame leaves the stream unusable
  // anyway.
  template <typename T>
  Awaitable<T> on_strand(Awaitable<T> body) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = cs.slot();
    if (slot.is_connected()) {
      slot.assign([self = weak_from_this()](asio::cancellation_type) {
        if (auto s = self.lock()) s->drop_connection_later(s);
      });
    }
    struct ClearSlot {
      asio::cancellation_slot& slot;
      ~ClearSlot() {
        if (slot.is_connected()) slot.clear();
      }
    } clear{slot};
    co_return co_await asio::co_spawn(
        strand, std::move(body),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable_t<Executor>{}));
  }

  template <typename F>
  auto visit(F&& f) {
    return std::visit([&](auto& p) { return f(*p); }, ws);
  }

  void stamp() { last_rx.store(now_ticks(), std::memory_order_relaxed); }

  // Records why the connection ended (the first reason wins) and gives the reason to report.
  Error fail_with(Error e) {
    std::lock_guard lk(mutex);
    if (!failure) failure = std::move(e);
    return *failure;
  }
  std::optional<Error> failed() {
    std::lock_guard lk(mutex);
    return failure;
  }

  // Drops the TCP connection at once: pending operations end with an error. On the strand.
  void drop_connection() {
    visit([](auto& s) {
      error_code ignored;
      auto& sock = beast::get_lowest_layer(s).socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
  }
  void drop_connection_later(std::shared_ptr<Impl> self) {
    asio::post(strand, [self = std::move(self)] { self->drop_connection(); });
  }
};

namespace {

// Reads one whole message, a frame piece at a time, stamping each arrival.
template <typename Ws>
Awaitable<Result<WebSocketMessage>> read_message(WebSocket::Impl& impl, Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(buffer, kChunk, kTuple);
    if (ec) {
      if (ec == websocket::error::closed) {
        std::lock_guard lk(impl.mutex);
        impl.peer_close.code = static_cast<std::uint16_t>(ws.reason().code);
        impl.peer_close.reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
      }
      co_return fail(impl.fail_with(transport_error(ec)));
    }
    impl.stamp();
    if (ws.is_message_done()) break;
  }
  co_return WebSocketMessage{ws.got_text(), beast::buffers_to_string(buffer.data())};
}

Awaitable<void> reader_main(std::shared_ptr<WebSocket::Impl> impl,
                            Sender<Result<WebSocketMessage>> tx) {
  for (;;) {
    auto msg =
        co_await impl->on_strand(impl->visit([&](auto& ws) { return read_message(*impl, ws); }));
    bool end = !msg;
    if (end) {
      // A failure found elsewhere (idle time-out, stalled write, close()) is the real reason.
      if (auto f = impl->failed()) msg = fail(*f);
    }
    if (!co_await tx.send(std::move(msg))) co_return;
    if (end) co_return;
  }
}

Awaitable<void> watchdog_main(std::shared_ptr<WebSocket::Impl> impl) {
  const auto idle = *impl->opt.idle_timeout;
  std::int64_t pinged_for = -1;
  for (;;) {
    const std::int64_t last_ticks = impl->last_rx.load(std::memory_order_relaxed);
    const Clock::time_point last{Clock::duration(last_ticks)};
    const auto now = Clock::now();
    if (now >= last + idle) {
      impl->fail_with(Error(std::string(kTimedOut)));
      co_await impl->on_strand([](WebSocket::Impl& i) -> Awaitable<void> {
        i.drop_connection();
        co_return;
      }(*impl));
      co_return;
    }
    auto wake = last + idle;
    if (impl->opt.auto_ping && pinged_for != last_ticks) {
      if (now >= last + idle / 2) {
        pinged_for = last_ticks;
        auto slot = co_await impl->control_lock_tx->send(std::monostate{});
        if (slot) {
          co_await impl->on_strand(
              impl->visit([](auto& ws) -> Awaitable<void> { co_await ws.async_ping({}, kTuple); }));
          impl->control_lock_rx->try_recv();
        }
        continue;
      }
      wake = last + idle / 2;
    }
    co_await sleep_until(wake);
  }
}

// How the stream reads: the message limit, whole messages, and control frames stamped and passed
// on.
template <typename Ws>
void configure_reading(WebSocket::Impl& impl, Ws& ws) {
  ws.read_message_max(impl.opt.max_message_size);
  ws.auto_fragment(false);
  ws.control_callback([&impl](websocket::frame_type kind, beast::string_view payload) {
    impl.stamp();
    if (!impl.opt.on_control) return;
    ControlFrame k = kind == websocket::frame_type::ping   ? ControlFrame::ping
                     : kind == websocket::frame_type::pong ? ControlFrame::pong
                                                           : ControlFrame::close;
    impl.opt.on_control(k, std::string_view(payload.data(), payload.size()));
  });
}

template <typename Ws>
Awaitable<Result<void>> open(WebSocket::Impl& impl, Ws& ws, const std::vector<tcp::endpoint>& eps,
                             Clock::time_point deadline, std::string host_header,
                             std::string target) {
  auto& tcp_stream = beast::get_lowest_layer(ws);
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(eps, kTuple);
  (void)ep;
  if (cec) co_return fail(transport_error(cec));
  if (impl.opt.no_delay) {
    error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      if (auto refused = tls::refused_certificate(ws.next_layer().native_handle()))
        co_return fail(*refused);
      co_return fail(transport_error(hec));
    }
  }
  tcp_stream.expires_never();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) co_return fail(std::string(kTimedOut));
  ws.set_option(websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([&impl](websocket::request_type& req) {
    if (impl.opt.origin) req.set(beast::http::field::origin, *impl.opt.origin);
    for (const auto& [name, value] : impl.opt.headers) req.set(name, value);
  }));
  configure_reading(impl, ws);
  auto [wec] = co_await ws.async_handshake(host_header, target, kTuple);
  if (wec) co_return fail(transport_error(wec));
  // From here the handshake limit bounds only the closing handshake.
  ws.set_option(websocket::stream_base::timeout{
      std::chrono::duration_cast<std::chrono::milliseconds>(impl.opt.handshake_timeout),
      websocket::stream_base::none(), false});
  co_return Result<void>{};
}

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  impl_->reader.abort();
  impl_->watchdog.abort();
  impl_->inbox.reset();
  impl_->drop_connection_later(impl_);
}

Awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(std::string url_text,
                                                                 WebSocketOptions options) {
  const auto deadline = Clock::now() + options.handshake_timeout;
  auto url = Url::parse(url_text);
  if (!url) co_return fail(url.error());
  const bool secure = url->scheme() == "wss";
  if (!secure && url->scheme() != "ws")
    co_return fail(fmt::format("unsupported URL scheme `{}`", url->scheme()));
  for (const auto& [name, value] : options.headers)
    if (!valid_header(name, value)) co_return fail("invalid header");
  if (options.origin && !valid_header("Origin", *options.origin)) co_return fail("invalid header");
  const std::string host(url->host());
  const std::string address(url->host_address());
  const std::uint16_t port = url->port_or_default().value_or(secure ? 443 : 80);
  const std::string host_header = url->port() ? fmt::format("{}:{}", host, port) : host;
  std::string target(url->path().empty() ? "/" : url->path());
  if (auto q = url->query()) target += "?" + std::string(*q);

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(detail::make_strand_for(ex), std::move(options));
  if (secure) {
    impl->tls = impl->opt.tls;
    if (!impl->tls) {
      auto ctx = tls::client_context();
      if (!ctx) co_return fail(ctx.error());
      impl->tls = *ctx;
    }
    auto ws = std::make_unique<TlsWs>(impl->strand, *impl->tls);
    if (auto r = tls::prepare_client(ws->next_layer().native_handle(), address); !r)
      co_return fail(r.error());
    impl->ws = std::move(ws);
  } else {
    impl->ws = std::make_unique<PlainWs>(impl->strand);
  }

  auto addresses = co_await lookup_host(address, deadline - Clock::now());
  if (!addresses) co_return fail(addresses.error());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.emplace_back(a, port);

  auto opened = co_await impl->on_strand(impl->visit(
      [&](auto& ws) { return open(*impl, ws, endpoints, deadline, host_header, target); }));
  if (!opened) {
    impl->drop_connection_later(impl);
    co_return fail(opened.error());
  }

  impl->stamp();
  auto [tx, rx] = bounded<Result<WebSocketMessage>>(std::max<std::size_t>(impl->opt.read_ahead, 1));
  impl->inbox.emplace(std::move(rx));
  impl->reader = spawn(ex, reader_main(impl, std::move(tx)));
  if (impl->opt.idle_timeout) impl->watchdog = spawn(ex, watchdog_main(impl));
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Awaitable<Result<WebSocketMessage>> WebSocket::read() {
  auto next = co_await impl_->inbox->recv();
  if (!next) {
    if (auto f = impl_->failed()) co_return fail(*f);
    co_return fail(next.error());
  }
  co_return std::move(*next);
}

namespace {

// Holds one of the socket's one-slot locks; gives it back when it goes.
struct SlotGuard {
  Receiver<std::monostate>* rx;
  ~SlotGuard() { rx->try_recv(); }
};

template <typename Ws>
Awaitable<error_code> write_chunk(Ws& ws, bool text, bool first, bool fin, std::string_view data) {
  if (first) ws.text(text);
  auto [ec, n] = co_await ws.async_write_some(fin, asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  co_return ec;
}

Awaitable<Result<void>> write_message(std::shared_ptr<WebSocket::Impl> impl, bool text,
                                      std::string_view data) {
  if (auto f = impl->failed()) co_return fail(*f);
  if (!co_await impl->write_lock_tx->send(std::monostate{})) co_return fail("closed");
  SlotGuard slot{&*impl->write_lock_rx};
  // Cancelled half way, the message cannot be finished: the connection ends.
  struct Unfinished {
    std::shared_ptr<WebSocket::Impl> impl;
    bool done = false;
    ~Unfinished() {
      if (done) return;
      impl->fail_with(Error(std::string(kTaskAborted)));
      impl->drop_connection_later(impl);
    }
  } unfinished{impl};
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kChunk, data.size() - at);
    const bool fin = at + n == data.size();
    auto chunk = data.substr(at, n);
    const bool first = at == 0;
    auto r = co_await timeout(impl->opt.write_stall, impl->on_strand(impl->visit([&](auto& ws) {
      return write_chunk(ws, text, first, fin, chunk);
    })));
    if (!r) {
      unfinished.done = true;
      auto e = impl->fail_with(Error(std::string(kWebSocketWriteStalled)));
      impl->drop_connection_later(impl);
      co_return fail(e);
    }
    if (*r) {
      unfinished.done = true;
      co_return fail(impl->fail_with(transport_error(*r)));
    }
    at += n;
  } while (at < data.size());
  unfinished.done = true;
  co_return Result<void>{};
}

}  // namespace

Awaitable<Result<void>> WebSocket::write_text(std::string_view data) {
  return write_message(impl_, true, data);
}

Awaitable<Result<void>> WebSocket::write_binary(std::string_view data) {
  return write_message(impl_, false, data);
}

namespace {

enum class Control { ping, pong };

Awaitable<Result<void>> send_control(std::shared_ptr<WebSocket::Impl> impl, Control kind,
                                     std::string payload) {
  if (auto f = impl->failed()) co_return fail(*f);
  if (payload.size() > 125) co_return fail("control payload over 125 bytes");
  if (!co_await impl->control_lock_tx->send(std::monostate{})) co_return fail("closed");
  SlotGuard slot{&*impl->control_lock_rx};
  auto r = co_await timeout(
      impl->opt.write_stall, impl->on_strand(impl->visit([&](auto& ws) -> Awaitable<error_code> {
        websocket::ping_data data(payload.data(), payload.size());
        auto [ec] = kind == Control::ping ? co_await ws.async_ping(data, kTuple)
                                          : co_await ws.async_pong(data, kTuple);
        co_return ec;
      })));
  if (!r) {
    auto e = impl->fail_with(Error(std::string(kWebSocketWriteStalled)));
    impl->drop_connection_later(impl);
    co_return fail(e);
  }
  if (*r) co_return fail(impl->fail_with(transport_error(*r)));
  co_return Result<void>{};
}

}  // namespace

Awaitable<Result<void>> WebSocket::ping(std::string_view payload) {
  return send_control(impl_, Control::ping, std::string(payload));
}

Awaitable<Result<void>> WebSocket::pong(std::string_view payload) {
  return send_control(impl_, Control::pong, std::string(payload));
}

Awaitable<Result<void>> WebSocket::close(std::uint16_t code, std::string_view reason) {
  auto impl = impl_;
  if (auto f = impl->failed()) co_return fail(*f);
  if (!co_await impl->control_lock_tx->send(std::monostate{})) co_return fail("closed");
  SlotGuard slot{&*impl->control_lock_rx};
  websocket::close_reason cr(static_cast<websocket::close_code>(code),
                             beast::string_view(reason.data(), reason.size()));
  impl->fail_with(Error("closed"));
  // Beast waits for the peer's close frame itself when no read is pending; ours always is, and
  // it sees the peer's close: wait for the reader to end instead.
  auto ec = co_await impl->on_strand(impl->visit([&](auto& ws) -> Awaitable<error_code> {
    auto [e] = co_await ws.async_close(cr, kTuple);
    co_return e;
  }));
  if (ec && ec != asio::error::operation_aborted) {
    impl->drop_connection_later(impl);
    co_return fail(transport_error(ec));
  }
  co_return Result<void>{};
}

WebSocketClose WebSocket::close_reason() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->peer_close;
}

// ---- reading recorded bytes ---------------------------------------------------------------------

namespace {

// The answer a server gives to the upgrade request the client wrote.
std::string upgrade_answer(std::string_view request) {
  static constexpr std::string_view kName = "Sec-WebSocket-Key: ";
  std::string key;
  if (auto at = request.find(kName); at != std::string_view::npos) {
    auto rest = request.substr(at + kName.size());
    key = rest.substr(0, rest.find("\r\n"));
  }
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         base64::encode(std::span<const std::uint8_t>(digest, length)) + "\r\n\r\n";
}

}  // namespace

WebSocketReplay replay_websocket(std::string_view server_bytes, std::size_t max_message_size) {
  WebSocketReplay out;
  asio::io_context io;
  WebSocketOptions options;
  options.max_message_size = max_message_size;
  options.on_control = [&out](ControlFrame kind, std::string_view payload) {
    out.controls.emplace_back(kind, std::string(payload));
  };
  auto impl = std::make_shared<WebSocket::Impl>(io.get_executor(), std::move(options));
  websocket::stream<beast::test::stream> ws(io.get_executor());
  beast::test::stream server(io.get_executor());
  ws.next_layer().connect(server);
  configure_reading(*impl, ws);

  bool upgraded = false;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        auto [ec] = co_await ws.async_handshake("127.0.0.1", "/", kTuple);
        if (ec) {
          out.end = transport_error(ec);
          co_return;
        }
        upgraded = true;
        for (;;) {
          auto message = co_await read_message(*impl, ws);
          if (!message) {
            out.end = message.error();
            co_return;
          }
          out.messages.push_back(std::move(*message));
        }
      },
      asio::detached);
  // The request is written; the server answers it, then sends the recorded bytes.
  io.poll();
  const std::string answer = upgrade_answer(server.str()) + std::string(server_bytes);
  error_code ignored;
  server.write_some(asio::buffer(answer), ignored);
  while (io.poll() > 0) {
  }
  // All bytes are read: the server closes the connection there.
  server.close();
  io.run();
  out.upgraded = upgraded;
  out.close = impl->peer_close;
  return out;
}

}  // namespace base
