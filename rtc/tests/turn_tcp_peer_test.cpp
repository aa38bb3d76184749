// The TURN-over-TCP relay against coturn on loopback with a TCP-only listener. The test plays the
// WebRTC stack's part with a small STUN/TURN client of its own on a UDP socket.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>

#include "base/runtime.hpp"
#include "corvane_test/coturn.hpp"
#include "rtc/turn_tcp.hpp"

using namespace rtc::turn_tcp;
namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "corvane";
constexpr const char* kPassword = "relay-secret";
constexpr const char* kRealm = "corvane.test";

constexpr std::uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101;
constexpr std::uint16_t kAllocateRequest = 0x0003, kAllocateSuccess = 0x0103,
                        kAllocateError = 0x0113;
constexpr std::uint16_t kChannelBindRequest = 0x0009, kChannelBindSuccess = 0x0109;
constexpr std::uint16_t kUsername = 0x0006, kIntegrity = 0x0008, kRealmAttr = 0x0014,
                        kNonce = 0x0015;
constexpr std::uint16_t kXorRelayed = 0x0016, kXorPeer = 0x0012, kXorMapped = 0x0020;
constexpr std::uint16_t kRequestedTransport = 0x0019, kChannelNumber = 0x000C;
constexpr std::uint16_t kChannel = 0x4000;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A STUN message under construction.
struct Message {
  std::uint16_t type;
  std::array<std::uint8_t, 12> transaction{};
  Bytes attributes;

  explicit Message(std::uint16_t t) : type(t) { RAND_bytes(transaction.data(), 12); }

  void add(std::uint16_t attr, const Bytes& value) {
    put16(attributes, attr);
    put16(attributes, static_cast<std::uint16_t>(value.size()));
    attributes.insert(attributes.end(), value.begin(), value.end());
    while (attributes.size() % 4) attributes.push_back(0);
  }
  void add(std::uint16_t attr, const std::string& value) {
    add(attr, Bytes(value.begin(), value.end()));
  }

  Bytes header(std::size_t length) const {
    Bytes b;
    put16(b, type);
    put16(b, static_cast<std::uint16_t>(length));
    for (std::uint8_t c : {0x21, 0x12, 0xA4, 0x42}) b.push_back(c);
    b.insert(b.end(), transaction.begin(), transaction.end());
    return b;
  }
  Bytes bytes() const {
    Bytes b = header(attributes.size());
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
  }
  // With MESSAGE-INTEGRITY over the long-term key MD5(user:realm:password).
  Bytes signed_bytes() const {
    const std::string credentials = std::string(kUser) + ":" + kRealm + ":" + kPassword;
    unsigned char key[16];
    unsigned int key_len = 0;
    EVP_Digest(credentials.data(), credentials.size(), key, &key_len, EVP_md5(), nullptr);
    Bytes b = header(attributes.size() + 24);
    b.insert(b.end(), attributes.begin(), attributes.end());
    unsigned char mac[20];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(key_len), b.data(), b.size(), mac, &mac_len);
    put16(b, kIntegrity);
    put16(b, 20);
    b.insert(b.end(), mac, mac + 20);
    return b;
  }
};

// The attributes of a received STUN message.
std::map<std::uint16_t, Bytes> attributes_of(const Bytes& m) {
  std::map<std::uint16_t, Bytes> out;
  std::size_t at = 20;
  while (at + 4 <= m.size()) {
    const std::uint16_t type = get16(m, at);
    const std::uint16_t len = get16(m, at + 2);
    if (at + 4 + len > m.size()) break;
    out.emplace(type, Bytes(m.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            m.begin() + static_cast<std::ptrdiff_t>(at + 4 + len)));
    at += 4 + ((len + 3u) & ~3u);
  }
  return out;
}

Bytes xor_address(const udp::endpoint& e) {
  Bytes b{0, 0x01};
  put16(b, static_cast<std::uint16_t>(e.port() ^ 0x2112));
  const auto addr = e.address().to_v4().to_bytes();
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) b.push_back(addr[i] ^ cookie[i]);
  return b;
}

udp::endpoint read_xor_address(const Bytes& v) {
  const std::uint16_t port = static_cast<std::uint16_t>(get16(v, 2) ^ 0x2112);
  asio::ip::address_v4::bytes_type addr{};
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) addr[i] = v[4 + i] ^ cookie[i];
  return {asio::ip::address_v4(addr), port};
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<base::Executor>{});

// One datagram within 10 s, or an empty one.
base::Awaitable<Bytes> receive(udp::socket& socket, udp::endpoint* from = nullptr) {
  Bytes buffer(65535);
  udp::endpoint source;
  auto got =
      co_await base::timeout(10s, socket.async_receive_from(asio::buffer(buffer), source, kTuple));
  if (!got || std::get<0>(*got)) co_return Bytes{};
  buffer.resize(std::get<1>(*got));
  if (from) *from = source;
  co_return buffer;
}

// Sends a request through the relay and waits for the answer with its transaction id.
base::Awaitable<Bytes> transact(udp::socket& stack, const udp::endpoint& relay,
                                const Message& request, bool sign) {
  const Bytes out = sign ? request.signed_bytes() : request.bytes();
  co_await stack.async_send_to(asio::buffer(out), relay, asio::use_awaitable);
  for (;;) {
    Bytes in = co_await receive(stack);
    if (in.size() < 20) co_return Bytes{};
    if (std::equal(request.transaction.begin(), request.transaction.end(), in.begin() + 8))
      co_return in;
  }
}

