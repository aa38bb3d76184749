// The DOM peer of one route: the viewer's control channel on one side, a DOM-mode application
// session on the other.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "corvane_bridge/connection.hpp"
#include "corvane_bridge/gateway.hpp"

namespace corvane_bridge::gateway {

using base::Uuid;
using base::json::Value;

namespace {

using Clock = std::chrono::steady_clock;

// gcc12-workaround: built outside coroutines: g++ 12 may destroy a braced temporary inside one
// twice.
Value typed(const char* type) { return Value::object({{"type", type}}); }
Value answer_reply(const std::string& sdp, const std::vector<protocol::Candidate>& candidates) {
  Value list = Value::array({});
  for (const auto& c : candidates) list.push_back(protocol::to_json(c));
  return Value::object({{"answer", sdp}, {"candidates", std::move(list)}});
}
session::Request dom_open(const Uuid& route, const std::string& application) {
  return session::Request::of(
      session::Command{session::Command::ApplicationOpen{route, application, session::Mode::Dom}});
}
Value failed_reply() { return Value::object({{"error", kDomFailed}}); }

// A member's text, or none when it is missing or not a string.
std::optional<std::string_view> text_of(const Value& message, std::string_view key) {
  const Value* v = message.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

// The session's next packet; never ends while there is no session.
base::Awaitable<base::Result<media::Packet>> next_packet(session::Session* session) {
  if (session) co_return co_await session->packets.recv();
  co_return co_await base::never<base::Result<media::Packet>>();
}

struct Link {
  DomPeerStart& start;
  connection::Peer& peer;
  std::optional<session::Session>& session;
  connection::Frames frames{0};
  std::shared_ptr<rtc::DataChannel> channel = nullptr;
  std::optional<connection::Writer> writer = std::nullopt;
  Clock::time_point last_message = Clock::now();

  // One complete message from the viewer; an error ends the link. Here it is read, once: the
  // session gets the typed command (or its refusal) for this route only.
  base::Awaitable<base::Result<void>> apply(Value message) {
    const auto type = text_of(message, "type");
    if (!writer) {
      if (type != "hello" || text_of(message, "key") != start.key)
        co_return base::fail("Invalid DOM handshake");
      if (!channel) co_return base::fail("Missing channel");
      const Value ready = typed("ready");
      if (auto sent = co_await frames.send(channel, ready); !sent) co_return sent;
      const base::Executor ex = co_await base::asio::this_coro::executor;
      writer.emplace(connection::Writer::start(ex, channel));
      session.emplace(session::Session::start(ex, start.rows, start.data_folder, start.stun,
                                              start.personal, start.host, start.steps,
                                              start.limits.session));
      (void)session->pending.push(dom_open(start.route, start.applicationId));
      co_return base::Result<void>{};
    }
    if (type == "ping") {
      (void)writer->values.try_send(typed("pong"));
    } else if (type == "pong") {
    } else if (type == "application-input") {
      if (text_of(message, "id") != start.route.to_string())
        co_return base::fail("DOM target mismatch");
      (void)session->pending.push(session::Request::read(message));
    } else {
      co_return base::fail("DOM target mismatch");
    }
    co_return base::Result<void>{};
  }

  // One event of the peer; a value ends the link (success or its error).
  base::Awaitable<std::optional<base::Result<void>>> on_event(base::Result<connection::Event> e) {
    if (!e) co_return base::Result<void>{};
    if (auto* c = std::get_if<connection::Event::Channel>(&e->value)) {
      channel = c->channel;
    } else if (auto* m = std::get_if<connection::Event::Message>(&e->value)) {
      auto accepted = frames.accept(m->text);
      if (!accepted) co_return base::Result<void>(std::unexpected(accepted.error()));
      if (*accepted) {
        last_message = Clock::now();
        auto applied = co_await apply(std::move(**accepted));
        if (!applied) co_return applied;
      }
    } else if (std::holds_alternative<connection::Event::Closed>(e->value)) {
      co_return base::Result<void>{};
    }
    co_return std::nullopt;
  }

  base::Awaitable<std::optional<base::Result<void>>> on_packet(base::Result<media::Packet> p) {
    if (!p) co_return base::Result<void>{};
    if (!writer) co_return std::nullopt;
    auto room =
        co_await base::timeout(start.limits.dom_packet_room, writer->packets.send(std::move(*p)));
    if (!room) {
      // The one trace of a viewer dropped for being too slow: the service only hears the
      // generic failure.
      std::cerr << kSlowViewer << '\n' << std::flush;
      co_return base::Result<void>(std::unexpected(room.error()));
    }
    if (!*room) co_return base::Result<void>(std::unexpected(room->error()));
    co_return std::nullopt;
  }

  base::Awaitable<base::Result<void>> run() {
    // The answer carries the candidates gathered by the end of gathering, or of the wait for it.
    (void)co_await base::timeout(start.limits.dom_gather, peer.gathering_done());
    auto local = peer.connection->local_description();
    if (!local) co_return base::fail("Missing answer");
    const Value answered = answer_reply(local->sdp, peer.local_candidates());
    co_await reply(start.outgoing, start.request, answered, start.limits.reply);

    last_message = Clock::now();
    auto next_tick = Clock::now();
    for (;;) {
      auto r = co_await base::race(base::stopped(start.stop), peer.events.recv(),
                                   next_packet(session ? &*session : nullptr),
                                   base::sleep_until(next_tick));
      std::optional<base::Result<void>> ended;
      switch (r.index()) {
        case 0:
          co_return base::Result<void>{};
        case 1:
          ended = co_await on_event(std::move(std::get<1>(r)));
          break;
        case 2:
          ended = co_await on_packet(std::move(std::get<2>(r)));
          break;
        default:
          next_tick = Clock::now() + start.limits.dom_ping;
          if (Clock::now() - last_message > start.limits.dom_silence)
            co_return base::Result<void>{};
          if (writer) (void)writer->values.try_send(typed("ping"));
          break;
      }
      if (ended) co_return std::move(*ended);
    }
  }
};

base::Awaitable<base::Result<void>> dom_peer(DomPeerStart& start, connection::Peer& peer,
                                             std::optional<session::Session>& session) {
  Link link{start, peer, session};
  co_return co_await link.run();
}

base::Awaitable<void> close_peer(connection::Peer& peer) { co_await peer.close(); }

}  // namespace

base::Awaitable<Uuid> dom_peer_task(DomPeerStart start) {
  bool failed = false;
  auto answered = co_await connection::Peer::answer(start.offer, start.iceServers, start.answering);
  if (!answered) {
    failed = true;
  } else {
    std::optional<session::Session> session;
    auto linked = co_await dom_peer(start, *answered, session);
    failed = !linked.has_value();
    (void)co_await base::timeout(start.limits.dom_peer_close, close_peer(*answered));
    if (session) {
      auto s = std::move(*session);
      session.reset();
      co_await session::Session::close(std::move(s));
    }
  }
  if (failed) {
    const Value error = failed_reply();
    co_await reply(start.outgoing, start.request, error, start.limits.reply);
  }
  (void)start.done.send(std::monostate{});
  co_return start.route;
}

}  // namespace corvane_bridge::gateway
