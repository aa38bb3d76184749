// Beast coroutines: kept in this one file (they compile slowly).
#include "quenby_host/http_client.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/resolve.hpp"
#include "base/url.hpp"
#include "quenby_host/tls.hpp"

namespace quenby_host::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

base::Error send_error(std::string_view url, std::string_view what) {
  return base::Error(fmt::format("error sending request for url ({}): {}", url, what));
}

template <typename Stream>
asio::awaitable<base::Result<Response>> exchange(Stream& stream,
                                                 bhttp::request<bhttp::string_body>& req,
                                                 std::string_view url, const bool& timed_out) {
  error_code ec;
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(send_error(url, timed_out ? "operation timed out" : ec.message()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return base::fail(send_error(url, "operation timed out"));
  if (ec) co_return base::fail(send_error(url, ec.message()));
  auto res = parser.release();
  co_return Response{res.result_int(), std::move(res.body())};
}

}  // namespace

bool is_error_status(unsigned status) { return status >= 400 && status <= 599; }

base::Error status_error(unsigned status, std::string_view url) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return base::Error(fmt::format("HTTP status {} error ({} {}) for url ({})",
                                 status < 500 ? "client" : "server", status, reason, url));
}

base::Result<std::shared_ptr<HttpClient>> HttpClient::create() {
  auto ctx = BASE_TRY(make_client_tls_context());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(ctx)));
}

asio::awaitable<base::Result<Response>> HttpClient::send(Request request) const {
  auto url = base::Url::parse(request.url);
  if (!url)
    co_return base::fail(
        fmt::format("builder error for url ({}): {}", request.url, url.error().text()));
  bool tls = url->scheme() == "https";
  if (!tls && url->scheme() != "http")
    co_return base::fail(
        fmt::format("builder error for url ({}): URL scheme is not allowed", request.url));
  std::string host(url->host());
  std::string resolve_host(url->host_address());
  std::uint16_t port = *url->port_or_default();

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  std::string target(url->path().empty() ? "/" : url->path());
  if (auto q = url->query()) target += "?" + std::string(*q);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, url->port() ? fmt::format("{}:{}", host, port) : host);
  req.set(bhttp::field::accept, "*/*");
  if (request.bearer_token) req.set(bhttp::field::authorization, "Bearer " + *request.bearer_token);
  req.set(bhttp::field::connection, "close");
  if (request.body) {
    req.set(bhttp::field::content_type, request.content_type);
    req.body() = *request.body;
  }
  req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  bool timed_out = false;
  // One deadline covers the lookup and the whole exchange.
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto addresses = co_await base::lookup_host(resolve_host, request.timeout);
  if (!addresses) {
    bool late = addresses.error().text() == base::kTimedOut;
    co_return base::fail(
        send_error(request.url, late ? "operation timed out" : addresses.error().text()));
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.emplace_back(a, port);

  if (!tls) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout)
      co_return base::fail(send_error(request.url, "operation timed out"));
    if (ec) co_return base::fail(send_error(request.url, ec.message()));
    auto r = co_await exchange(stream, req, request.url, timed_out);
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    co_return r;
  }

  beast::ssl_stream<beast::tcp_stream> stream(ex, *tls_);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), resolve_host.c_str()))
    co_return base::fail(send_error(request.url, "TLS server name could not be set"));
  stream.set_verify_callback(asio::ssl::host_name_verification(resolve_host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(
      endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout)
    co_return base::fail(send_error(request.url, "operation timed out"));
  if (ec) co_return base::fail(send_error(request.url, ec.message()));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout)
    co_return base::fail(send_error(request.url, "operation timed out"));
  if (ec) co_return base::fail(send_error(request.url, ec.message()));
  co_return co_await exchange(stream, req, request.url, timed_out);
}

}  // namespace quenby_host::http
