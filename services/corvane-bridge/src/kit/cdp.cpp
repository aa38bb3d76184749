#include "corvane_bridge/cdp.hpp"

#include "corvane_bridge/cdp_message.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/record.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::cdp {

namespace {

namespace record = base::record;
using base::json::Value;

constexpr std::string_view kDialogMethod = "Page.handleJavaScriptDialog";
constexpr std::string_view kWindowMethod = "Browser.getWindowForTarget";
constexpr std::string_view kLogTarget = "corvane_bridge::cdp";
// Late replies remembered at most; one a dialog, and they come once it is answered.
constexpr std::size_t kHeldReplyLimit = 64;

bool path_fits(std::string_view path, std::string_view kind) {
  if (kind == "browser") {
    constexpr std::string_view prefix = "/devtools/browser/";
    return path.starts_with(prefix) && base::Uuid::parse(path.substr(prefix.size())).has_value();
  }
  if (kind == "inspector") {
    while (path.starts_with('/')) path.remove_prefix(1);
    return base::Uuid::parse(path).has_value();
  }
  return path.starts_with("/devtools/page/");
}

bool unsigned_equal(const Value& value, std::uint64_t id) {
  return value.kind() == Value::Kind::kUInt && value.as_uint() == id;
}

// A reply's result; an error reply or one without a result fails.
base::Result<Value> reply_result(Value& reply) {
  if (reply.find("error")) return base::fail("error reply");
  Value* result = reply.find("result");
  if (!result) return base::fail("reply without result");
  return std::move(*result);
}

// A reply's error code; 0 when it has none (an unsigned code past i64 keeps its bits).
std::int64_t reply_code(const Value& error) {
  const Value& code = error.member("code");
  if (code.kind() == Value::Kind::kInt) return code.as_int();
  if (code.kind() == Value::Kind::kUInt) return static_cast<std::int64_t>(code.as_uint());
  return 0;
}

// The two errors that only mean "this target has no browser window".
bool window_not_found(const Value& error) {
  const Value& code = error.member("code");
  const Value& message = error.member("message");
  if (!(code.kind() == Value::Kind::kInt || code.kind() == Value::Kind::kUInt) ||
      !message.is_string())
    return false;
  const auto c = reply_code(error);
  const auto& m = message.as_string();
  return (c == -32000 && m == "Browser window not found") ||
         (c == -32601 && m == "'Browser.getWindowForTarget' wasn't found");
}

bool tolerated(std::string_view method, const Value& error) {
  return method != kWindowMethod || window_not_found(error);
}

constexpr std::string_view kEvaluateMethod = "Runtime.evaluate";

Value evaluation(std::string expression) {
  return Value::object(
      {{"awaitPromise", true}, {"expression", std::move(expression)}, {"returnByValue", true}});
}

// The value of an evaluation's result; null when it has none.
base::Result<Value> evaluated(Value result) {
  if (!result.is_object()) return Value();
  if (result.find("exceptionDetails")) return base::fail(std::string(kScriptFailed));
  Value* inner = result.find("result");
  Value* value = inner ? inner->find("value") : nullptr;
  if (!value) return Value();
  return std::move(*value);
}

bool input_method(std::string_view method) {
  return method == "Input.dispatchMouseEvent" || method == "Input.dispatchKeyEvent";
}

// Marks the connection failed when a coroutine is destroyed before the step it guards is done.
struct FailsUnlessDone {
  bool& failed;
  bool done = false;
  ~FailsUnlessDone() {
    if (!done) failed = true;
  }
};

}  // namespace

base::Result<Value> read_message(std::string_view text) {
  // One member per key, the last value kept, as a generic JSON map reads a page's message.
  auto message = base::json::parse(text, {.collapse_duplicates = true});
  if (!message) return std::unexpected(message.error().error(true));
  return std::move(*message);
}

base::Result<std::string> request_text(std::uint64_t id, std::string_view method, Value params) {
  return base::json::write_compact_checked(
      Value::object({{"id", id}, {"method", method}, {"params", std::move(params)}}));
}

