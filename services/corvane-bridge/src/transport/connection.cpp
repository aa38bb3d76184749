#include "corvane_bridge/connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "base/json.hpp"
#include "base/json_cursor.hpp"
#include "base/text.hpp"
#include "rtc/api.hpp"

namespace corvane_bridge::connection {

namespace {

using Channel = std::shared_ptr<rtc::DataChannel>;

// The io executor of the caller's runtime: the stack's callbacks must not be tied to the strand
// of the task that happened to answer.
base::Awaitable<base::Executor> callback_executor() {
  auto ex = co_await boost::asio::this_coro::executor;
  if (base::Runtime* rt = base::Runtime::of(ex)) co_return rt->executor();
  co_return ex;
}

bool acceptable(const rtc::DataChannel& channel) {
  return channel.label() == kControlLabel && channel.ordered() && !channel.max_packet_lifetime() &&
         !channel.max_retransmits();
}

// What the channel callbacks share: a sending end of the event queue and of `closed`.
struct Feed {
  base::Sender<Event> events;
  base::WatchSender<bool> closed;
};

// The event for one message: its text, or a close for anything else.
Event message_event(rtc::DataChannelMessage message) {
  if (message.is_string && message.data.size() <= kInboundTextLimit &&
      base::text::is_valid_utf8(message.data))
    return Event{Event::Message{std::move(message.data)}};
  return Event{Event::Closed{}};
}

base::Awaitable<void> refuse_channel(Channel channel) { (void)co_await channel->close(); }

// Runs in the stack's data-channel callback.
void take_channel(const Channel& channel, const std::shared_ptr<Feed>& feed,
                  std::atomic<bool>& accepted, const base::Executor& executor) {
  if (!acceptable(*channel) || accepted.exchange(true)) {
    base::spawn(executor, refuse_channel(channel)).detach();
    return;
  }
  channel->on_close([feed] { (void)feed->events.try_send(Event{Event::Closed{}}); });
  // The queue is new and has room for the first event; were it ever full, waiting here would
  // hold up the stack's callbacks, so the channel is reported without waiting.
  (void)feed->events.try_send(Event{Event::Channel{channel}});
  // Set last: the stack holds messages until a handler exists, so none overtakes the channel.
  channel->on_message_async([feed](rtc::DataChannelMessage m) -> base::Awaitable<void> {
    auto watch = feed->closed.subscribe();
    Event event = message_event(std::move(m));
    if (watch.borrow()) co_return;
    // Waiting for room pauses reading from the channel; a close ends the wait.
    co_await base::race(feed->events.send(std::move(event)), watch.changed());
  });
}

void on_candidate(const std::optional<rtc::IceCandidate>& gathered, base::Sender<Event>& events,
                  Peer::CandidateState& state, base::Notify& relay) {
  if (!gathered) {
    state.gathered.send(true);
    return;
  }
  auto init = gathered->to_init();
  if (!init) return;
  const bool relay_candidate = rtc::turn_tcp::candidate_is_relay(init->candidate);
  {
    std::lock_guard lock(state.mutex);
    state.buffer.push(*init);
  }
  protocol::Candidate candidate{std::move(init->candidate), std::move(init->sdp_mid),
                                init->sdp_mline_index, std::move(init->username_fragment)};
  if (relay_candidate) relay.notify_one();
  (void)events.try_send(Event{Event::Candidate{std::move(candidate)}});
}

void put_be32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Waits while more than the threshold is buffered. The stack's buffered-amount-low callback ends
// a wait as soon as the amount falls to the threshold; the poll still notices a channel that
// stopped being open.
base::Awaitable<base::Result<>> drain(const Channel& channel, base::Notify& low,
                                      std::chrono::milliseconds poll) {
  while (channel->buffered_amount() > kBackPressure) {
    if (channel->ready_state() != rtc::DataChannelState::Open)
      co_return base::fail("channel closed");
    auto woken = low.notified();
    auto polled = base::sleep(poll);
    (void)co_await base::race(std::move(woken), std::move(polled));
  }
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> write_text_frame(Channel channel, std::string frame,
                                                 base::Notify& low,
                                                 std::chrono::milliseconds poll) {
  if (auto room = co_await drain(channel, low, poll); !room) co_return room;
  co_return channel->send_text(frame);
}

}  // namespace

// ---- the answering peer ---------------------------------------------------------------------

base::Awaitable<IceServers> rtc_ice_servers(std::vector<protocol::IceServer> servers,
                                            rtc::turn_tcp::Settings relay) {
  IceServers out;
  for (auto& server : servers) {
    rtc::IceServer converted{{}, server.username.value_or(""), server.credential.value_or("")};
    for (auto& url : server.urls) {
      if (const auto endpoint = rtc::turn_tcp::turn_tcp_endpoint(url)) {
        // gcc12-workaround: no co_await inside a conditional expression: g++ 12 destroys the bridge
        // it yields (aborting its relay task) while the copy handed on still looks alive.
        auto address =
            co_await rtc::turn_tcp::resolve_turn_tcp(endpoint->host, endpoint->port, relay);
        if (address) {
          auto started = co_await rtc::turn_tcp::TurnTcpBridge::start(*address, relay);
          if (started) {
            converted.urls.push_back("turn:127.0.0.1:" + std::to_string(started->local.port()));
            out.bridges.push_back(std::move(started->bridge));
            continue;
          }
        }
        rtc::turn_tcp::warn_turn_tcp_unavailable();
      }
      converted.urls.push_back(url);
    }
    out.servers.push_back(std::move(converted));
  }
  co_return out;
}

Peer::Peer(std::shared_ptr<rtc::PeerConnection> connection, base::Receiver<Event> events,
           base::WatchSender<bool> closed, std::shared_ptr<CandidateState> candidates,
           std::vector<rtc::turn_tcp::TurnTcpBridge> bridges)
    : connection(std::move(connection)),
      events(std::move(events)),
      closed(std::move(closed)),
      candidates(std::move(candidates)),
      bridges(std::move(bridges)) {}

Peer::Peer(Peer&& other) noexcept
    : connection(std::move(other.connection)),
      events(std::move(other.events)),
      closed(std::move(other.closed)),
      candidates(std::move(other.candidates)),
      bridges(std::move(other.bridges)),
      owner_(std::exchange(other.owner_, false)) {}

Peer& Peer::operator=(Peer&& other) noexcept {
  if (this != &other) {
    if (owner_) closed.send(true);
    connection = std::move(other.connection);
    events = std::move(other.events);
    closed = std::move(other.closed);
    candidates = std::move(other.candidates);
    bridges = std::move(other.bridges);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

Peer::~Peer() {
  if (owner_) closed.send(true);
}

base::Awaitable<base::Result<Peer>> Peer::answer(std::string offer,
                                                 std::vector<protocol::IceServer> servers,
                                                 Settings settings) {
  auto ice = co_await rtc_ice_servers(std::move(servers), settings.relay);
  auto state = std::make_shared<CandidateState>(!ice.bridges.empty());
  auto relay = std::make_shared<base::Notify>();

  // No codecs and no interceptors: the connection carries data channels only.
  rtc::Api api(settings.engine);
  auto executor = co_await callback_executor();
  BASE_CO_TRY(std::shared_ptr<rtc::PeerConnection> pc,
              api.new_peer_connection(executor, rtc::Configuration{std::move(ice.servers)}));

  auto [events_tx, events_rx] = base::bounded<Event>(kEventCapacity);
  auto [closed_tx, closed_rx] = base::watch(false);
  { auto dropped = std::move(closed_rx); }

  pc->on_ice_candidate(
      [events = events_tx, state, relay](std::optional<rtc::IceCandidate> c) mutable {
        on_candidate(c, events, *state, *relay);
      });
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  auto feed = std::make_shared<Feed>(Feed{events_tx, closed_tx});
  pc->on_data_channel([feed, accepted, executor](Channel channel) {
    take_channel(channel, feed, *accepted, executor);
  });
  { auto dropped = std::move(events_tx); }

  auto described = [&]() -> base::Awaitable<base::Result<>> {
    BASE_CO_TRY(auto remote, rtc::SessionDescription::parse(rtc::SdpType::Offer, std::move(offer)));
    if (auto r = co_await pc->set_remote_description(std::move(remote)); !r) co_return r;
    BASE_CO_TRY(auto local, co_await pc->create_answer());
    co_return co_await pc->set_local_description(std::move(local));
  };
  if (auto r = co_await described(); !r) {
    (void)co_await pc->close();
    co_return std::unexpected(r.error());
  }

  if (!ice.bridges.empty()) {
    bool has_relay = false;
    {
      std::lock_guard lock(state->mutex);
      has_relay = state->buffer.has_relay();
    }
    // A wake-up given before this wait is stored, so a relay gathered since the check counts.
    if (!has_relay) (void)co_await base::timeout(settings.times.relay_wait, relay->notified());
  }
  co_return Peer(std::move(pc), std::move(events_rx), std::move(closed_tx), std::move(state),
                 std::move(ice.bridges));
}

std::vector<protocol::Candidate> Peer::local_candidates() const {
  std::vector<protocol::Candidate> out;
  std::lock_guard lock(candidates->mutex);
  for (const auto& c : candidates->buffer.selected())
    out.push_back({c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment});
  return out;
}

bool Peer::gathering_complete() const { return candidates->gathered.borrow(); }

namespace {
// Holds the state itself, not the peer: the peer may move while this waits.
base::Awaitable<void> wait_gathered(std::shared_ptr<Peer::CandidateState> state) {
  auto gathered = state->gathered.subscribe();
  while (!gathered.borrow_and_update())
    if (!co_await gathered.changed()) co_return;
}
}  // namespace

base::Awaitable<void> Peer::gathering_done() const { return wait_gathered(candidates); }

base::Awaitable<void> Peer::close() {
  closed.send(true);
  (void)co_await connection->close();
}

// ---- framing --------------------------------------------------------------------------------

base::Result<std::vector<std::string_view>> split_message(std::string_view text) {
  if (text.size() > kOutboundMessageLimit) return base::fail("outbound message size");
  std::vector<std::string_view> chunks;
  chunks.reserve(text.size() / kChunkUnits + 1);
  std::size_t start = 0;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte; four-byte sequences are the astral characters.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t cost = len == 4 ? 2 : 1;
    if (units + cost > kChunkUnits) {
      chunks.push_back(text.substr(start, i - start));
      start = i;
      units = 0;
    }
    units += cost;
    i += len;
  }
  chunks.push_back(text.substr(start, std::min(i, text.size()) - start));
  return chunks;
}

std::string text_frame(std::uint64_t id, std::uint64_t index, std::uint64_t count,
                       std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + 72);
  out.push_back('[');
  out += std::to_string(id);
  out.push_back(',');
  out += std::to_string(index);
  out.push_back(',');
  out += std::to_string(count);
  out.push_back(',');
  base::json::append_quoted(out, chunk);
  out.push_back(']');
  return out;
}

namespace {

struct FrameFields {
  std::uint64_t id = 0;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::string_view chunk;  // into the frame, or into `decoded` when it held escapes
  std::string decoded;
};

// The frames viewers write, "[id,index,count,"chunk"]", read in one pass by the JSON reader's own
// rules without building a value: any JSON white space, the numbers it reads as unsigned, any
// string escape. Anything else is judged as the reader judges the whole text first (the same
// error text and place), and only a well-formed text of another shape is refused for its shape.
base::Result<void> read_frame(std::string_view frame, FrameFields& out) {
  namespace json = base::json;
  const auto failed = [](const json::ReadError& e) {
    return base::Result<void>(std::unexpected(e.error(true)));
  };
  json::Cursor cursor(frame);
  cursor.skip_ws();
  const bool array = cursor.peek() == '[';
  std::size_t elements = 0;
  std::optional<std::size_t> wrong;  // the first element of the wrong type
  if (!array) {
    if (auto v = cursor.value(0); !v) return failed(v.error());
  } else {
    auto more = cursor.open_array(0);
    if (!more) return failed(more.error());
    std::uint64_t* numbers[] = {&out.id, &out.index, &out.count};
    while (*more) {
      if (auto at = cursor.element(); !at) return failed(at.error());
      const char c = cursor.peek();
      const std::size_t k = elements++;
      if (k < 3 && (c == '-' || (c >= '0' && c <= '9'))) {
        auto n = cursor.number();
        if (!n) return failed(n.error());
        if (n->kind() == json::Value::Kind::kUInt)
          *numbers[k] = n->as_uint();
        else if (!wrong)
          wrong = k;
      } else if (k == 3 && c == '"') {
        auto chunk = cursor.string(out.decoded);
        if (!chunk) return failed(chunk.error());
        out.chunk = *chunk;
      } else {
        if (auto v = cursor.value(1); !v) return failed(v.error());
        if (k < 4 && !wrong) wrong = k;
      }
      more = cursor.next_element();
      if (!more) return failed(more.error());
    }
  }
  if (auto end = cursor.finish(); !end) return failed(end.error());
  if (!array || elements != 4) return base::fail("invalid type: expected an array of 4 elements");
  if (wrong && *wrong < 3)
    return base::fail("invalid type: expected u64 at element " + std::to_string(*wrong));
  if (wrong) return base::fail("invalid type: expected a string at element 3");
  return {};
}

}  // namespace

base::Result<std::optional<base::json::Value>> Frames::accept(std::string_view frame) {
  FrameFields fields;  // its chunk may point into itself: read in place, never moved
  if (auto read = read_frame(frame, fields); !read) return std::unexpected(read.error());
  const auto id = fields.id;
  const auto index = fields.index;
  const auto count = fields.count;
  const std::string_view chunk = fields.chunk;

  if (count == 0 || count > kFrameCountLimit) return base::fail("invalid frame");
  if (chunk.size() > kChunkUnits && base::text::utf16_length(chunk) > kChunkUnits)
    return base::fail("invalid frame");
  if (index > 0) {
    if (!partial) return base::fail("missing frame");
    if (id != partial->id || index != partial->next_index || count != partial->count)
      return base::fail("frame order");
  } else {
    if (partial) return base::fail("interleaved frame");
    partial = Partial{id, 0, count, {}};
    // Room for the whole message up front (never past the limit): growing step by step copied
    // the message several times over.
    partial->bytes.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(count * chunk.size(), kInboundMessageLimit)));
  }
  if (partial->bytes.size() + chunk.size() > kInboundMessageLimit)
    return base::fail("message size");
  partial->bytes += chunk;
  partial->next_index = index + 1;
  if (partial->next_index < partial->count) return std::optional<base::json::Value>{};

