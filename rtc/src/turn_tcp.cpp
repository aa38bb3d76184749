#include "rtc/turn_tcp.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <tuple>

#include "base/resolve.hpp"
#include "base/text.hpp"

namespace rtc::turn_tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

std::atomic<bool> TURN_TCP_WARNED{false};

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable_t<base::Executor>{});

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::size_t padded(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

void write_stderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::atomic<WarningSink> warning_sink{&write_stderr};

}  // namespace

// ---- recognising and resolving ----------------------------------------------------------

std::optional<Endpoint> turn_tcp_endpoint(std::string_view url) {
  if (url.size() < 5 || !url.starts_with("turn:")) return std::nullopt;
  const std::string_view rest = url.substr(5);
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, question);
  if (authority.empty() || rest.substr(question + 1) != "transport=tcp") return std::nullopt;

  std::string_view host;
  std::string_view port_text;
  bool default_port = false;
  if (authority.front() == '[') {
    const std::size_t close = authority.find("]:", 1);
    if (close == 1) return std::nullopt;
    if (close != std::string_view::npos) {
      host = authority.substr(1, close - 1);
      port_text = authority.substr(close + 2);
    } else {
      if (authority.back() != ']' || authority.size() <= 2) return std::nullopt;
      host = authority.substr(1, authority.size() - 2);
      default_port = true;
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == 0) return std::nullopt;
    if (colon == std::string_view::npos) {
      host = authority;
      default_port = true;
    } else {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }
  std::uint16_t port = kDefaultPort;
  if (!default_port) {
    auto parsed = parse_port(port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return Endpoint{std::string(host), port};
}

std::optional<asio::ip::address> choose_address(std::span<const asio::ip::address> addresses) {
  for (const auto& a : addresses)
    if (a.is_v4()) return a;
  for (const auto& a : addresses)
    if (a.is_v6()) return a;
  return std::nullopt;
}

base::Awaitable<base::Result<TcpEndpoint>> resolve_turn_tcp(std::string host, std::uint16_t port,
                                                            Settings settings) {
  // A literal is used as it is; a name goes to the system resolver on the blocking pool, and the
  // wait for it is bounded like the connect.
  BASE_CO_TRY(auto addresses,
              co_await base::lookup_host(std::move(host), settings.connect_timeout));
  auto chosen = choose_address(addresses);
  if (!chosen) co_return base::fail("no address");
  co_return TcpEndpoint(*chosen, port);
}

bool server_address_allowed(const asio::ip::address& address, bool allow_loopback) {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_loopback()) return allow_loopback;
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    return !(bytes[0] == 169 && bytes[1] == 254);
  }
  return !a.to_v6().is_link_local();
}

// ---- framing --------------------------------------------------------------------------------

ReadOutcome read_turn_tcp(std::vector<std::uint8_t>& pending) {
  if (pending.size() < 4) return {ReadStatus::Incomplete, {}};
  const std::uint8_t first = pending[0];
  std::size_t message_size = 0;
  std::size_t framed_size = 0;
  if (first >= 0x40 && first <= 0x7F) {
    message_size = 4 + std::size_t{be16(&pending[2])};
    framed_size = padded(message_size);
  } else if (first <= 0x3F) {
    if (pending.size() < 20) return {ReadStatus::Incomplete, {}};
    const std::uint16_t length = be16(&pending[2]);
    if (length % 4 != 0 || be32(&pending[4]) != kMagicCookie) return {ReadStatus::Invalid, {}};
    message_size = 20 + std::size_t{length};
    framed_size = message_size;
  } else {
    return {ReadStatus::Invalid, {}};
  }
  if (pending.size() < framed_size) return {ReadStatus::Incomplete, {}};
  std::vector<std::uint8_t> message(pending.begin(),
                                    pending.begin() + static_cast<std::ptrdiff_t>(message_size));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(framed_size));
  return {ReadStatus::Message, std::move(message)};
}

base::Result<std::vector<std::uint8_t>> encode_turn_tcp(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return base::fail("TURN datagram is too short");
  const std::uint8_t first = datagram[0];
  if (first <= 0x3F) {
    if (datagram.size() < 20) return base::fail("TURN STUN header is incomplete");
    const std::uint16_t length = be16(&datagram[2]);
    if (length % 4 != 0 || be32(&datagram[4]) != kMagicCookie)
      return base::fail("TURN STUN header is incomplete");
    if (datagram.size() < 20 + std::size_t{length})
      return base::fail("TURN STUN datagram is short");
    return std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 20 + length);
  }
  if (first <= 0x7F) {
    const std::size_t size = 4 + std::size_t{be16(&datagram[2])};
    if (datagram.size() < size) return base::fail("TURN ChannelData datagram is short");
    std::vector<std::uint8_t> out(datagram.begin(),
                                  datagram.begin() + static_cast<std::ptrdiff_t>(size));
    out.resize(padded(size), 0);
    return out;
  }
  return base::fail("TURN datagram is neither STUN nor ChannelData");
}

base::Awaitable<base::Result<>> write_turn_tcp(tcp::socket& write_half,
                                               std::span<const std::uint8_t> datagram) {
  BASE_CO_TRY(auto bytes, encode_turn_tcp(datagram));
  auto [ec, n] = co_await asio::async_write(write_half, asio::buffer(bytes), kUseTuple);
  (void)n;
  if (ec) co_return base::fail(ec.message());
  co_return base::Result<>{};
}

