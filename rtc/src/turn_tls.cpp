#include "turn_tls.hpp"

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <list>
#include <mutex>

#include "base/runtime.hpp"
#include "base/tls.hpp"

namespace rtc {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// TCP connect and TLS handshake together; a server that stalls longer costs only its candidates.
constexpr std::chrono::seconds kHandshakeLimit{10};

// One connection of libnice's, carried to the server. Everything runs on its strand.
struct Link : std::enable_shared_from_this<Link> {
  Link(tcp::socket local_socket, std::shared_ptr<ssl::context> ctx)
      : strand(local_socket.get_executor()),
        context(std::move(ctx)),
        local(std::move(local_socket)),
        remote(strand, *context),
        timer(strand) {}

  void close() {
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->timer.cancel();
      self->local.close(ignored);
      self->remote.next_layer().close(ignored);
    });
  }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ssl::context> context;
  tcp::socket local;
  ssl::stream<tcp::socket> remote;
  asio::steady_timer timer;
};

// Copies one direction until either side ends, then ends both.
template <typename From, typename To>
asio::awaitable<void> pump(std::shared_ptr<Link> link, From& from, To& to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
    if (wec) break;
  }
  link->close();
}

asio::awaitable<void> carry(std::shared_ptr<Link> link, TurnTlsTarget target) {
  link->timer.expires_after(kHandshakeLimit);
  link->timer.async_wait([link](boost::system::error_code ec) {
    if (!ec) link->close();
  });
  boost::system::error_code ec;
  auto address = asio::ip::make_address(target.address, ec);
  if (ec) co_return link->close();
  auto [cec] = co_await link->remote.next_layer().async_connect(tcp::endpoint(address, target.port),
                                                                kNoThrow);
  if (cec) {
    spdlog::debug("turns {}:{}: connect: {}", target.host, target.port, cec.message());
    co_return link->close();
  }
  link->remote.next_layer().set_option(tcp::no_delay(true), ec);
  if (auto prepared = base::tls::prepare_client(link->remote.native_handle(), target.host);
      !prepared) {
    spdlog::warn("turns {}:{}: {}", target.host, target.port, prepared.error().text());
    co_return link->close();
  }
  auto [hec] = co_await link->remote.async_handshake(ssl::stream_base::client, kNoThrow);
  if (hec) {
    spdlog::warn("turns {}:{}: TLS handshake failed: {}", target.host, target.port, hec.message());
    co_return link->close();
  }
  link->timer.cancel();
  // The link's close() ends both pumps.
  base::spawn_on(link->strand, pump(link, link->local, link->remote)).detach();
  base::spawn_on(link->strand, pump(link, link->remote, link->local)).detach();
}

class Proxy final : public TurnTlsProxy, public std::enable_shared_from_this<Proxy> {
 public:
  Proxy(asio::any_io_executor executor, TurnTlsTarget target)
      : executor_(executor), acceptor_(asio::make_strand(executor)), target_(std::move(target)) {}

  base::Result<void> init() {
    ctx_ = BASE_TRY(base::tls::client_context());
    boost::system::error_code ec;
    ctx_->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1, ec);
    if (!target_.ca_file.empty()) {
      ctx_->load_verify_file(target_.ca_file, ec);
      if (ec) return base::fail("turns: cannot read " + target_.ca_file + ": " + ec.message());
    }
    tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(local.protocol(), ec);
    if (!ec) acceptor_.bind(local, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail("turns: cannot listen on loopback: " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    // close() ends the loop by closing the acceptor.
    base::spawn_on(acceptor_.get_executor(), accept_loop(shared_from_this())).detach();
    return {};
  }

  uint16_t local_port() const override { return port_; }

  void close() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& weak : links_)
      if (auto link = weak.lock()) link->close();
    links_.clear();
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Proxy> self) {
    for (;;) {
      auto [ec, socket] =
          co_await self->acceptor_.async_accept(asio::make_strand(self->executor_), kNoThrow);
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (ec) continue;
      auto link = std::make_shared<Link>(std::move(socket), self->ctx_);
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) co_return link->close();
        std::erase_if(self->links_, [](const auto& w) { return w.expired(); });
        self->links_.push_back(link);
      }
      base::spawn_on(link->strand, carry(link, self->target_)).detach();
    }
  }

  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ssl::context> ctx_;
  TurnTlsTarget target_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  bool closed_ = false;
  std::list<std::weak_ptr<Link>> links_;
};

}  // namespace

base::Result<std::shared_ptr<TurnTlsProxy>> TurnTlsProxy::start(asio::any_io_executor executor,
                                                                TurnTlsTarget target) {
  auto proxy = std::make_shared<Proxy>(std::move(executor), std::move(target));
  BASE_TRY(proxy->init());
  return std::shared_ptr<TurnTlsProxy>(proxy);
}

}  // namespace rtc
