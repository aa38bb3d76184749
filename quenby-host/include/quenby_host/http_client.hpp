// The host's HTTP client: the shared one of base/ (plain HTTP and HTTPS, no proxy, no redirects,
// one time-out per request covering the whole exchange, body included) with the host's texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http.hpp"

namespace quenby_host::http {

struct Response {
  unsigned status = 0;
  std::string body = {};
};

struct Request {
  std::string method = "GET";
  std::string url = {};
  std::optional<std::string> body = std::nullopt;  // none: no body at all
  std::string content_type = "application/json";
  std::optional<std::string> bearer_token = std::nullopt;  // sent as "Authorization: Bearer {}"
  std::chrono::milliseconds timeout{30'000};
};

class HttpClient {
 public:
  // Builds the TLS context once; fails when the TLS stack cannot be set up.
  static base::Result<std::shared_ptr<HttpClient>> create();

  // Sends one request; transport failures and time-outs are errors, any status is a response.
  boost::asio::awaitable<base::Result<Response>> send(Request request) const;

 private:
  explicit HttpClient(base::http::Client client) : client_(std::move(client)) {}
  base::http::Client client_;
};

// The error of a 400..599 status, worded like the usual client libraries do.
base::Error status_error(unsigned status, std::string_view url);
bool is_error_status(unsigned status);

}  // namespace quenby_host::http