  std::string bytes = std::move(partial->bytes);
  partial.reset();
  // What the reader refuses (too deep, too, which nothing after it could walk) ends the link.
  auto message = base::json::parse(bytes, {.collapse_duplicates = true});
  if (!message) return std::unexpected(message.error().error(true));
  return std::optional(std::move(*message));
}

base::Awaitable<base::Result<>> Frames::send(const Channel& channel,
                                             const base::json::Value& value) {
  BASE_CO_TRY(std::string text,
              base::json::write_compact_checked(value, base::json::KeyOrder::kSorted));
  BASE_CO_CHECK(split_message(text));
  BASE_CO_TRY(auto sent,
              co_await base::timeout(times_.message, send_text_frames(channel, std::move(text))));
  if (!sent) co_return sent;
  ++next_id;
  co_return base::Result<>{};
}

void Frames::watch(const Channel& channel) {
  if (watched_.lock() == channel) return;
  watched_ = channel;
  channel->set_buffered_amount_low_threshold(kBackPressure);
  channel->on_buffered_amount_low([low = low_] { low->notify_one(); });
}

base::Awaitable<base::Result<>> Frames::send_text_frames(Channel channel, std::string text) {
  const auto chunks = split_message(text).value();
  watch(channel);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    BASE_CO_TRY(auto written,
                co_await base::timeout(
                    times_.frame,
                    write_text_frame(channel, text_frame(next_id, i, chunks.size(), chunks[i]),
                                     *low_, times_.poll)));
    if (!written) co_return written;
  }
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Frames::send_binary(const Channel& channel,
                                                    std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kOutboundMessageLimit)
    co_return base::fail("binary message size");
  BASE_CO_TRY(auto sent,
              co_await base::timeout(times_.message, send_binary_frames(channel, packet)));
  if (!sent) co_return sent;
  ++next_id;
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> Frames::send_binary_frames(Channel channel,
                                                           std::span<const std::uint8_t> packet) {
  const std::size_t count = (packet.size() + kPieceBytes - 1) / kPieceBytes;
  watch(channel);
  std::string frame;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kPieceBytes;
    const std::size_t n = std::min(kPieceBytes, packet.size() - at);
    frame.resize(12 + n);
    put_be32(frame.data(), static_cast<std::uint32_t>(next_id));
    put_be32(frame.data() + 4, static_cast<std::uint32_t>(i));
    put_be32(frame.data() + 8, static_cast<std::uint32_t>(count));
    std::memcpy(frame.data() + 12, packet.data() + at, n);
    if (auto room = co_await drain(channel, *low_, times_.poll); !room) co_return room;
    if (auto r = channel->send_binary(std::string_view(frame)); !r) co_return r;
  }
  co_return base::Result<>{};
}