base::Result<Event> read_event(Value message) {
  if (message.is_object()) {
    const Value* method = message.find("method");
    if (!method) return base::fail(record::missing_field("method"));
    if (!method->is_string())
      return base::fail(record::invalid_type(record::unexpected(*method), "a string"));
    Event event{method->as_string(), Value()};
    // The params move over: a binding call's payload is megabytes.
    if (Value* params = message.find("params")) event.params = std::move(*params);
    return event;
  }
  if (message.is_array()) {
    const auto& items = message.items();
    if (items.empty())
      return base::fail(record::invalid_length(0, record::with_elements("struct Event", 2)));
    if (items.size() > 2)
      return base::fail(record::invalid_length(items.size(), "fewer elements in array"));
    if (!items[0].is_string())
      return base::fail(record::invalid_type(record::unexpected(items[0]), "a string"));
    Event event{items[0].as_string(), Value()};
    if (items.size() == 2) event.params = items[1];
    return event;
  }
  return base::fail(record::invalid_type(record::unexpected(message), "struct Event"));
}

base::Result<> check_local_endpoint(std::string_view text, std::string_view kind) {
  auto url = base::Url::parse(text);
  if (!url) return std::unexpected(url.error());
  const bool loopback = url->host() == "127.0.0.1" || url->host() == "[::1]";
  if (url->scheme() != "ws" || !loopback || !url->username().empty() || !url->password().empty() ||
      url->query() || url->fragment() || !path_fits(url->path(), kind))
    return base::fail(std::string(kInvalidEndpoint));
  return {};
}

// ---- connection -----------------------------------------------------------------------------

Cdp::Cdp(std::unique_ptr<base::WebSocket> socket, Times times)
    : socket_(std::move(socket)), times_(times) {}

Cdp::Cdp(Cdp&& other) noexcept = default;
Cdp& Cdp::operator=(Cdp&& other) noexcept = default;
Cdp::~Cdp() = default;

base::Awaitable<base::Result<Cdp>> Cdp::connect_local(std::string url, std::string kind,
                                                      Times times) {
  if (auto checked = check_local_endpoint(url, kind); !checked)
    co_return std::unexpected(checked.error());
  base::WebSocketOptions options;
  // The outer limit below ends the opening first and names it; this one only backs it up.
  options.handshake_timeout = times.connect + std::chrono::seconds(1);
  options.max_message_size = times.message_limit;
  options.no_delay = true;
  // Frames are read only as far as someone asks: one message waits, at most.
  options.read_ahead = 1;
  auto opened = co_await base::timeout(times.connect, base::WebSocket::connect(url, options));
  if (!opened) co_return base::fail(std::string(kConnectElapsed));
  if (!*opened) co_return std::unexpected(opened->error());
  co_return Cdp(std::move(**opened), times);
}

base::Awaitable<base::Result<Cdp>> Cdp::connect(std::string url, Times times) {
  return connect_local(std::move(url), "page", times);
}

base::Awaitable<base::Result<Cdp>> Cdp::connect_browser(std::string url, Times times) {
  return connect_local(std::move(url), "browser", times);
}

base::Awaitable<void> Cdp::close(Cdp cdp) {
  if (!cdp.socket_) co_return;
  // A close frame without code or reason.
  (void)co_await base::timeout(cdp.times_.close, cdp.socket_->close(0));
}

// ---- requests -------------------------------------------------------------------------------

base::Awaitable<base::Result<std::optional<Value>>> Cdp::call_inner(std::string_view method,
                                                                    Value params, bool optional,
                                                                    bool defer) {
  if (failed()) co_return base::fail(std::string(kConnectionFailed));
  if (dialog_open_ && method != kDialogMethod) co_return base::fail(std::string(kDialogPending));
  const std::uint64_t id = ++last_id_;
  // An owner that abandons the wait leaves a reply in flight: the connection is of no more use.
  FailsUnlessDone abandoned{failed_};
  auto outcome = co_await base::timeout(times_.request,
                                        exchange(id, method, std::move(params), optional, defer));
  abandoned.done = true;
  if (!outcome || !*outcome) {
    failed_ = true;
    co_return base::fail(std::string(kCommandFailed));
  }
  if (!defer && !outcome->value().has_value()) co_return base::fail(std::string(kDialogPending));
  co_return std::move(**outcome);
}

