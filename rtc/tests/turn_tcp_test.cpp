#include "rtc/turn_tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>

#include "base/runtime.hpp"

using namespace rtc::turn_tcp;
using Candidate = rtc::IceCandidateInit;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes stun(std::uint16_t type, std::uint16_t length, std::uint8_t fill = 0xAB) {
  Bytes b(20 + std::size_t{length}, fill);
  b[0] = static_cast<std::uint8_t>(type >> 8);
  b[1] = static_cast<std::uint8_t>(type);
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length);
  b[4] = 0x21;
  b[5] = 0x12;
  b[6] = 0xA4;
  b[7] = 0x42;
  return b;
}

Bytes channel_data(std::uint16_t channel, const Bytes& data) {
  Bytes b(4 + data.size());
  b[0] = static_cast<std::uint8_t>(channel >> 8);
  b[1] = static_cast<std::uint8_t>(channel);
  b[2] = static_cast<std::uint8_t>(data.size() >> 8);
  b[3] = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) b[4 + i] = data[i];
  return b;
}

// gcc12-workaround: variadic rather than an initializer list: g++ 12 cannot keep an initializer
// list's array in a coroutine frame.
template <typename... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  auto append = [&out](const Bytes& part) {
    for (std::uint8_t byte : part) out.push_back(byte);
  };
  (append(parts), ...);
  return out;
}
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
// 1, 2, ... n.
Bytes seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

Candidate host(int n) {
  return Candidate{"candidate:" + std::to_string(n) + " 1 udp 1 192.0.2.1 " +
                       std::to_string(1000 + n) + " typ host",
                   "0", 0, "u"};
}
Candidate relay(int n) {
  return Candidate{"candidate:" + std::to_string(n) + " 1 udp 1 198.51.100.1 " +
                       std::to_string(2000 + n) + " typ relay raddr 0.0.0.0 rport 0",
                   "0", 0, "u"};
}

}  // namespace

TEST(TurnTcpEndpoint, Recognition) {
  struct Case {
    std::string url;
    std::optional<Endpoint> expected;
  };
  const std::vector<Case> cases = {
      {"turn:192.0.2.7:443?transport=tcp", Endpoint{"192.0.2.7", 443}},
      {"turn:192.0.2.7?transport=tcp", Endpoint{"192.0.2.7", 3478}},
      {"turn:turn.example.com:3479?transport=tcp", Endpoint{"turn.example.com", 3479}},
      {"turn:[2001:db8::1]:443?transport=tcp", Endpoint{"2001:db8::1", 443}},
      {"turn:[2001:db8::1]?transport=tcp", Endpoint{"2001:db8::1", 3478}},
      {"turn:a:65535?transport=tcp", Endpoint{"a", 65535}},
      {"turn:a:0?transport=tcp", Endpoint{"a", 0}},
      {"turn:[]:443?transport=tcp", std::nullopt},
      {"turn:[]?transport=tcp", std::nullopt},
      {"turn:[2001:db8::1?transport=tcp", std::nullopt},
      {"turns:turn.example.com:443?transport=tcp", std::nullopt},
      {"turn:turn.example.com:443?transport=udp", std::nullopt},
      {"turn:turn.example.com:443?transport=tcp&x=1", std::nullopt},
      {"turn:turn.example.com:443?x=1&transport=tcp", std::nullopt},
      {"TURN:turn.example.com:443?transport=tcp", std::nullopt},
      {"turn:?transport=tcp", std::nullopt},
      {"turn::443?transport=tcp", std::nullopt},
      {"turn:turn.example.com:?transport=tcp", std::nullopt},
      {"turn:turn.example.com:65536?transport=tcp", std::nullopt},
      {"turn:turn.example.com:+1?transport=tcp", std::nullopt},
      {"turn:turn.example.com:443", std::nullopt},
      {"turn:", std::nullopt},
      {"turn", std::nullopt},
      {"stun:turn.example.com:443?transport=tcp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(turn_tcp_endpoint(c.url), c.expected);
  }
}

TEST(TurnTcpResolve, AddressChoiceAndLiterals) {
  const auto v4a = asio::ip::make_address("192.0.2.1");
  const auto v4b = asio::ip::make_address("192.0.2.2");
  const auto v6 = asio::ip::make_address("2001:db8::1");
  std::vector<asio::ip::address> both{v6, v4a, v4b};
  EXPECT_EQ(choose_address(both), v4a);
  std::vector<asio::ip::address> only6{v6};
  EXPECT_EQ(choose_address(only6), v6);
  EXPECT_EQ(choose_address({}), std::nullopt);

  base::Runtime runtime;
  auto literal = runtime.block_on(resolve_turn_tcp("2001:db8::1", 443));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, TcpEndpoint(v6, 443));
  // A name from the hosts file; no DNS server is asked.
  auto name = runtime.block_on(resolve_turn_tcp("localhost", 3478));
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, TcpEndpoint(asio::ip::make_address("127.0.0.1"), 3478));
}

