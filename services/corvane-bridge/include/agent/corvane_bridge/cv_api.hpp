// The client of the service's device API: one endpoint that takes one tagged action and answers
// with a device result. Every failure is one short sentence naming the service "CV".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/http.hpp"
#include "corvane_bridge/protocol.hpp"

namespace corvane_bridge::cv_api {

// One display text. A refused server certificate is kept beside it as its cause (the text stays
// the same), so that the agent can name it.
class ApiError {
 public:
  explicit ApiError(std::string text, std::string cause = {})
      : text_(std::move(text)), cause_(std::move(cause)) {}
  const std::string& text() const { return text_; }
  // Empty, or the failed handshake's "TLS certificate verification failed: …".
  const std::string& cause() const { return cause_; }
  // The text, with the cause under it when there is one.
  base::Error error() const {
    return cause_.empty() ? base::Error(text_) : base::Error(text_, base::Error(cause_));
  }
  friend bool operator==(const ApiError&, const ApiError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ApiError& e) { return out << e.text_; }

 private:
  std::string text_;
  std::string cause_;
};

struct Limits {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(12);  // whole request
  std::size_t body_limit = 1'048'576;                                      // bytes
};

class CvApi {
 public:
  // Endpoint "{origin}/api/cli/v1/devices"; the origin goes through config::server_origin.
  // (The constructor the service client is known by, `new`, is a keyword here.)
  static base::Result<CvApi> create(std::string_view origin, std::string token, Limits limits = {});
  // Endpoint "{origin}/api/bridge/v1/cloud", for the cloud option.
  static base::Result<CvApi> cloud(std::string_view origin, std::string token, Limits limits = {});

  // One POST of the action with the bearer token; no retry, no redirect followed.
  base::Awaitable<std::expected<protocol::DeviceResult, ApiError>> request(
      const protocol::Action& action) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  CvApi(std::string endpoint, std::string token, http::Client client, Limits limits)
      : endpoint_(std::move(endpoint)),
        token_(std::move(token)),
        client_(std::move(client)),
        limits_(limits) {}
  static base::Result<CvApi> make(std::string_view origin, std::string_view path, std::string token,
                                  Limits limits);

  std::string endpoint_;
  std::string token_;  // the device secret: sent only as the bearer credential
  http::Client client_;
  Limits limits_;
};

// The message of a status that is not 2xx ("{message}（HTTP {status}）"), or none for 2xx.
std::optional<std::string> status_failure(unsigned status);
// Whether a content-type value declares JSON ("application/json", parameters and case aside).
bool declares_json(std::string_view content_type);

}  // namespace corvane_bridge::cv_api