// Sends one request and reads until its reply; the caller turns every failure into one text.
base::Awaitable<base::Result<std::optional<Value>>> Cdp::exchange(std::uint64_t id,
                                                                  std::string_view method,
                                                                  Value params, bool optional,
                                                                  bool defer) {
  BASE_CO_TRY(std::string request, request_text(id, method, std::move(params)));
  if (auto sent = co_await socket_->write_text(request); !sent)
    co_return std::unexpected(sent.error());

  // Once a dialog is seen open, only what already follows it is read: its closing (an event
  // read late, the dialog already answered) lets the wait go on; otherwise the reply is held.
  const bool held_by_dialog = !defer && method != kDialogMethod;
  for (;;) {
    BASE_CO_TRY(auto message, co_await read_reply_or_event(held_by_dialog && dialog_open_));
    if (!message) {
      hold_reply(id);
      co_return std::optional<Value>();
    }
    if (const Value* reply_id = message->find("id")) {
      if (!unsigned_equal(*reply_id, id)) co_return base::fail("reply to another request");
      if (const Value* error = message->find("error")) {
        if (optional && tolerated(method, *error)) co_return std::optional<Value>(Value());
      }
      BASE_CO_TRY(Value result, reply_result(*message));
      co_return std::optional<Value>(std::move(result));
    }
    BASE_CO_CHECK(keep_event_while_waiting(std::move(*message)));
    if (defer && events_.back().second.method == "Page.javascriptDialogOpening") {
      deferred_input_ = id;
      co_return std::optional<Value>();
    }
  }
}

base::Awaitable<base::Result<std::optional<Value>>> Cdp::read_reply_or_event(bool soon) {
  if (!soon) {
    BASE_CO_TRY(Value message, co_await read());
    co_return std::optional<Value>(std::move(message));
  }
  auto read_soon = co_await base::timeout(times_.dialog_grace, read());
  if (!read_soon) co_return std::optional<Value>();
  if (!*read_soon) co_return std::unexpected(read_soon->error());
  co_return std::optional<Value>(std::move(**read_soon));
}

base::Result<> Cdp::keep_event_while_waiting(Value message) {
  // The page navigated or reloaded: what the request was about is gone.
  if (message.member("method").is_text("Runtime.executionContextsCleared"))
    return base::fail("page navigated");
  return keep_event(std::move(message));
}

void Cdp::hold_reply(std::uint64_t id) {
  if (held_replies_.size() >= kHeldReplyLimit) held_replies_.pop_front();
  held_replies_.push_back(id);
}

// Sends an input event and an evaluation behind it, and reads until both replies came or a
// dialog ends the wait; the caller turns every failure into one text.
base::Awaitable<base::Result<Cdp::Dispatched>> Cdp::exchange_pair(std::uint64_t input_id,
                                                                  std::string_view method,
                                                                  Value params,
                                                                  std::uint64_t evaluation_id,
                                                                  Value check_params) {
  BASE_CO_TRY(std::string input, request_text(input_id, method, std::move(params)));
  BASE_CO_TRY(std::string check,
              request_text(evaluation_id, kEvaluateMethod, std::move(check_params)));
  if (auto sent = co_await socket_->write_text(input); !sent)
    co_return std::unexpected(sent.error());
  if (auto sent = co_await socket_->write_text(check); !sent)
    co_return std::unexpected(sent.error());

  bool input_answered = false;
  std::optional<Value> value;
  while (!input_answered || !value) {
    // The event went through and something opened a dialog before the evaluation ran: as for a
    // call, only what already follows the opening is read.
    BASE_CO_TRY(auto message, co_await read_reply_or_event(input_answered && dialog_open_));
    if (!message) {
      hold_reply(evaluation_id);
      co_return Dispatched{true, base::fail(std::string(kDialogPending))};
    }
    if (const Value* reply_id = message->find("id")) {
      const bool to_input = unsigned_equal(*reply_id, input_id);
      if (!to_input && !unsigned_equal(*reply_id, evaluation_id))
        co_return base::fail("reply to another request");
      BASE_CO_TRY(Value result, reply_result(*message));
      if (to_input) {
        input_answered = true;
      } else {
        value = std::move(result);
      }
      continue;
    }
    BASE_CO_CHECK(keep_event_while_waiting(std::move(*message)));
    if (!input_answered && events_.back().second.method == "Page.javascriptDialogOpening") {
      deferred_input_ = input_id;
      if (!value) hold_reply(evaluation_id);
      co_return Dispatched{false, Value()};
    }
  }
  co_return Dispatched{true, evaluated(std::move(*value))};
}

