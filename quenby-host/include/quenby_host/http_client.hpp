// The host's one HTTP client: plain HTTP and HTTPS, no proxy, one time-out per request that
// covers the whole exchange, body included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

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
  explicit HttpClient(std::shared_ptr<boost::asio::ssl::context> tls) : tls_(std::move(tls)) {}
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// The error of a 400..599 status, worded like the usual client libraries do.
base::Error status_error(unsigned status, std::string_view url);
bool is_error_status(unsigned status);

}  // namespace quenby_host::http
