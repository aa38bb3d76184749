// The bridge's one DevTools-protocol client: a single WebSocket to a page, browser or inspector
// endpoint on loopback. Requests wait for their own reply; events that arrive meanwhile are kept
// in a bounded queue and handed out later, in arrival order.
//
// A request that fails in any way after it was sent (a time-out included) marks the connection
// failed for good: the owner opens a new one. The one exception is a JavaScript dialog opening
// while a request waits: the page holds the reply until the dialog is answered, so the request
// fails at once with "page waiting for dialog response" and its late reply is dropped. A `Cdp` is
// owned and driven by one task; it has no tasks of its own.
//
// A send can also go without waiting for its reply (a pointer move, which Chromium answers only
// at the page's next frame): the connection handles requests in order, so whatever is sent later
// still reaches the page after it. Such replies are dropped as they come; a few at most are
// outstanding, so a page that stops answering cannot grow the connection's memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/websocket.hpp"
#include "corvane_bridge/media.hpp"

namespace corvane_bridge::cdp {

inline constexpr std::size_t kMessageLimit = 33'554'432;
inline constexpr std::size_t kQueuedEventLimit = 1'024;
inline constexpr std::size_t kQueuedBytesLimit = 33'554'432;
// Sends whose replies are not awaited, outstanding at once.
inline constexpr std::size_t kUnansweredLimit = 8;

inline constexpr std::string_view kInvalidEndpoint = "invalid local page endpoint";
inline constexpr std::string_view kConnectElapsed = "deadline has elapsed";
inline constexpr std::string_view kConnectionFailed = "page debug connection failed";
inline constexpr std::string_view kDialogPending = "page waiting for dialog response";
inline constexpr std::string_view kCommandFailed = "page debug command failed or timed out";
inline constexpr std::string_view kConnectionClosed = "page debug connection closed";
inline constexpr std::string_view kDeferredRejected = "deferred input rejected";
inline constexpr std::string_view kScriptFailed = "page script failed";
inline constexpr std::string_view kInvalidInputMethod = "invalid input method";
inline constexpr std::string_view kUnsupportedResource = "unsupported optional resource";

// Every time limit of the client; tests shorten them.
struct Times {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);  // TCP and upgrade
  std::chrono::steady_clock::duration request = std::chrono::seconds(10);  // send to reply
  std::chrono::steady_clock::duration close = std::chrono::seconds(1);     // closing handshake
  // How long a request whose page shows an open dialog still reads what follows, in case the
  // dialog's closing is already on its way; then it gives up, since the page holds its reply.
  std::chrono::steady_clock::duration dialog_grace = std::chrono::milliseconds(200);
  // Not a time, but set beside them: the largest message taken before the connection ends
  // (tests lower it so that a page outgrows it without tens of megabytes of work).
  std::size_t message_limit = kMessageLimit;
};

// One DevTools event.
struct Event {
  std::string method;
  base::json::Value params;  // null when the message has none
  friend bool operator==(const Event&, const Event&) = default;
};

// Reads an event from a message object ({"method", "params", anything else ignored}) or from
// the array [method, params?]. Errors are the record reader's ("missing field `method`" ...).
base::Result<Event> read_event(base::json::Value message);

// Checks a DevTools URL before connecting: "ws", host 127.0.0.1 or [::1], no credentials, query
// or fragment, and the path form of the endpoint kind ("page", "browser", "inspector"; any
// other kind is a page). The URL parser's error, or "invalid local page endpoint".
base::Result<> check_local_endpoint(std::string_view url, std::string_view kind);

class Cdp final : public media::DevTools {
 public:
  static base::Awaitable<base::Result<Cdp>> connect_local(std::string url, std::string kind,
                                                          Times times = {});
  // A page endpoint.
  static base::Awaitable<base::Result<Cdp>> connect(std::string url, Times times = {});
  // A browser endpoint of a controlled browser.
  static base::Awaitable<base::Result<Cdp>> connect_browser(std::string url, Times times = {});

  Cdp(Cdp&& other) noexcept;
  Cdp& operator=(Cdp&& other) noexcept;
  ~Cdp() override;

  // Requests are written from their params once; replies and events are read once.