base::Awaitable<base::Result<>> Cdp::send_unawaited(std::string method, Value params) {
  if (failed()) co_return base::fail(std::string(kConnectionFailed));
  if (dialog_open_) co_return base::fail(std::string(kDialogPending));
  if (unanswered_.size() >= kUnansweredLimit) {
    auto room = co_await base::timeout(times_.request, make_room());
    if (room && *room && !**room) co_return base::fail(std::string(kDialogPending));
    if (!room || !*room) {
      failed_ = true;
      co_return base::fail(std::string(kCommandFailed));
    }
  }
  const std::uint64_t id = ++last_id_;
  BASE_CO_TRY(std::string request, request_text(id, method, std::move(params)));
  // A write cut short leaves part of a frame on the socket.
  FailsUnlessDone abandoned{failed_};
  auto sent = co_await socket_->write_text(request);
  abandoned.done = true;
  if (!sent) {
    failed_ = true;
    co_return base::fail(std::string(kCommandFailed));
  }
  unanswered_.push_back({id, std::move(method)});
  co_return base::Result<>{};
}

base::Awaitable<base::Result<bool>> Cdp::make_room() {
  while (unanswered_.size() >= kUnansweredLimit) {
    // The page holds its replies until the dialog is answered.
    if (dialog_open_) co_return false;
    bool answered = false;
    BASE_CO_TRY(Value message, co_await read(&answered));
    if (answered) continue;
    if (message.is_object() && message.find("id")) co_return base::fail("reply to no request");
    BASE_CO_CHECK(keep_event(std::move(message)));
  }
  co_return true;
}

void Cdp::note_error(std::string_view method, const Value& error) {
  // Once a connection: a page that refuses one move usually refuses them all. The request's
  // parameters and the page's text stay out of the log.
  if (unanswered_error_logged_) return;
  unanswered_error_logged_ = true;
  const std::int64_t code = reply_code(error);
  base::log::warn(kLogTarget, "request without a waiter failed",
                  {{"method", method}, {"code", code}});
}

base::Result<> Cdp::keep_event(Value message) {
  const std::size_t size = message.compact_size();
  if (events_.size() >= kQueuedEventLimit || event_bytes_ + size > kQueuedBytesLimit)
    return base::fail("event queue full");
  auto event = BASE_TRY(read_event(std::move(message)));
  events_.emplace_back(size, std::move(event));
  event_bytes_ += size;
  return {};
}

base::Awaitable<base::Result<Value>> Cdp::read(bool* answered) {
  for (;;) {
    auto frame = co_await socket_->read();
    if (!frame && frame.error().text() == base::kWebSocketTooBig) oversized_ = true;
    if (!frame || !frame->text) co_return base::fail(std::string(kConnectionClosed));
    BASE_CO_TRY(Value message, read_message(frame->data));
    if (!message.is_object()) co_return message;
    if (const Value& id = message.member("id"); id.kind() == Value::Kind::kUInt) {
      const auto value = id.as_uint();
      if (deferred_input_ && value == *deferred_input_) {
        // The late reply of an input event a dialog held back.
        deferred_input_.reset();
        if (message.find("error")) co_return base::fail(std::string(kDeferredRejected));
        continue;
      }
      // The late reply of a request given up on when a dialog opened: its caller has moved on.
      if (auto held = std::find(held_replies_.begin(), held_replies_.end(), value);
          held != held_replies_.end()) {
        held_replies_.erase(held);
        continue;
      }
      // The reply to a send nobody waits for.
      if (auto sent = std::find_if(unanswered_.begin(), unanswered_.end(),
                                   [&](const Unanswered& u) { return u.id == value; });
          sent != unanswered_.end()) {
        if (const Value* error = message.find("error")) note_error(sent->method, *error);
        unanswered_.erase(sent);
        if (answered) {
          *answered = true;
          co_return Value();
        }
        continue;
      }
    }
    const Value& method = message.member("method");
    if (method.is_text("Page.javascriptDialogOpening")) dialog_open_ = true;
    if (method.is_text("Page.javascriptDialogClosed")) dialog_open_ = false;
    co_return message;
  }
}

