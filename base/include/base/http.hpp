// The HTTP/1.1 client of both programs (plain and TLS), for short requests to services and to
// local endpoints. It never follows a redirect: a 3xx comes back like any other answer.
// One deadline covers the whole request, from name resolution to the last body byte. The head
// and the body are read in two steps, so a caller can judge the status and headers before it
// takes the body under a size limit of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace base::http {

struct Settings {
  // The whole request: resolving, connecting, TLS, sending, waiting and reading the body.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

struct Request {
  std::string method = "GET";
  std::string url = {};  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};

// Where a request failed: before an answer head arrived, while reading the body, or because the
// body passed the caller's limit.
enum class Stage { Send, Body, TooLarge };

struct Failure {
  Stage stage;
  std::string text;
  bool timed_out = false;  // the deadline passed
};

// An answer whose head has arrived; the body is still on the connection.
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  // The first header of that name (ASCII case ignored), as the server sent it.
  std::optional<std::string> header(std::string_view name) const;
  // Reads the whole body before the request's deadline. A body that would pass `limit` bytes
  // fails at once with Stage::TooLarge; a body of exactly `limit` bytes is taken. Once only.
  base::Awaitable<std::expected<std::string, Failure>> read_body(std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

// A shared handle: copies share the TLS context (system CA list, peer verification).
class Client {
 public:
  static base::Result<Client> create(Settings settings);

  // Sends the request and waits for the answer head. Header names and values are checked
  // (no control characters but tab), and a bad one fails before anything is sent.
  base::Awaitable<std::expected<Response, Failure>> send(Request request) const;
  // The same with a deadline of its own instead of the client's.
  base::Awaitable<std::expected<Response, Failure>> send(
      Request request, std::chrono::steady_clock::duration timeout) const;

  const Settings& settings() const { return settings_; }

  struct Tls;

 private:
  Client(Settings settings, std::shared_ptr<Tls> tls) : settings_(settings), tls_(std::move(tls)) {}

  Settings settings_;
  std::shared_ptr<Tls> tls_;
};

// A header value as a client may send it: no control character other than tab.
bool valid_header_value(std::string_view value);

// What a request reads from bytes a server sent in answer: the head, then the body under
// `limit`, as Client::send and Response::read_body read them. For fuzzing and tests of the reader.
struct ResponseReplay {
  unsigned status = 0;              // once the head was read
  std::optional<std::string> body;  // once the body was read
  std::optional<Failure> failure;   // where reading stopped
};
ResponseReplay replay_response(std::string_view server_bytes, std::size_t limit);

}  // namespace base::http
