#include "quenby_host/http_client.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "base/url.hpp"

namespace quenby_host::http {

namespace {

constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

base::Error send_error(std::string_view url, std::string_view what) {
  return base::Error(fmt::format("error sending request for url ({}): {}", url, what));
}

}  // namespace

bool is_error_status(unsigned status) { return status >= 400 && status <= 599; }

base::Error status_error(unsigned status, std::string_view url) {
  namespace bhttp = boost::beast::http;
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return base::Error(fmt::format("HTTP status {} error ({} {}) for url ({})",
                                 status < 500 ? "client" : "server", status, reason, url));
}

base::Result<std::shared_ptr<HttpClient>> HttpClient::create() {
  auto client = base::http::Client::create({});
  if (!client) return base::fail("TLS setup failed: " + client.error().text());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(*client)));
}

boost::asio::awaitable<base::Result<Response>> HttpClient::send(Request request) const {
  auto url = base::Url::parse(request.url);
  if (!url)
    co_return base::fail(
        fmt::format("builder error for url ({}): {}", request.url, url.error().text()));
  if (url->scheme() != "https" && url->scheme() != "http")
    co_return base::fail(
        fmt::format("builder error for url ({}): URL scheme is not allowed", request.url));

  base::http::Request req{.method = request.method,
                          .url = request.url,
                          .headers = {{"Accept", "*/*"}, {"Connection", "close"}},
                          .body = request.body.value_or("")};
  if (request.bearer_token)
    req.headers.emplace_back("Authorization", "Bearer " + *request.bearer_token);
  if (request.body) req.headers.emplace_back("Content-Type", request.content_type);

  auto head = co_await client_.send(std::move(req), request.timeout);
  if (!head)
    co_return base::fail(send_error(
        request.url, head.error().timed_out ? "operation timed out" : head.error().text));
  auto body = co_await head->read_body(kBodyLimit);
  if (!body) {
    const auto& f = body.error();
    std::string_view what = f.timed_out                              ? "operation timed out"
                            : f.stage == base::http::Stage::TooLarge ? "body limit exceeded"
                                                                     : std::string_view(f.text);
    co_return base::fail(send_error(request.url, what));
  }
  co_return Response{head->status(), std::move(*body)};
}

}  // namespace quenby_host::http
