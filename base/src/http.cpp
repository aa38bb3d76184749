// Beast's HTTP code sits in this one file: it is slow to compile.
#include "base/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <type_traits>
#include <variant>

#include "base/resolve.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "base/url.hpp"

namespace base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Client::Tls {
  ssl::context context{ssl::context::tls_client};
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Response::Impl {
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  std::shared_ptr<Client::Tls> tls;  // outlives the TLS stream
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  Clock::time_point deadline;
  bool body_taken = false;
};

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable_t<base::Executor>{});

std::unexpected<Failure> failed(Stage stage, std::string text) {
  return std::unexpected(Failure{stage, std::move(text)});
}

std::unexpected<Failure> failed(Stage stage, const boost::system::error_code& ec) {
  return std::unexpected(Failure{stage, ec.message(), ec == beast::error::timeout});
}

beast::tcp_stream& lowest(PlainStream& s) { return s; }
beast::tcp_stream& lowest(TlsStream& s) { return beast::get_lowest_layer(s); }

// Sets the request's deadline on a connection's stream (recorded bytes have none).
template <typename Stream>
void arm(Stream& stream, Clock::time_point deadline) {
  if constexpr (std::is_same_v<Stream, PlainStream> || std::is_same_v<Stream, TlsStream>)
    lowest(stream).expires_at(deadline);
}

// Resolves within the deadline, on the blocking pool (the system resolver cannot be interrupted).
base::Awaitable<std::expected<std::vector<tcp::endpoint>, Failure>> resolve(
    std::string host, std::uint16_t port, Clock::time_point deadline) {
  auto addresses = co_await base::lookup_host(std::move(host), deadline - Clock::now());
  if (!addresses)
    co_return std::unexpected(Failure{Stage::Send, addresses.error().text(),
                                      addresses.error().text() == base::kTimedOut});
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.emplace_back(a, port);
  co_return endpoints;
}

template <typename Stream>
base::Awaitable<std::expected<void, Failure>> read_head(Stream& stream, Response::Impl& impl) {
  arm(stream, impl.deadline);
  // The caller judges the head before it takes the body under its own limit.
  impl.parser.body_limit(boost::none);
  auto [read_ec, read] =
      co_await bhttp::async_read_header(stream, impl.buffer, impl.parser, kUseTuple);
  (void)read;
  if (read_ec) co_return failed(Stage::Send, read_ec);
  co_return std::expected<void, Failure>{};
}

template <typename Stream>
base::Awaitable<std::expected<void, Failure>> exchange(
    Stream& stream, Response::Impl& impl, bhttp::request<bhttp::string_body>& request) {
  lowest(stream).expires_at(impl.deadline);
  auto [write_ec, written] = co_await bhttp::async_write(stream, request, kUseTuple);
  (void)written;
  if (write_ec) co_return failed(Stage::Send, write_ec);
  co_return co_await read_head(stream, impl);
}

template <typename Stream>
base::Awaitable<std::expected<std::string, Failure>> read_rest(Stream& stream, Response::Impl& impl,
                                                               std::size_t limit) {
  if (auto length = impl.parser.content_length(); length && *length > limit)
    co_return failed(Stage::TooLarge, "body exceeds the limit");
  impl.parser.body_limit(limit);
  arm(stream, impl.deadline);
  auto [ec, n] = co_await bhttp::async_read(stream, impl.buffer, impl.parser, kUseTuple);
  (void)n;
  if (ec == bhttp::error::body_limit) co_return failed(Stage::TooLarge, "body exceeds the limit");
  if (ec) co_return failed(Stage::Body, ec);
  co_return std::move(impl.parser.get().body());
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  return true;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return impl_->parser.get().result_int(); }

std::optional<std::string> Response::header(std::string_view name) const {
  const auto& fields = impl_->parser.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

base::Awaitable<std::expected<std::string, Failure>> Response::read_body(std::size_t limit) {
  if (impl_->body_taken) co_return failed(Stage::Body, "body already read");
  impl_->body_taken = true;
  // A head that ends the answer (no body, or an empty one) leaves nothing to read.
  if (impl_->parser.is_done()) co_return std::move(impl_->parser.get().body());
  if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&impl_->stream))
    co_return co_await read_rest(**plain, *impl_, limit);
  co_return co_await read_rest(*std::get<std::unique_ptr<TlsStream>>(impl_->stream), *impl_, limit);
}