base::Awaitable<base::Result<Value>> Cdp::call(std::string method, Value params) {
  BASE_CO_TRY(auto reply, co_await call_inner(method, std::move(params), false, false));
  co_return std::move(*reply);
}

base::Awaitable<base::Result<Value>> Cdp::evaluate(std::string expression) {
  std::string method(kEvaluateMethod);
  Value params = evaluation(std::move(expression));
  BASE_CO_TRY(auto result, co_await call(std::move(method), std::move(params)));
  co_return evaluated(std::move(result));
}

base::Awaitable<base::Result<Value>> Cdp::optional_resource(std::string method, Value params) {
  if (method != "Page.getResourceContent" && method != "CSS.getStyleSheetText")
    co_return base::fail(std::string(kUnsupportedResource));
  BASE_CO_TRY(auto reply, co_await call_inner(method, std::move(params), true, false));
  co_return std::move(*reply);
}

base::Awaitable<base::Result<std::optional<Value>>> Cdp::window_info(std::string target_id) {
  Value params = Value::object({{"targetId", std::move(target_id)}});
  BASE_CO_TRY(auto reply, co_await call_inner(kWindowMethod, std::move(params), true, false));
  if (reply.value().is_null()) co_return std::optional<Value>();
  co_return std::move(reply);
}

base::Awaitable<base::Result<bool>> Cdp::dispatch_input(std::string method, Value params) {
  if (!input_method(method)) co_return base::fail(std::string(kInvalidInputMethod));
  BASE_CO_TRY(auto reply, co_await call_inner(method, std::move(params), false, true));
  co_return reply.has_value();
}

base::Awaitable<base::Result<Cdp::Dispatched>> Cdp::dispatch_input_then_evaluate(
    std::string method, Value params, std::string expression) {
  if (!input_method(method)) co_return base::fail(std::string(kInvalidInputMethod));
  if (failed()) co_return base::fail(std::string(kConnectionFailed));
  if (dialog_open_) co_return base::fail(std::string(kDialogPending));
  const std::uint64_t input_id = ++last_id_;
  const std::uint64_t evaluation_id = ++last_id_;
  // As for a call: a wait abandoned, or any failure, leaves replies in flight.
  FailsUnlessDone abandoned{failed_};
  Value check_params = evaluation(std::move(expression));
  auto exchanged =
      exchange_pair(input_id, method, std::move(params), evaluation_id, std::move(check_params));
  auto outcome = co_await base::timeout(times_.request, std::move(exchanged));
  abandoned.done = true;
  if (!outcome || !*outcome) {
    failed_ = true;
    co_return base::fail(std::string(kCommandFailed));
  }
  co_return std::move(**outcome);
}

// ---- events ---------------------------------------------------------------------------------

base::Awaitable<base::Result<Event>> Cdp::next_event() {
  if (failed()) co_return base::fail(std::string(kConnectionFailed));
  if (!events_.empty()) {
    auto [size, event] = std::move(events_.front());
    events_.pop_front();
    event_bytes_ -= size;
    co_return std::move(event);
  }
  auto message = co_await read();
  if (!message) {
    failed_ = true;
    co_return std::unexpected(message.error());
  }
  auto event = read_event(std::move(*message));
  if (!event) failed_ = true;
  co_return event;
}

std::vector<Event> Cdp::take_events() {
  std::vector<Event> out;
  out.reserve(events_.size());
  for (auto& [size, event] : events_) out.push_back(std::move(event));
  events_.clear();
  event_bytes_ = 0;
  return out;
}

}  // namespace corvane_bridge::cdp