// ---- the writer -----------------------------------------------------------------------------

namespace {

base::Awaitable<void> write_loop(Channel channel, base::Receiver<base::json::Value> values,
                                 base::Receiver<media::Packet> packets, Times times) {
  Frames frames(1, times);
  for (;;) {
    std::optional<media::Packet> item;
    if (auto value = values.try_recv()) {
      item.emplace(std::move(*value));
    } else if (auto packet = packets.try_recv()) {
      item = std::move(*packet);
    } else {
      auto next = co_await base::race(values.recv(), packets.recv());
      if (next.index() == 0) {
        auto& r = std::get<0>(next);
        if (!r) break;
        item.emplace(std::move(*r));
      } else {
        auto& r = std::get<1>(next);
        if (!r) break;
        item = std::move(*r);
      }
    }
    base::Result<> sent;
    if (auto* json = std::get_if<base::json::Value>(&*item))
      sent = co_await frames.send(channel, *json);
    else
      sent = co_await frames.send_binary(channel, std::get<media::Bytes>(*item));
    if (!sent) break;
  }
  if (channel->ready_state() != rtc::DataChannelState::Closed) (void)co_await channel->close();
}

}  // namespace

Writer Writer::start(base::Executor executor, std::shared_ptr<rtc::DataChannel> channel,
                     Times times) {
  auto [values_tx, values_rx] = base::bounded<base::json::Value>(kWriterValues);
  auto [packets_tx, packets_rx] = base::bounded<media::Packet>(kWriterPackets);
  auto task = base::spawn(
      executor, write_loop(std::move(channel), std::move(values_rx), std::move(packets_rx), times));
  return Writer{std::move(packets_tx), std::move(values_tx), std::move(task)};
}

}  // namespace corvane_bridge::connection