  // The reply's "result". "page waiting for dialog response" when a dialog is open, or opens
  // before the reply (the connection stays usable).
  base::Awaitable<base::Result<base::json::Value>> call(std::string method,
                                                        base::json::Value params) override;
  // The expression's value, awaited and by value; null when it has none. "page script failed"
  // when it threw (the connection stays usable).
  base::Awaitable<base::Result<base::json::Value>> evaluate(std::string expression) override;
  // "Page.getResourceContent" or "CSS.getStyleSheetText": the result, or null when the page
  // answered with an error.
  base::Awaitable<base::Result<base::json::Value>> optional_resource(std::string method,
                                                                     base::json::Value params);
  // "Browser.getWindowForTarget": the result, or none when the target has no browser window.
  base::Awaitable<base::Result<std::optional<base::json::Value>>> window_info(
      std::string target_id);
  // A mouse or key event: true once its reply came, false when a JavaScript dialog opened first
  // (the reply is then swallowed when it comes).
  base::Awaitable<base::Result<bool>> dispatch_input(std::string method, base::json::Value params);
  // A mouse or key event as dispatch_input sends it, with an evaluation sent right behind it
  // instead of after its reply, and both replies awaited: the page answers the evaluation while
  // it handles the event (a move's reply waits for its next frame). `sent` is dispatch_input's
  // answer. `value` is evaluate's answer once `sent` is true; when a dialog opened first the
  // evaluation's reply is dropped like the event's, and when one opens after the event's reply
  // but before the evaluation's, `value` is "page waiting for dialog response".
  struct Dispatched {
    bool sent = false;
    base::Result<base::json::Value> value;
  };
  base::Awaitable<base::Result<Dispatched>> dispatch_input_then_evaluate(std::string method,
                                                                         base::json::Value params,
                                                                         std::string expression);
  // Sends a request without waiting for its reply, which is dropped when it comes (an error
  // reply is logged, the first of a connection only, and fails nothing). With kUnansweredLimit
  // replies outstanding it first waits, at most Times::request, until one comes. "page waiting for
  // dialog response" when a dialog is open or opens during that wait (nothing is sent; the
  // connection stays usable).
  base::Awaitable<base::Result<>> send_unawaited(std::string method, base::json::Value params);

  // The oldest queued event, else the next one from the socket. A wait abandoned before a frame
  // arrived loses nothing.
  base::Awaitable<base::Result<Event>> next_event();
  // Every queued event, oldest first; the queue is left empty.
  std::vector<Event> take_events();

  // Sends a close frame and waits for the peer's, at most Times::close; never fails.
  static base::Awaitable<void> close(Cdp cdp);

  bool dialog_open() const { return dialog_open_; }
  bool failed() const { return failed_ || !socket_; }
  // Whether the page sent a message past kMessageLimit, which ended the connection.
  bool oversized() const { return oversized_; }
  std::size_t queued_events() const { return events_.size(); }
  std::size_t queued_bytes() const { return event_bytes_; }
  std::size_t unanswered() const { return unanswered_.size(); }

 private:
  Cdp(std::unique_ptr<base::WebSocket> socket, Times times);

  // A reply's "result", or none when `defer` let a dialog end the wait first.
  base::Awaitable<base::Result<std::optional<base::json::Value>>> call_inner(
      std::string_view method, base::json::Value params, bool optional, bool defer);
  base::Awaitable<base::Result<std::optional<base::json::Value>>> exchange(std::uint64_t id,
                                                                           std::string_view method,
                                                                           base::json::Value params,
                                                                           bool optional,
                                                                           bool defer);
  base::Awaitable<base::Result<Dispatched>> exchange_pair(std::uint64_t input_id,
                                                          std::string_view method,
                                                          base::json::Value params,
                                                          std::uint64_t evaluation_id,
                                                          base::json::Value check_params);
  // The next message while waiting for replies. With `soon` (a dialog is open), only one that
  // already follows: none within the dialog's grace gives none.
  base::Awaitable<base::Result<std::optional<base::json::Value>>> read_reply_or_event(bool soon);
  // Keeps an event read while waiting for a reply; one saying the page navigated fails the wait.
  base::Result<> keep_event_while_waiting(base::json::Value message);
  // Remembers a request given up on because a dialog holds its reply.
  void hold_reply(std::uint64_t id);
  // Reads until fewer than kUnansweredLimit replies are outstanding: true, or false when a dialog
  // holds the page (and so the replies) first.
  base::Awaitable<base::Result<bool>> make_room();
  // The next message, after pings, late replies held by a dialog, replies nobody waits for and
  // dialog tracking. With `answered`, a reply nobody waits for ends the read instead (null, and
  // `*answered` set).
  base::Awaitable<base::Result<base::json::Value>> read(bool* answered = nullptr);
  // Keeps an event read while waiting for something else.
  base::Result<> keep_event(base::json::Value message);
  // Logs the first error reply to a send nobody waits for.
  void note_error(std::string_view method, const base::json::Value& error);

  std::unique_ptr<base::WebSocket> socket_;
  Times times_;
  std::optional<std::uint64_t> deferred_input_;
  // Requests given up on because a dialog opened before their reply; their replies are dropped.
  std::deque<std::uint64_t> held_replies_;
  struct Unanswered {
    std::uint64_t id;
    std::string method;
  };
  std::deque<Unanswered> unanswered_;
  bool unanswered_error_logged_ = false;
  std::deque<std::pair<std::size_t, Event>> events_;
  std::size_t event_bytes_ = 0;
  std::uint64_t last_id_ = 0;
  bool failed_ = false;
  bool oversized_ = false;
  bool dialog_open_ = false;
};

}  // namespace corvane_bridge::cdp