TEST(TurnTcpResolve, ServerAddressRules) {
  struct Case {
    std::string address;
    bool allowed;
    bool allowed_with_loopback;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", true, true},
      {"10.0.0.1", true, true},
      {"2001:db8::1", true, true},
      {"127.0.0.1", false, true},
      {"127.1.2.3", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"169.254.169.254", false, false},
      {"fe80::1", false, false},
      {"224.0.0.1", false, false},
      {"ff02::1", false, false},
      {"::ffff:169.254.1.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = asio::ip::make_address(c.address);
    EXPECT_EQ(server_address_allowed(a, false), c.allowed);
    EXPECT_EQ(server_address_allowed(a, true), c.allowed_with_loopback);
  }
  base::Runtime runtime;
  auto refused = runtime.block_on(
      TurnTcpBridge::start(TcpEndpoint(asio::ip::make_address("127.0.0.1"), 3478)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "TURN server address not allowed");
}

TEST(TurnTcpFraming, Encode) {
  // ChannelData with 5 data bytes: 9 bytes and 3 zero bytes of padding.
  const Bytes cd = channel_data(0x4000, seq(5));
  auto framed = encode_turn_tcp(cd);
  ASSERT_TRUE(framed);
  EXPECT_EQ(*framed, concat(cd, zeros(3)));
  // Already a multiple of 4: unchanged.
  const Bytes cd4 = channel_data(0x7FFF, seq(4));
  EXPECT_EQ(*encode_turn_tcp(cd4), cd4);
  // Trailing bytes after a STUN message are not sent.
  const Bytes message = stun(0x0001, 8);
  EXPECT_EQ(*encode_turn_tcp(concat(message, Bytes(3, 9))), message);

  struct Bad {
    std::string name;
    Bytes datagram;
    std::string error;
  };
  Bytes bad_cookie = stun(0x0001, 0);
  const Bytes stun0 = stun(0x0001, 0);
  const Bytes stun8 = stun(0x0001, 8);
  bad_cookie[4] = 0;
  const std::vector<Bad> bad = {
      {"three bytes", {0, 1, 0}, "TURN datagram is too short"},
      {"stun of 19", Bytes(stun0.begin(), stun0.end() - 1), "TURN STUN header is incomplete"},
      {"stun length not a multiple of 4",
       [] {
         auto b = stun(0x0001, 4);
         b[3] = 5;
         b.push_back(0);
         return b;
       }(),
       "TURN STUN header is incomplete"},
      {"stun cookie", bad_cookie, "TURN STUN header is incomplete"},
      {"stun body short", Bytes(stun8.begin(), stun8.end() - 1), "TURN STUN datagram is short"},
      {"channel data short", Bytes(cd.begin(), cd.end() - 1), "TURN ChannelData datagram is short"},
      {"first byte 0x80", {0x80, 0, 0, 0}, "TURN datagram is neither STUN nor ChannelData"},
      {"first byte 0xFF", {0xFF, 0, 0, 0, 0}, "TURN datagram is neither STUN nor ChannelData"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = encode_turn_tcp(b.datagram);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.error);
  }
}

TEST(TurnTcpFraming, ReadFromStream) {
  const Bytes cd = channel_data(0x4001, seq(5));
  const Bytes s1 = stun(0x0101, 12);
  const Bytes s2 = stun(0x0111, 0);
  Bytes pending = concat(s1, cd, zeros(3), s2);
  ReadOutcome a = read_turn_tcp(pending);
  ASSERT_EQ(a.status, ReadStatus::Message);
  EXPECT_EQ(a.message, s1);
  ReadOutcome b = read_turn_tcp(pending);
  ASSERT_EQ(b.status, ReadStatus::Message);
  EXPECT_EQ(b.message, cd);  // without its padding
  ReadOutcome c = read_turn_tcp(pending);
  ASSERT_EQ(c.status, ReadStatus::Message);
  EXPECT_EQ(c.message, s2);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(read_turn_tcp(pending).status, ReadStatus::Incomplete);

  // A padded ChannelData message split over two reads comes out once all 12 bytes are in.
  const Bytes framed = concat(cd, zeros(3));
  pending.assign(framed.begin(), framed.begin() + 9);
  EXPECT_EQ(read_turn_tcp(pending).status, ReadStatus::Incomplete);
  pending.insert(pending.end(), framed.begin() + 9, framed.end());
  ReadOutcome d = read_turn_tcp(pending);
  ASSERT_EQ(d.status, ReadStatus::Message);
  EXPECT_EQ(d.message.size(), 9u);
  EXPECT_TRUE(pending.empty());

  // STUN needs 20 bytes before it is judged.
  pending.assign(s1.begin(), s1.begin() + 19);
  EXPECT_EQ(read_turn_tcp(pending).status, ReadStatus::Incomplete);
  Bytes bad = stun(0x0101, 4);
  bad[5] = 0;
  EXPECT_EQ(read_turn_tcp(bad).status, ReadStatus::Invalid);
  Bytes odd = stun(0x0101, 4);
  odd[3] = 6;
  EXPECT_EQ(read_turn_tcp(odd).status, ReadStatus::Invalid);
  Bytes high{0x80, 0, 0, 0};
  EXPECT_EQ(read_turn_tcp(high).status, ReadStatus::Invalid);
}

// The warning's flag lives as long as the process: each test that looks at it starts from a
// process that has not warned yet, whichever tests ran before it.
class TurnTcpWarning : public ::testing::Test {
 protected:
  void SetUp() override { TURN_TCP_WARNED.store(false); }
};
class TurnTcpRelay : public TurnTcpWarning {};

TEST_F(TurnTcpWarning, PrintedOncePerProcess) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(TURN_TCP_WARNED.load());
  warn_turn_tcp_unavailable();
  warn_turn_tcp_unavailable();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(warn_turn_tcp_unavailable);
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TURN TCP 中继暂不可用，继续尝试其他候选。\n");
  EXPECT_TRUE(TURN_TCP_WARNED.load());
}

TEST(CandidateBuffer, RelayDetection) {
  EXPECT_TRUE(
      candidate_is_relay("candidate:1 1 udp 1 198.51.100.1 5000 typ relay raddr 0.0.0.0 rport 0"));
  EXPECT_TRUE(candidate_is_relay("candidate:1  1 udp 1 198.51.100.1 5000\ttyp   relay"));
  EXPECT_FALSE(candidate_is_relay("candidate:1 1 udp 1 192.0.2.1 5000 typ host"));
  EXPECT_FALSE(
      candidate_is_relay("candidate:1 1 udp 1 192.0.2.1 5000 typ srflx raddr x typ relay"));
  EXPECT_FALSE(candidate_is_relay("candidate:1 1 udp 1 192.0.2.1 5000 typ"));
  EXPECT_FALSE(candidate_is_relay("candidate:1 1 udp 1 192.0.2.1 5000 typ relayed"));
  EXPECT_FALSE(candidate_is_relay("candidate:1 1 udp 1 192.0.2.1 5000 TYP relay"));
  EXPECT_FALSE(candidate_is_relay(""));
}

TEST(CandidateBuffer, KeepsTheLastPlaceForARelayWhenPreferred) {
  CandidateBuffer buffer(true);
  for (int i = 0; i < 31; ++i) buffer.push(host(i));
  EXPECT_EQ(buffer.selected().size(), 31u);
  buffer.push(host(31));  // would take the last place
  EXPECT_EQ(buffer.selected().size(), 31u);
  EXPECT_FALSE(buffer.has_relay());
  buffer.push(relay(0));
  ASSERT_EQ(buffer.selected().size(), 32u);
  EXPECT_EQ(buffer.selected().back(), relay(0));
  EXPECT_TRUE(buffer.has_relay());
  buffer.push(relay(1));  // full
  EXPECT_EQ(buffer.selected().size(), 32u);

  CandidateBuffer plain(false);
  for (int i = 0; i < 40; ++i) plain.push(host(i));
  ASSERT_EQ(plain.selected().size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(plain.selected()[i], host(i));

  // Once a relay is selected, hosts may fill the rest.
  CandidateBuffer early(true);
  early.push(relay(0));
  for (int i = 0; i < 40; ++i) early.push(host(i));
  EXPECT_EQ(early.selected().size(), 32u);
}

TEST(CandidateBuffer, RepeatsAndTheSeenLimit) {
  CandidateBuffer buffer(false);
  buffer.push(host(1));
  buffer.push(host(1));
  EXPECT_EQ(buffer.selected().size(), 1u);
  EXPECT_EQ(buffer.seen().size(), 1u);
  Candidate other_mid = host(1);
  other_mid.sdp_mid.reset();
  buffer.push(other_mid);  // differs in one field: a different candidate
  EXPECT_EQ(buffer.seen().size(), 2u);

  CandidateBuffer full(false);
  for (int i = 0; i < 64; ++i) full.push(host(i));
  EXPECT_EQ(full.seen().size(), 64u);
  full.push(host(64));
  EXPECT_EQ(full.seen().size(), 64u);
  EXPECT_FALSE(full.has_relay());
  full.push(relay(0));
  EXPECT_EQ(full.seen().size(), 65u);
  EXPECT_TRUE(full.has_relay());
  EXPECT_EQ(full.selected().size(), 32u);  // the selection was already full
}

// The relay against an in-process TCP server on loopback: framing both ways, messages arriving
// together or split, datagrams of a stranger, and the server closing.
TEST_F(TurnTcpRelay, RelaysAgainstALoopbackServer) {
  base::Runtime runtime;
  const bool passed = runtime.block_on([]() -> base::Awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable_t<base::Executor>{});
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    Settings settings;
    settings.allow_loopback = true;
    auto started = co_await TurnTcpBridge::start(acceptor.local_endpoint(), settings);
    if (!started) co_return false;
    EXPECT_EQ(started->local.address(), asio::ip::make_address("127.0.0.1"));

    asio::ip::udp::socket stack(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket stranger(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const Bytes first = concat(stun(0x0001, 8), Bytes(2, 7));  // trailing bytes dropped
    co_await stack.async_send_to(asio::buffer(first), started->local, asio::use_awaitable);
    auto accepted = co_await acceptor.async_accept(tuple);
    if (std::get<0>(accepted)) co_return false;
    auto server = std::move(std::get<1>(accepted));

    Bytes got(20 + 8);
    co_await asio::async_read(server, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, stun(0x0001, 8));
    const Bytes cd = channel_data(0x4000, seq(5));
    co_await stack.async_send_to(asio::buffer(cd), started->local, asio::use_awaitable);
    co_await stranger.async_send_to(asio::buffer(channel_data(0x4000, Bytes(1, 9))), started->local,
                                    asio::use_awaitable);
    const Bytes cd2 = channel_data(0x4000, Bytes(1, 6));
    co_await stack.async_send_to(asio::buffer(cd2), started->local, asio::use_awaitable);
    Bytes framed(12 + 8);
    co_await asio::async_read(server, asio::buffer(framed), asio::use_awaitable);
    EXPECT_EQ(framed, concat(cd, zeros(3), cd2, zeros(3)));  // the stranger's is not among them

    // Three messages in one write, then one split over two writes.
    const Bytes answer = stun(0x0101, 4);
    const Bytes down = channel_data(0x4000, seq(7));
    co_await asio::async_write(server, asio::buffer(concat(answer, down, zeros(1), answer)),
                               asio::use_awaitable);
    Bytes datagram(65535);
    std::vector<Bytes> received;
    for (int i = 0; i < 3; ++i) {
      std::size_t n = co_await stack.async_receive(asio::buffer(datagram), asio::use_awaitable);
      received.emplace_back(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(received.size(), 3u);
    EXPECT_EQ(received.at(0), answer);
    EXPECT_EQ(received.at(1), down);
    EXPECT_EQ(received.at(2), answer);
    const Bytes split = concat(channel_data(0x4000, seq(5)), zeros(3));
    co_await asio::async_write(server, asio::buffer(split.data(), 6), asio::use_awaitable);
    co_await base::sleep(std::chrono::milliseconds(50));
    co_await asio::async_write(server, asio::buffer(split.data() + 6, 6), asio::use_awaitable);
    std::size_t n = co_await stack.async_receive(asio::buffer(datagram), asio::use_awaitable);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n)), cd);

    // The server closes: the relay ends without a warning.
    server.close();
    auto ended = co_await base::timeout(std::chrono::seconds(20), started->bridge.ended());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(started->bridge.is_finished());
    EXPECT_FALSE(TURN_TCP_WARNED.load());
    co_return true;
  }());
  EXPECT_TRUE(passed);
}

TEST_F(TurnTcpRelay, InvalidServerBytesAndDroppedBridgeEndTheRelay) {
  base::Runtime runtime;
  runtime.block_on([]() -> base::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    Settings settings;
    settings.allow_loopback = true;
    asio::ip::udp::socket stack(ex, {asio::ip::make_address("127.0.0.1"), 0});

    auto started = co_await TurnTcpBridge::start(acceptor.local_endpoint(), settings);
    EXPECT_TRUE(started);
    co_await stack.async_send_to(asio::buffer(stun(0x0001, 0)), started->local,
                                 asio::use_awaitable);
    auto server = co_await acceptor.async_accept(asio::use_awaitable);
    Bytes invalid(4, 0);
    invalid[0] = 0x80;
    co_await asio::async_write(server, asio::buffer(invalid), asio::use_awaitable);
    EXPECT_TRUE(co_await base::timeout(std::chrono::seconds(20), started->bridge.ended()));

    // A bridge that is dropped closes its connection: the server reads the end of the stream.
    auto second = co_await TurnTcpBridge::start(acceptor.local_endpoint(), settings);
    EXPECT_TRUE(second);
    co_await stack.async_send_to(asio::buffer(stun(0x0001, 0)), second->local, asio::use_awaitable);
    auto server2 = co_await acceptor.async_accept(asio::use_awaitable);
    Bytes first(20);
    co_await asio::async_read(server2, asio::buffer(first), asio::use_awaitable);
    second = base::fail("dropped");
    Bytes more(1);
    auto [ec, n] = co_await asio::async_read(
        server2, asio::buffer(more), asio::as_tuple(asio::use_awaitable_t<base::Executor>{}));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  }());
}