struct Observed {
  std::uint16_t binding = 0;
  std::uint16_t first_allocate = 0;
  std::uint16_t allocate = 0;
  udp::endpoint relayed;
  std::uint16_t channel_bind = 0;
  std::vector<Bytes> peer_received;
  std::vector<Bytes> stack_received;
  std::uint16_t binding_after = 0;
  bool relay_ended = false;
};

}  // namespace

TEST(TurnTcpCoturn, BindingAllocationAndChannelDataThroughTheRelay) {
  auto coturn = corvane_test::Coturn::start(kUser, kPassword, kRealm);
  ASSERT_TRUE(coturn) << coturn.error().text();
  base::Runtime runtime;
  Observed seen;
  const std::vector<std::size_t> sizes = {5, 1, 2, 3, 4, 7, 1000};

  runtime.block_on([](corvane_test::Coturn& turn, Observed& seen,
                      const std::vector<std::size_t>& sizes) -> base::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Settings settings;
    settings.allow_loopback = true;
    auto server = co_await resolve_turn_tcp("127.0.0.1", turn.port(), settings);
    if (!server) co_return;
    auto started = co_await TurnTcpBridge::start(*server, settings);
    if (!started) co_return;
    const udp::endpoint relay = started->local;
    udp::socket stack(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket peer(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

    Message binding(kBindingRequest);
    Bytes answer = co_await transact(stack, relay, binding, false);
    if (answer.size() >= 20 && attributes_of(answer).count(kXorMapped))
      seen.binding = get16(answer, 0);

    Message allocate(kAllocateRequest);
    allocate.add(kRequestedTransport, Bytes{17, 0, 0, 0});
    answer = co_await transact(stack, relay, allocate, false);
    if (answer.size() < 20) co_return;
    seen.first_allocate = get16(answer, 0);
    auto attrs = attributes_of(answer);
    const Bytes nonce = attrs[kNonce];

    Message authed(kAllocateRequest);
    authed.add(kRequestedTransport, Bytes{17, 0, 0, 0});
    authed.add(kUsername, std::string(kUser));
    authed.add(kRealmAttr, std::string(kRealm));
    authed.add(kNonce, nonce);
    answer = co_await transact(stack, relay, authed, true);
    if (answer.size() < 20) co_return;
    seen.allocate = get16(answer, 0);
    attrs = attributes_of(answer);
    if (!attrs.count(kXorRelayed)) co_return;
    seen.relayed = read_xor_address(attrs[kXorRelayed]);

    Message bind(kChannelBindRequest);
    bind.add(kChannelNumber, Bytes{0x40, 0x00, 0, 0});
    bind.add(kXorPeer, xor_address(peer.local_endpoint()));
    bind.add(kUsername, std::string(kUser));
    bind.add(kRealmAttr, std::string(kRealm));
    bind.add(kNonce, nonce);
    answer = co_await transact(stack, relay, bind, true);
    if (answer.size() < 20) co_return;
    seen.channel_bind = get16(answer, 0);

    // ChannelData of odd sizes both ways: padded on TCP, never on UDP.
    for (std::size_t size : sizes) {
      Bytes data(4 + size);
      data[0] = kChannel >> 8;
      data[1] = kChannel & 0xFF;
      data[2] = static_cast<std::uint8_t>(size >> 8);
      data[3] = static_cast<std::uint8_t>(size);
      for (std::size_t i = 0; i < size; ++i) data[4 + i] = static_cast<std::uint8_t>(i + size);
      co_await stack.async_send_to(asio::buffer(data), relay, asio::use_awaitable);
      udp::endpoint from;
      Bytes at_peer = co_await receive(peer, &from);
      seen.peer_received.push_back(at_peer);
      Bytes reply(at_peer.rbegin(), at_peer.rend());
      co_await peer.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
      seen.stack_received.push_back(co_await receive(stack));
    }

    // The stream is still in step after all the padding.
    Message again(kBindingRequest);
    answer = co_await transact(stack, relay, again, false);
    if (answer.size() >= 20) seen.binding_after = get16(answer, 0);

    // The server goes away: the relay ends, quietly.
    turn.stop();
    seen.relay_ended = static_cast<bool>(co_await base::timeout(30s, started->bridge.ended()));
  }(*coturn, seen, sizes));

  EXPECT_EQ(seen.binding, kBindingSuccess);
  EXPECT_EQ(seen.first_allocate, kAllocateError);  // 401: the long-term credential is asked for
  EXPECT_EQ(seen.allocate, kAllocateSuccess);
  EXPECT_EQ(seen.relayed.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(seen.relayed.port(), 0);
  EXPECT_EQ(seen.channel_bind, kChannelBindSuccess);
  ASSERT_EQ(seen.peer_received.size(), sizes.size());
  ASSERT_EQ(seen.stack_received.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::size_t size = sizes[i];
    Bytes sent(size);
    for (std::size_t k = 0; k < size; ++k) sent[k] = static_cast<std::uint8_t>(k + size);
    EXPECT_EQ(seen.peer_received[i], sent);
    const Bytes& back = seen.stack_received[i];
    ASSERT_EQ(back.size(), 4 + size);  // one unpadded ChannelData datagram
    EXPECT_EQ(get16(back, 0), kChannel);
    EXPECT_EQ(get16(back, 2), size);
    EXPECT_EQ(Bytes(back.begin() + 4, back.end()), Bytes(sent.rbegin(), sent.rend()));
  }
  EXPECT_EQ(seen.binding_after, kBindingSuccess);
  EXPECT_TRUE(seen.relay_ended);
  EXPECT_FALSE(TURN_TCP_WARNED.load());
}
