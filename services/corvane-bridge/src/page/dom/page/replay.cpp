// Replay of the viewer's input in the captured page. Every event is preceded by a check that the
// page still runs this capture's recorder, so nothing meant for replaced content reaches it; the
// check for an event of a click or key travels with the event before it.
//
// gcc12-workaround: arguments of awaited calls are bound to named locals first (g++ 12 may destroy
// temporaries built inside a co_await expression twice).
#include <cmath>

#include "corvane_bridge/dom/input.hpp"
#include "corvane_bridge/dom/page.hpp"

namespace corvane_bridge::dom {

namespace {

using base::json::Value;

constexpr std::string_view kKeyMethod = "Input.dispatchKeyEvent";
constexpr std::string_view kMouseMethod = "Input.dispatchMouseEvent";
constexpr std::uint64_t kMaxNodeId = 9007199254740991ULL;

base::Result<> refuse(std::string_view text) { return base::fail(std::string(text)); }

// Holds a release whose press opened a JavaScript dialog. One held earlier and not yet sent
// stays: losing it would leave a key or button down in the page.
void hold(std::optional<std::pair<std::string, Value>>& deferred, std::string_view method,
          Value release) {
  if (!deferred) deferred.emplace(std::string(method), std::move(release));
}

// A coordinate of a page result, copied as it is (null where missing).
Value copied(const Value& result, const char* key) { return result.member(key); }

// Whether the page still runs `stream`; `replaced` is the text when it does not.
base::Awaitable<base::Result<>> check_stream(cdp::Cdp& cdp, const base::Uuid& stream,
                                             std::string_view replaced) {
  std::string expression(input::kStreamExpression);
  BASE_CO_TRY(auto value, co_await cdp.evaluate(std::move(expression)));
  if (!input::runs_stream(value, stream)) co_return refuse(replaced);
  co_return base::Result<>{};
}

// The page's stream and, while it runs `stream`, the value of `expression`: the stream check
// and the step after it in one evaluation. Nothing can come between the two in the page, so it
// sees the same events, a round trip sooner. The value is {s} or {s, p}.
std::string checked_expression(const base::Uuid& stream, std::string_view expression) {
  return "(()=>{const s=" + std::string(input::kStreamExpression) +
         ";return s===" + base::json::write_compact(Value(stream.to_string())) +
         "?{s,p:" + std::string(expression) + "??null}:{s}})()";
}

// An event sent with the stream check for the step after it; false when a dialog opened first.
// The page answers the check while it handles the event, a round trip sooner than a check sent
// after the event's reply (a move's reply waits for the page's next frame). No later event goes
// out before both answers are in, so each one is still preceded by its own check.
base::Awaitable<base::Result<bool>> dispatch_checked(cdp::Cdp& cdp, std::string_view method,
                                                     Value params, const base::Uuid& stream,
                                                     std::string_view replaced) {
  std::string name(method);
  std::string expression(input::kStreamExpression);
  BASE_CO_TRY(auto dispatched, co_await cdp.dispatch_input_then_evaluate(
                                   std::move(name), std::move(params), std::move(expression)));
  if (!dispatched.sent) co_return false;
  BASE_CO_TRY(auto value, std::move(dispatched.value));
  if (!input::runs_stream(value, stream)) co_return refuse(replaced);
  co_return true;
}

// Runs a checked expression; the value of its step, or "page capture replaced".
base::Awaitable<base::Result<base::json::Value>> checked(cdp::Cdp& cdp, const base::Uuid& stream,
                                                         std::string expression) {
  auto whole = checked_expression(stream, expression);
  BASE_CO_TRY(auto found, co_await cdp.evaluate(std::move(whole)));
  if (!input::runs_stream(found.member("s"), stream)) co_return base::fail("page capture replaced");
  base::json::Value* step = found.find("p");
  if (!step) co_return base::json::Value();
  co_return std::move(*step);
}

// One "Input.dispatchMouseEvent" whose reply is not looked at.
base::Awaitable<base::Result<>> mouse_call(cdp::Cdp& cdp, Value params) {
  std::string method(kMouseMethod);
  BASE_CO_CHECK(co_await cdp.call(std::move(method), std::move(params)));
  co_return base::Result<>{};
}

}  // namespace

base::Awaitable<base::Result<>> Page::perform(Input command) {
  if (!active) co_return refuse(kInactive);
  // A release that an earlier dialog held back reaches the page before anything newer.
  if (auto released = co_await release_deferred(); !released) co_return released;
  if (cdp.dialog_open()) co_return refuse(cdp::kDialogPending);
  if (command.stream() != stream) co_return refuse("stale capture input");
  if (auto ok = command.check_sequence(); !ok) co_return ok;
  // A command in range whose first step only reads or places something in the page takes it
  // together with the stream check; one out of range is refused after the stream check alone.
  if (command.check_ranges()) {
    if (auto* click = std::get_if<Input::Click>(&command.value))
      co_return co_await pointer("left", click->nodeId, click->rx, click->ry);
    if (auto* menu = std::get_if<Input::Contextmenu>(&command.value))
      co_return co_await pointer("right", menu->nodeId, menu->rx, menu->ry);
    if (auto* hover = std::get_if<Input::Hover>(&command.value)) {
      auto expression = input::hover_expression(hover->x, hover->y);
      BASE_CO_TRY(auto at, co_await checked(cdp, stream, std::move(expression)));
      // Members sorted by key, as the page has always been sent them.
      Value move = Value::object({{"button", "none"},
                                  {"type", "mouseMoved"},
                                  {"x", copied(at, "x")},
                                  {"y", copied(at, "y")}});
      // The page answers a move only at its next frame. Nothing waits for that: a later click
      // still reaches the page after the move, and waiting would hold it back a frame or more.
      std::string method(kMouseMethod);
      co_return co_await cdp.send_unawaited(std::move(method), std::move(move));
    }
    if (auto* scroll = std::get_if<Input::Scroll>(&command.value)) {
      auto expression = input::point_expression(scroll->nodeId, scroll->rx, scroll->ry);
      BASE_CO_TRY(auto at, co_await checked(cdp, stream, std::move(expression)));
      // The node is gone or not connected: nothing to scroll.
      if (at.is_null()) co_return base::Result<>{};
      Value wheel = Value::object({{"deltaX", scroll->dx},
                                   {"deltaY", scroll->dy},
                                   {"type", "mouseWheel"},
                                   {"x", copied(at, "x")},
                                   {"y", copied(at, "y")}});
      co_return co_await mouse_call(cdp, std::move(wheel));
    }
    if (auto* selection = std::get_if<Input::Selection>(&command.value)) {
      auto expression = input::select_expression(selection->nodeId, selection->selection);
      BASE_CO_CHECK(co_await checked(cdp, stream, std::move(expression)));
      co_return base::Result<>{};
    }
  }
  if (auto ok = co_await check_stream(cdp, stream, "page capture replaced"); !ok) co_return ok;
  // Limits only now: a reloaded page reports the replacement, not the viewer's stale numbers.
  if (auto ok = command.check_ranges(); !ok) co_return ok;

  if (auto* text = std::get_if<Input::Text>(&command.value)) {
    Value params = Value::object({{"text", std::move(text->text)}});
    BASE_CO_CHECK(co_await cdp.call("Input.insertText", std::move(params)));
    co_return base::Result<>{};
  }
  if (auto* key = std::get_if<Input::Key>(&command.value)) {
    const input::Key name = key->key;
    const std::uint8_t modifiers = key->modifiers;
    auto down_params = input::key_down(name, modifiers);
    BASE_CO_TRY(const bool down,
                co_await dispatch_checked(cdp, kKeyMethod, std::move(down_params), stream,
                                          "page capture replaced during key"));
    if (!down) {
      // The key-down opened a dialog: the key-up follows once the dialog is gone.
      hold(deferred, kKeyMethod, input::key_up(name, modifiers));
      co_return base::Result<>{};
    }
    std::string method(kKeyMethod);
    auto up_params = input::key_up(name, modifiers);
    BASE_CO_CHECK(co_await cdp.dispatch_input(std::move(method), std::move(up_params)));
    co_return base::Result<>{};
  }
  // Click, context menu, hover, scroll and selection were replayed above, or refused as out of
  // range.
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Page::pointer(std::string button, std::uint64_t node, double rx,
                                              double ry) {
  auto fraction = [](double f) { return std::isfinite(f) && f >= 0 && f <= 1; };
  if (node > kMaxNodeId || !fraction(rx) || !fraction(ry)) co_return refuse("invalid click");
  // The stream check before anything, the point, and the stream check before the move.
  auto expression = input::point_expression(node, rx, ry);
  BASE_CO_TRY(const auto point, co_await checked(cdp, stream, std::move(expression)));
  // The node is gone or not connected: nothing to click.
  if (point.is_null()) co_return base::Result<>{};
  BASE_CO_TRY(auto at, input::read_point(point));
  constexpr std::string_view kReplaced = "page capture replaced during click";
  auto move = input::mouse_event("mouseMoved", at, "none");
  BASE_CO_TRY(const bool moved,
              co_await dispatch_checked(cdp, kMouseMethod, std::move(move), stream, kReplaced));
  // A dialog opened by the move: nothing is down.
  if (!moved) co_return base::Result<>{};
  auto press = input::mouse_event("mousePressed", at, button);
  BASE_CO_TRY(const bool pressed,
              co_await dispatch_checked(cdp, kMouseMethod, std::move(press), stream, kReplaced));
  if (!pressed) {
    // The press opened a dialog: its release follows once the dialog is gone.
    hold(deferred, kMouseMethod, input::mouse_event("mouseReleased", at, button));
    co_return base::Result<>{};
  }
  std::string method(kMouseMethod);
  auto release = input::mouse_event("mouseReleased", at, button);
  BASE_CO_CHECK(co_await cdp.dispatch_input(std::move(method), std::move(release)));
  co_return base::Result<>{};
}

}  // namespace corvane_bridge::dom