base::Result<Client> Client::create(Settings settings) {
  try {
    auto tls = std::make_shared<Tls>();
    tls->context.set_default_verify_paths();
    tls->context.set_verify_mode(ssl::verify_peer);
    return Client(settings, std::move(tls));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

base::Awaitable<std::expected<Response, Failure>> Client::send(Request request) const {
  return send(std::move(request), settings_.timeout);
}

base::Awaitable<std::expected<Response, Failure>> Client::send(Request request,
                                                               Clock::duration timeout) const {
  auto impl = std::make_unique<Response::Impl>();
  impl->deadline = Clock::now() + timeout;
  impl->tls = tls_;

  auto url = base::Url::parse(request.url);
  if (!url) co_return failed(Stage::Send, url.error().text());
  const bool secure = url->scheme() == "https";
  if (!secure && url->scheme() != "http") co_return failed(Stage::Send, "unsupported URL scheme");
  std::string host(url->host());
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = url->port_or_default().value_or(secure ? 443 : 80);
  std::string target(url->path().empty() ? "/" : url->path());
  if (auto query = url->query()) target += "?" + std::string(*query);

  bhttp::request<bhttp::string_body> message;
  try {
    message.method(bhttp::string_to_verb(request.method));
    if (message.method() == bhttp::verb::unknown)
      co_return failed(Stage::Send, "unknown HTTP method");
    message.target(target);
    message.version(11);
    std::string authority(url->host());
    if (auto explicit_port = url->port()) authority += ":" + std::to_string(*explicit_port);
    message.set(bhttp::field::host, authority);
    for (const auto& [name, value] : request.headers) {
      if (!valid_header_name(name) || !valid_header_value(value))
        co_return failed(Stage::Send, "invalid header");
      message.insert(name, value);
    }
    message.body() = std::move(request.body);
    message.prepare_payload();
  } catch (const std::exception& e) {
    co_return failed(Stage::Send, e.what());
  }

  BASE_CO_TRY(auto resolved, co_await resolve(host, port, impl->deadline));
  auto ex = co_await asio::this_coro::executor;

  if (!secure) {
    auto stream = std::make_unique<PlainStream>(ex);
    stream->expires_at(impl->deadline);
    auto [ec, endpoint] = co_await stream->async_connect(resolved, kUseTuple);
    (void)endpoint;
    if (ec) co_return failed(Stage::Send, ec);
    BASE_CO_CHECK(co_await exchange(*stream, *impl, message));
    impl->stream = std::move(stream);
    co_return Response(std::move(impl));
  }

  auto stream = std::make_unique<TlsStream>(ex, tls_->context);
  if (auto prepared = tls::prepare_client(stream->native_handle(), host); !prepared)
    co_return failed(Stage::Send, prepared.error().text());
  beast::get_lowest_layer(*stream).expires_at(impl->deadline);
  auto [ec, endpoint] =
      co_await beast::get_lowest_layer(*stream).async_connect(resolved, kUseTuple);
  (void)endpoint;
  if (ec) co_return failed(Stage::Send, ec);
  beast::get_lowest_layer(*stream).expires_at(impl->deadline);
  auto [hs_ec] = co_await stream->async_handshake(ssl::stream_base::client, kUseTuple);
  if (hs_ec) {
    if (auto refused = tls::refused_certificate(stream->native_handle()))
      co_return failed(Stage::Send, *refused);
    co_return failed(Stage::Send, hs_ec);
  }
  BASE_CO_CHECK(co_await exchange(*stream, *impl, message));
  impl->stream = std::move(stream);
  co_return Response(std::move(impl));
}

// ---- reading recorded bytes ---------------------------------------------------------------------

ResponseReplay replay_response(std::string_view server_bytes, std::size_t limit) {
  ResponseReplay out;
  asio::io_context io;
  beast::test::stream stream(io.get_executor());
  stream.append(beast::string_view(server_bytes.data(), server_bytes.size()));
  stream.close_remote();
  auto impl = std::make_unique<Response::Impl>();
  impl->deadline = Clock::now() + std::chrono::hours(1);
  asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        auto head = co_await read_head(stream, *impl);
        if (!head) {
          out.failure = head.error();
          co_return;
        }
        out.status = impl->parser.get().result_int();
        if (impl->parser.is_done()) {
          out.body = std::move(impl->parser.get().body());
          co_return;
        }
        auto body = co_await read_rest(stream, *impl, limit);
        if (!body) {
          out.failure = body.error();
          co_return;
        }
        out.body = std::move(*body);
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace base::http
