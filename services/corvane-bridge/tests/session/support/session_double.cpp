#include "support/session_double.hpp"

#include "base/runtime.hpp"

namespace corvane_test {

namespace session = corvane_bridge::session;
namespace capture = corvane_bridge::application_capture;
using nlohmann::json;

namespace {

// gcc12-workaround: JSON is built outside coroutines (g++ 12 destroys braced JSON temporaries twice
// in them).
json operation_result(const json& id, const std::string& error) {
  json reply = {{"type", "operation-result"}, {"id", id}, {"ok", error.empty()}};
  if (!error.empty()) reply["message"] = error;
  return reply;
}
json echo(const json& v) { return {{"type", "echo"}, {"command", v}}; }
// What the capture was given, as JSON: a replayable input as its type and stream.
json plain(capture::Queued q) {
  if (auto* v = std::get_if<base::json::Value>(&q.value)) return v->to_json();
  if (auto* u = std::get_if<capture::Queued::Unread>(&q.value)) return u->value.to_json();
  return {{"type", "input"},
          {"stream", std::get<corvane_bridge::dom::Input>(q.value).stream().to_string()}};
}
json opening_record(const session::Opening& o) {
  return {{"applicationId", o.application_id}, {"route", o.route.to_string()}, {"dom", o.dom}};
}
capture::Queued open_operation(const base::Uuid& route) {
  json operation = {
      {"type", "operation"}, {"id", route.to_string()}, {"command", {{"type", "open"}}}};
  return capture::Queued::read(base::json::Value::from_json(operation));
}
corvane_bridge::window_resize::Binding bind_fake(const std::string& application_id,
                                                 std::shared_ptr<FakeWindow> window) {
  return {application_id, "0x1", corvane_bridge::window_resize::native::Target(std::move(window))};
}
json window_stream() {
  return {{"type", "window-stream"}, {"url", "https://stream.invalid/#player"}};
}
json catalogue(std::size_t entries, std::size_t icon, int request,
               const std::optional<base::Uuid>& catalog_id) {
  json apps = json::array();
  for (std::size_t i = 0; i < entries; ++i) {
    json entry = {{"id", "stream:" + std::to_string(i)},
                  {"title", "App " + std::to_string(i)},
                  {"pinned", false},
                  {"dom", false}};
    if (icon > 0) entry["icon"] = std::string(icon, 'A');
    apps.push_back(std::move(entry));
  }
  json reply = {{"type", "stream-applications"}, {"applications", apps}, {"request", request}};
  if (catalog_id) reply["catalog"] = catalog_id->to_string();
  return reply;
}

base::Awaitable<void> run_capture(SessionScript& script, capture::TaskEnds ends) {
  struct Ended {
    SessionScript& s;
    ~Ended() { ++s.captures_ended; }
  } ended{script};
  for (;;) {
    auto r = co_await base::race(base::stopped(ends.stop), ends.pending.pop());
    if (r.index() == 0) co_return;
    json v = plain(std::move(std::get<1>(r)));
    json reply;
    if (v.value("type", "") == "operation") {
      std::string error;
      {
        std::lock_guard lk(script.mutex);
        error = script.capture_open_error;
      }
      reply = operation_result(v["id"], error);
    } else {
      reply = echo(v);
    }
    if (!(co_await ends.events.send(base::json::Value::from_json(reply)))) co_return;
    if (v.value("type", "") == "click") {
      corvane_bridge::media::Bytes bytes(v.value("x", 1), 0x2a);
      if (!(co_await ends.packets.send(std::move(bytes)))) co_return;
    }
  }
}

}  // namespace

capture::Capture SessionScript::start_capture(const base::Executor& executor) {
  ++captures_started;
  return capture::Capture::launch(
      executor, [this](capture::TaskEnds ends) { return run_capture(*this, std::move(ends)); });
}

session::Steps SessionScript::steps() {
  session::Steps steps;
  steps.open = [this](session::Opening& o) -> base::Awaitable<base::Result<void>> {
    std::string error;
    std::chrono::milliseconds delay;
    bool bind;
    {
      std::lock_guard lk(mutex);
      openings.push_back(opening_record(o));
      error = open_error;
      delay = open_delay;
      bind = bind_window;
    }
    if (delay.count() > 0) co_await base::sleep(delay);
    if (!error.empty()) co_return base::fail(error);
    if (o.dom) {
      o.capture.emplace(start_capture(co_await base::asio::this_coro::executor));
      o.pending_operation = o.route;
      o.capture->pending.push(open_operation(o.route));
      co_return base::Result<void>{};
    }
    if (bind) {
      o.binding.emplace(bind_fake(o.application_id, window));
      std::lock_guard lk(mutex);
      bound_stream = o.binding->stream;
    }
    auto stream = session::Event::scoped(o.route, base::json::Value::from_json(window_stream()));
    (void)co_await o.events.send(std::move(stream));
    auto ready = session::Event::scoped(
        o.route, session::ready(o.application_id, session::Mode::Stream, false));
    (void)co_await o.events.send(std::move(ready));
    co_return base::Result<void>{};
  };
  steps.discover = [this](session::Discovery d) -> base::Awaitable<void> {
    int n = ++discoveries;
    std::chrono::milliseconds delay;
    std::size_t entries, icon;
    {
      std::lock_guard lk(mutex);
      delay = discover_delay;
      entries = catalogue_entries;
      icon = icon_bytes;
    }
    if (delay.count() > 0) co_await base::sleep(delay);
    json reply = catalogue(entries, icon, n, d.catalog_id);
    auto event = session::Event::unscoped(base::json::Value::from_json(reply));
    (void)co_await d.events.send(std::move(event));
    std::lock_guard lk(mutex);
    catalogue_given = std::chrono::steady_clock::now();
  };
  return steps;
}

}  // namespace corvane_test
