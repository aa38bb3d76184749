// TURN over TCP behind a local UDP port: the WebRTC stack speaks plain UDP TURN to 127.0.0.1,
// and the relay carries its STUN and ChannelData messages to the real server over TCP with the
// stream framing TURN prescribes. Also the candidate buffer of a peer that offers relay
// candidates first. The libnice side of TURN over TLS is turn_tls.hpp; this relay serves both
// programs, which hand its local port to the stack as a plain UDP TURN server.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "rtc/ice_candidate.hpp"

namespace rtc::turn_tcp {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::uint16_t kDefaultPort = 3478;
inline constexpr std::size_t kDatagramSize = 65'535;
inline constexpr std::size_t kPendingLimit = 1'048'576;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::string_view kWarning = "TURN TCP 中继暂不可用，继续尝试其他候选。";

struct Settings {
  // The TCP connect to the server; the host lookup gets the same bound.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
  // Servers on loopback addresses are refused unless this is set (tests against a local coturn).
  bool allow_loopback = false;
};

// ---- recognising and resolving ----------------------------------------------------------

struct Endpoint {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = kDefaultPort;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The server of a "turn:HOST[:PORT]?transport=tcp" URL; none for every other URL.
std::optional<Endpoint> turn_tcp_endpoint(std::string_view url);

// The first IPv4 address of a lookup's result, else its first IPv6 address.
std::optional<boost::asio::ip::address> choose_address(
    std::span<const boost::asio::ip::address> addresses);

// Resolves the server: a literal directly, a name through the system resolver, within
// settings.connect_timeout.
base::Awaitable<base::Result<TcpEndpoint>> resolve_turn_tcp(std::string host, std::uint16_t port,
                                                            Settings settings = {});

// Whether the relay may connect to this address: loopback (unless allowed), unspecified,
// link-local and multicast addresses are refused, IPv4-mapped IPv6 addresses judged as IPv4.
bool server_address_allowed(const boost::asio::ip::address& address, bool allow_loopback);

// ---- framing --------------------------------------------------------------------------------

enum class ReadStatus { Message, Incomplete, Invalid };
struct ReadOutcome {
  ReadStatus status;
  std::vector<std::uint8_t> message;  // with Message: one STUN or ChannelData message, unpadded
};

// Takes one message from the front of the bytes received on TCP (padding of a ChannelData
// message removed with it).
ReadOutcome read_turn_tcp(std::vector<std::uint8_t>& pending);

// Checks a datagram of the WebRTC stack and frames it for TCP: a STUN message without trailing
// bytes, or a ChannelData message padded to a multiple of 4.
base::Result<std::vector<std::uint8_t>> encode_turn_tcp(std::span<const std::uint8_t> datagram);

// encode_turn_tcp, then writes all of it; nothing is written when encoding fails.
base::Awaitable<base::Result<>> write_turn_tcp(boost::asio::ip::tcp::socket& write_half,
                                               std::span<const std::uint8_t> datagram);

// ---- the relay ------------------------------------------------------------------------------

// One running relay; dropping it aborts the task, which closes both sockets.
class TurnTcpBridge {
 public:
  struct Started;

  // Binds a UDP socket to 127.0.0.1 port 0 and spawns the relay task on the caller's runtime.
  // Refuses a server address that server_address_allowed refuses.
  static base::Awaitable<base::Result<Started>> start(TcpEndpoint server, Settings settings = {});

  bool is_finished() const { return task_.is_finished(); }
  // Waits until the relay task has ended (for owners and tests).
  base::Awaitable<void> ended();

 private:
  explicit TurnTcpBridge(base::Task<void> task) : task_(std::move(task)) {}
  base::Task<void> task_;
};

struct TurnTcpBridge::Started {
  TurnTcpBridge bridge;
  UdpEndpoint local;  // 127.0.0.1 and the port the system gave
};

// The relay task body: first datagram, connect, then both directions until one ends.
base::Awaitable<void> run(boost::asio::ip::udp::socket socket, TcpEndpoint server,
                          Settings settings);

// ---- warning --------------------------------------------------------------------------------

// Set by the first warning; never cleared.
extern std::atomic<bool> TURN_TCP_WARNED;

// Where the one warning goes: standard error unless the program points it at its log. Set it
// before the first relay starts.
using WarningSink = void (*)(std::string_view line);
void set_warning_sink(WarningSink sink);

// Reports kWarning once per process (an atomic swap of TURN_TCP_WARNED).
void warn_turn_tcp_unavailable();

// ---- candidates -----------------------------------------------------------------------------

// A candidate line whose first "typ" piece is followed by "relay".
bool candidate_is_relay(std::string_view candidate_line);

// The local candidates offered to the remote peer; kept by its owner behind a mutex.
class CandidateBuffer {
 public:
  static constexpr std::size_t kSeenLimit = 64;
  static constexpr std::size_t kSelectedLimit = 32;

  explicit CandidateBuffer(bool prefer_relay) : prefer_relay_(prefer_relay) {}

  // Files one gathered candidate; with prefer_relay the 32nd place stays free for a relay
  // candidate as long as none has been selected.
  void push(IceCandidateInit candidate);
  bool has_relay() const;

  const std::vector<IceCandidateInit>& seen() const { return seen_; }
  const std::vector<IceCandidateInit>& selected() const { return selected_; }
  bool prefer_relay() const { return prefer_relay_; }

 private:
  std::vector<IceCandidateInit> seen_;
  std::vector<IceCandidateInit> selected_;
  bool prefer_relay_;
};

}  // namespace rtc::turn_tcp
