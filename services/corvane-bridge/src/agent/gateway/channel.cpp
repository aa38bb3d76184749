// The command channel: the grant, the WSS connection and its loop.
#include <atomic>
#include <iostream>
#include <memory>
#include <utility>

#include "base/http.hpp"
#include "base/record.hpp"
#include "base/url.hpp"
#include "base/websocket.hpp"
#include "corvane_bridge/gateway.hpp"

namespace corvane_bridge::gateway {

namespace record = base::record;
using base::json::Value;
using Clock = std::chrono::steady_clock;

base::json::ReadResult<Grant> Grant::read(const base::json::Value& v) {
  Grant g;
  auto r = record::StructReader("struct Grant")
               .field("url", record::into(g.url, record::read_string))
               .field("ticket", record::into(g.ticket, record::read_string))
               .field("paired", record::into(g.paired, record::read_bool))
               .unknown_keys(record::UnknownKeys::Refuse)
               .allow_array(false)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return g;
}

namespace {

base::http::Settings grant_settings(std::chrono::steady_clock::duration timeout);

base::http::Request grant_request(const identity::Identity& identity) {
  Value body = Value::object({{"id", identity.id.to_string()}});
  return base::http::Request{
      "POST",
      identity.server + "/api/bridge/v1/gateway",
      {{"authorization", "Bearer " + identity.secret}, {"content-type", "application/json"}},
      frame_text(body)};
}

}  // namespace

base::Awaitable<base::Result<Grant>> grant(const identity::Identity& identity,
                                           std::chrono::steady_clock::duration timeout) {
  BASE_CO_TRY(auto client, base::http::Client::create(grant_settings(timeout)));
  auto request = grant_request(identity);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::fail(response.error().text);
  if (response->status() < 200 || response->status() > 299)
    co_return base::fail("无法取得设备指令连接凭据");
  auto body = co_await response->read_body(kMessageLimit);
  if (!body) co_return base::fail(body.error().text);
  auto parsed = base::json::parse(*body);
  if (!parsed) co_return base::fail(parsed.error().text(true));
  auto g = Grant::read(*parsed);
  if (!g) co_return base::fail(g.error().text(true));
  BASE_CO_TRY(auto url, base::Url::parse(g->url));
  if (url.scheme() != "wss") co_return base::fail("设备指令通道需要 WSS");
  co_return std::move(*g);
}

namespace {

base::Awaitable<base::Result<status::Disconnect>> next_disconnect(status::Monitor* monitor,
                                                                  bool open) {
  if (!monitor || !open) co_return co_await base::never<base::Result<status::Disconnect>>();
  co_return co_await monitor->disconnect.recv();
}

base::Awaitable<base::Result<media::Packet>> next_session_packet(session::Session& s, bool open) {
  if (!open) co_return co_await base::never<base::Result<media::Packet>>();
  co_return co_await s.packets.recv();
}

base::Awaitable<std::optional<base::Result<base::Uuid>>> next_dom_end(
    base::TaskSet<base::Uuid>& set) {
  if (set.empty()) co_return co_await base::never<std::optional<base::Result<base::Uuid>>>();
  co_return co_await set.join_next();
}

Value error_result(const base::Error& e) { return Value::object({{"error", e.text()}}); }

// gcc12-workaround: built outside the coroutine (g++ 12 may destroy a capturing lambda twice inside
// one).
using Stamp = std::shared_ptr<std::atomic<Clock::rep>>;
std::function<void(base::ControlFrame, std::string_view)> stamp_on_control(Stamp last) {
  return [last](base::ControlFrame, std::string_view) {
    last->store(Clock::now().time_since_epoch().count());
  };
}
base::WebSocketOptions channel_options(const std::string& ticket, Stamp last,
                                       const Limits& limits) {
  base::WebSocketOptions options;
  options.handshake_timeout = limits.open;
  options.write_stall = limits.write;
  options.max_message_size = kMessageLimit;
  options.headers.emplace_back("authorization", "Bearer " + ticket);
  options.on_control = stamp_on_control(std::move(last));
  return options;
}
base::http::Settings grant_settings(std::chrono::steady_clock::duration timeout) {
  base::http::Settings s;
  s.timeout = timeout;
  return s;
}

}  // namespace

base::Awaitable<base::Error> Runtime::connect(Grant g, status::Monitor* monitor) {
  forget_held();
  if (!base::http::valid_header_value(g.ticket))
    co_return base::Error("invalid ticket header value");

  auto last_received =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  auto options = channel_options(g.ticket, last_received, settings_.limits);
  auto opened = co_await base::WebSocket::connect(g.url, std::move(options));
  if (!opened) co_return opened.error();
  auto ws = std::move(*opened);

  auto [outgoing, queued] = base::bounded<Value>(kOutgoingCapacity);
  if (monitor)
    status::modify(monitor->snapshot,
                   [&](status::Snapshot& s) { status::change::connected(s, g.paired); });
  std::cout << kConnected << std::endl;

  // The loop is the queue's only drain: its own answers go to the socket when the queue is full.
  // The queue takes a copy: a refused value is gone, and the socket still needs the frame.
  auto answer = [&](Value frame) -> base::Awaitable<base::Result<void>> {
    auto queued = outgoing.try_send(frame);
    if (queued) co_return base::Result<void>{};
    co_return co_await ws->write_text(frame_text(frame));
  };

  last_received->store(Clock::now().time_since_epoch().count());
  auto next_tick = Clock::now();
  bool disconnect_open = true;
  bool session_open = true;
  for (;;) {
    auto r = co_await base::race(ws->read(), next_disconnect(monitor, disconnect_open),
                                 queued.recv(), next_session_packet(*session_, session_open),
                                 next_dom_end(dom_tasks_), base::sleep_until(next_tick));
    switch (r.index()) {
      case 0: {  // a frame of the service
        auto& frame = std::get<0>(r);
        if (!frame) {
          forget_held();
          co_return base::Error(std::string(kLinkLost));
        }
        last_received->store(Clock::now().time_since_epoch().count());
        if (!frame->text) co_return base::Error("Invalid management frame");
        auto parsed = base::json::parse(frame->data);
        if (!parsed) co_return parsed.error().error(true);
        auto request = Request::read(*parsed);
        if (!request) co_return request.error().error(true);
        if (monitor) {
          const auto& c = request->command.value;
          if (std::holds_alternative<Command::Paired>(c))
            status::modify(monitor->snapshot,
                           [](status::Snapshot& s) { status::change::paired(s); });
          if (auto* o = std::get_if<Command::Open>(&c))
            status::modify(monitor->snapshot, [&](status::Snapshot& s) {
              status::change::connection_opened(s, o->id);
            });
          if (auto* o = std::get_if<Command::DomOffer>(&c))
            status::modify(monitor->snapshot, [&](status::Snapshot& s) {
              status::change::connection_opened(s, o->id);
            });
        }
        auto id = request->requestId;
        auto done = co_await command(outgoing, id, std::move(request->command));
        if (!done) {
          // Error answers go straight to the socket.
          auto written =
              co_await ws->write_text(frame_text(answer_frame(id, error_result(done.error()))));
          if (!written) co_return written.error();
        } else if (*done) {
          auto sent = co_await answer(answer_frame(id, **done));
          if (!sent) co_return sent.error();
        }
        break;
      }
      case 1: {  // a disconnect request of the panel
        auto& request = std::get<1>(r);
        if (!request) {
          disconnect_open = false;
          break;
        }
        auto current = monitor->snapshot.borrow().connectionId;
        if (current != request->connectionId) {
          (void)request->reply.send(false);
          break;
        }
        co_await stop_dom();
        routes.clear();
        forget_held();
        co_await replace_session();
        session_open = true;
        status::modify(monitor->snapshot,
                       [](status::Snapshot& s) { status::change::connection_closed(s); });
        (void)request->reply.send(true);
        break;
      }
      case 2: {  // the outgoing queue (never closed: the loop holds a sender)
        auto& value = std::get<2>(r);
        if (!value) break;
        auto written = co_await ws->write_text(frame_text(*value));
        if (!written) co_return written.error();
        break;
      }
      case 3: {  // the device session
        auto& packet = std::get<3>(r);
        if (!packet) {
          session_open = false;
          break;
        }
        if (auto frame = accept(*packet)) {
          auto sent = co_await answer(std::move(*frame));
          if (!sent) co_return sent.error();
        }
        break;
      }
      case 4: {  // a DOM peer task ended
        auto& ended = std::get<4>(r);
        if (ended && *ended) co_await dom_task_ended(**ended);
        break;
      }
      default: {  // the tick
        auto now = Clock::now();
        next_tick = now + settings_.limits.tick;
        auto last = Clock::time_point(Clock::duration(last_received->load()));
        if (now - last > settings_.limits.dead_link) {
          forget_held();
          co_return base::Error(std::string(kLinkLost));
        }
        expire(now);
        auto pinged = co_await ws->ping();
        if (!pinged) co_return pinged.error();
        break;
      }
    }
  }
}

}  // namespace corvane_bridge::gateway