// ---- the relay ------------------------------------------------------------------------------

namespace {

// Datagrams of the local peer go to the server; others are dropped.
base::Awaitable<void> udp_to_tcp(udp::socket& socket, tcp::socket& stream,
                                 const udp::endpoint& peer, std::vector<std::uint8_t>& datagram) {
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(datagram), from, kUseTuple);
    if (ec) co_return;
    if (from != peer) continue;
    auto written = co_await write_turn_tcp(stream, std::span(datagram.data(), n));
    if (!written) co_return;
  }
}

// Messages of the server go to the local peer, one datagram each.
base::Awaitable<void> tcp_to_udp(tcp::socket& stream, udp::socket& socket,
                                 const udp::endpoint& peer) {
  std::vector<std::uint8_t> chunk(kDatagramSize);
  std::vector<std::uint8_t> pending;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec || n == 0) co_return;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (pending.size() > kPendingLimit) co_return;
    for (;;) {
      ReadOutcome out = read_turn_tcp(pending);
      if (out.status == ReadStatus::Incomplete) break;
      if (out.status == ReadStatus::Invalid) co_return;
      auto [send_ec, sent] =
          co_await socket.async_send_to(asio::buffer(out.message), peer, kUseTuple);
      (void)sent;
      if (send_ec) co_return;
    }
  }
}

}  // namespace

base::Awaitable<void> run(udp::socket socket, TcpEndpoint server, Settings settings) {
  std::vector<std::uint8_t> datagram(kDatagramSize);
  udp::endpoint peer;
  auto [receive_ec, first_size] =
      co_await socket.async_receive_from(asio::buffer(datagram), peer, kUseTuple);
  if (receive_ec) co_return;

  tcp::socket stream(co_await asio::this_coro::executor);
  auto connected =
      co_await base::timeout(settings.connect_timeout, stream.async_connect(server, kUseTuple));
  if (!connected || std::get<0>(*connected)) {
    warn_turn_tcp_unavailable();
    co_return;
  }
  boost::system::error_code option_ec;
  stream.set_option(tcp::no_delay(true), option_ec);
  if (option_ec) {
    warn_turn_tcp_unavailable();
    co_return;
  }
  auto written = co_await write_turn_tcp(stream, std::span(datagram.data(), first_size));
  if (!written) co_return;

  // Both directions at once, neither preferred; the relay ends when either ends.
  co_await base::race(udp_to_tcp(socket, stream, peer, datagram), tcp_to_udp(stream, socket, peer));
}

base::Awaitable<base::Result<TurnTcpBridge::Started>> TurnTcpBridge::start(TcpEndpoint server,
                                                                           Settings settings) {
  if (!server_address_allowed(server.address(), settings.allow_loopback))
    co_return base::fail("TURN server address not allowed");
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) co_return base::fail(ec.message());
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return base::fail(ec.message());
  auto task = base::spawn(ex, run(std::move(socket), server, settings));
  // gcc12-workaround: named first: g++ 12 may destroy a braced temporary that owns something twice
  // in a coroutine.
  Started started{TurnTcpBridge(std::move(task)), local};
  co_return std::move(started);
}

base::Awaitable<void> TurnTcpBridge::ended() { (void)co_await task_.join(); }

// ---- warning --------------------------------------------------------------------------------

void set_warning_sink(WarningSink sink) { warning_sink.store(sink); }

void warn_turn_tcp_unavailable() {
  if (!TURN_TCP_WARNED.exchange(true)) warning_sink.load()(kWarning);
}

// ---- candidates -----------------------------------------------------------------------------

bool candidate_is_relay(std::string_view line) {
  // Pieces split at Unicode white space, empty pieces skipped.
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_piece = false;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const char32_t c = base::text::next_scalar(line, pos);
    if (base::text::is_white_space(c)) {
      if (in_piece) pieces.push_back(line.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      start = at;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(line.substr(start));
  auto typ = std::find(pieces.begin(), pieces.end(), "typ");
  return typ != pieces.end() && typ + 1 != pieces.end() && *(typ + 1) == "relay";
}

void CandidateBuffer::push(IceCandidateInit candidate) {
  const bool relay = candidate_is_relay(candidate.candidate);
  if (std::find(seen_.begin(), seen_.end(), candidate) == seen_.end() &&
      (relay || seen_.size() < kSeenLimit))
    seen_.push_back(candidate);
  if (std::find(selected_.begin(), selected_.end(), candidate) != selected_.end() ||
      selected_.size() >= kSelectedLimit)
    return;
  bool relay_selected = false;
  std::size_t others = 0;
  for (const auto& c : selected_) {
    if (candidate_is_relay(c.candidate))
      relay_selected = true;
    else
      ++others;
  }
  if (relay || !prefer_relay_ || selected_.empty() || relay_selected || others < kSelectedLimit - 1)
    selected_.push_back(std::move(candidate));
}

bool CandidateBuffer::has_relay() const {
  return std::any_of(seen_.begin(), seen_.end(),
                     [](const IceCandidateInit& c) { return candidate_is_relay(c.candidate); });
}

}  // namespace rtc::turn_tcp