TEST_F(TurnTcpRelay, UnreachableServerWarnsOnce) {
  base::Runtime runtime;
  testing::internal::CaptureStderr();
  runtime.block_on([]() -> base::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port that was just free: the connect is refused.
    asio::ip::tcp::endpoint closed;
    {
      asio::ip::tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
      closed = probe.local_endpoint();
    }
    Settings settings;
    settings.allow_loopback = true;
    asio::ip::udp::socket stack(ex, {asio::ip::make_address("127.0.0.1"), 0});
    for (int i = 0; i < 2; ++i) {
      auto started = co_await TurnTcpBridge::start(closed, settings);
      EXPECT_TRUE(started);
      co_await stack.async_send_to(asio::buffer(stun(0x0001, 0)), started->local,
                                   asio::use_awaitable);
      EXPECT_TRUE(co_await base::timeout(std::chrono::seconds(20), started->bridge.ended()));
    }
  }());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TURN TCP 中继暂不可用，继续尝试其他候选。\n");
}

TEST(TurnTcpSettings, DefaultsAreTheRelayNumbers) {
  Settings s;
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(5));
  EXPECT_FALSE(s.allow_loopback);
  EXPECT_EQ(kDatagramSize, 65535u);
  EXPECT_EQ(kPendingLimit, 1048576u);
  EXPECT_EQ(CandidateBuffer::kSeenLimit, 64u);
  EXPECT_EQ(CandidateBuffer::kSelectedLimit, 32u);
}

// The host lookup is bounded like the connect. A name goes to a DNS server that never answers:
// a private mount and network namespace whose resolv.conf names a silent socket on its loopback.
TEST(TurnTcpResolve, LookupIsBoundedByTheConnectTimeOut) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(77);
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
    ::close(s);
    char dir_template[] = "/tmp/corvane-resolv-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string conf = dir + "/resolv.conf";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", f);
    std::fclose(f);
    const bool mounted = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    std::remove(conf.c_str());
    ::rmdir(dir.c_str());
    if (!mounted) ::_exit(77);
    // Takes the queries and never answers.
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(77);
    auto* runtime = new base::Runtime();
    Settings settings;
    settings.connect_timeout = std::chrono::milliseconds(300);
    const auto begin = std::chrono::steady_clock::now();
    auto r = runtime->block_on(resolve_turn_tcp("turn.corvane.test", 3478, settings));
    const auto took = std::chrono::steady_clock::now() - begin;
    // Leaves at once: the pool thread is still inside the resolver, which answers after 30 s.
    ::_exit(!r && r.error().text() == "timed out" && took < std::chrono::seconds(5) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for private namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
