// ICE over libnice: one agent, one stream, one component (everything bundled). The agent runs on
// the library token's GLib thread; every event is posted to the owner's strand.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "library.hpp"

namespace rtc {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
class TurnTlsProxy;

enum class IceState { New, Checking, Connected, Disconnected, Failed, Closed };

// One STUN or TURN server, its host already parsed from the URL.
struct IceServerUrl {
  enum class Kind { Stun, Turn, Turns };
  Kind kind = Kind::Stun;
  std::string host;
  uint16_t port = 3478;
  bool tcp = false;  // "?transport=tcp"
};

base::Result<IceServerUrl> parse_ice_url(std::string_view url);

struct IceConfig {
  bool controlling = false;
  struct Server {
    IceServerUrl url;
    std::string username;
    std::string credential;
  };
  std::vector<Server> servers;
  bool ipv4 = true;
  bool ipv6 = true;
  bool tcp = false;
  bool relay_only = false;
  // When not empty, host candidates only on these addresses (loopback included if listed).
  std::vector<std::string> interface_addresses;
  std::string turn_tls_ca_file;  // see SettingEngine::set_turn_tls_ca_file
};

// What the owner hears of libnice's component states. libnice calls a connected component failed
// when a few of its checks go unanswered (a peer starved of CPU while a large transfer fills its
// socket) and connects it again a moment later. After a connection, a failure is only reported
// when no reconnection follows within a grace the owner times (`reconnecting()` is true meanwhile).
class IceStates {
 public:
  // The state to report for a component state, if it changes what the owner knows.
  std::optional<IceState> component(IceState s);
  // The grace ran out: the failure stands, if no reconnection came.
  std::optional<IceState> grace_over();
  // libnice refused to send for want of the peer's consent (and the owner could not renew it).
  // Once consent has expired it stays refused on that pair even after the component is ready
  // again, so the connection has failed, during a grace too: that path cannot come back.
  std::optional<IceState> consent_refused();
  // Nothing came from the peer for a while: a connected component reads disconnected (the peer
  // may be gone, or only quiet; libnice takes 10 s more to tell).
  std::optional<IceState> silent();
  // Something came from the peer again: a disconnected component reads connected.
  std::optional<IceState> heard();
  void close() {
    state_ = IceState::Closed;
    reconnecting_ = false;
  }
  IceState state() const { return state_; }
  bool reconnecting() const { return reconnecting_; }

 private:
  IceState state_ = IceState::New;
  bool reconnecting_ = false;
};

// libnice fails a component about 10 s after its checks stop being answered; with the grace a
// lost connection ends at the 30 s after which a peer's consent to send expires.
inline constexpr std::chrono::seconds kIceReconnectGrace{20};

// libnice revokes a pair's consent for good when its consent checks go unanswered for 10 s (RFC
// 7675 allows 30 s): a peer busy under a burst loses it while its packets still arrive. A peer
// heard this recently still wants what we send.
inline constexpr std::chrono::seconds kConsentRenewal{2};

// A connected peer sends something at least every second or two (RTCP reports, SCTP heartbeat
// answers): silence this long reads as disconnected, long before libnice's consent window ends.
inline constexpr std::chrono::milliseconds kIceSilence{3000};
inline constexpr std::chrono::milliseconds kIceSilenceCheck{250};

// Receive and send buffer of the selected pair's socket (the kernel doubles it, as for browsers' 2
// MiB).
inline constexpr int kIceSocketBufferBytes = 1024 * 1024;

// Remote candidates one transport takes, held ones included. A browser sends a few per network
// interface and relay server; a peer trickling thousands through the signalling server would grow
// libnice's candidate lists, and the checks it runs over them, without end.
inline constexpr std::size_t kRemoteCandidateLimit = 1000;
inline constexpr std::string_view kTooManyCandidates = "ice: too many remote candidates";

class IceTransport : public std::enable_shared_from_this<IceTransport> {
 public:
  struct Callbacks {
    std::function<void(std::string)> on_candidate;  // "candidate:..." attribute text
    std::function<void()> on_gathering_done;
    std::function<void(IceState)> on_state;
    std::function<void(std::vector<uint8_t>)> on_packet;
    std::function<void(std::string, std::string)>
        on_selected_pair;  // local, remote candidate texts
  };

  static base::Result<std::shared_ptr<IceTransport>> create(Strand strand, IceConfig config,
                                                            Callbacks callbacks);
  ~IceTransport();

  std::string local_ufrag() const { return ufrag_; }
  std::string local_pwd() const { return pwd_; }
  void set_controlling(bool controlling);
  base::Result<void> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  base::Result<void> gather();
  // A remote candidate's attribute text ("candidate:..." or without the prefix); refused past
  // kRemoteCandidateLimit handed to libnice.
  base::Result<void> add_remote_candidate(std::string_view candidate);
  void remote_gathering_done();
  // Thread-safe; false when no pair is selected yet or the send failed.
  bool send(std::span<const uint8_t> data);
  // Drops the agent (releasing TURN allocations first). Idempotent, blocking.
  void close();

  IceState state() const { return states_.state(); }

 private:
  IceTransport(Strand strand, IceConfig config, Callbacks callbacks);
  base::Result<void> init();
  void post_state(IceState s);

  friend struct IceSignals;

  Strand strand_;
  IceConfig config_;
  Callbacks callbacks_;
  struct Glib;
  std::unique_ptr<Glib> glib_;
  unsigned stream_id_ = 0;
  std::string ufrag_;
  std::string pwd_;
  // Whether anything came from the peer within `d` (consent checks aside, which libnice keeps).
  bool peer_heard_within(std::chrono::steady_clock::duration d) const;
  // Gives the selected pair its consent back; false when there is none.
  bool renew_consent();

  IceStates states_;  // strand only
  std::atomic<std::chrono::steady_clock::rep> last_received_{0};
  std::shared_ptr<boost::asio::steady_timer> grace_;  // strand only
  // Watches for the peer's silence once connected (strand only).
  std::shared_ptr<boost::asio::steady_timer> silence_;
  void watch_silence();
  std::atomic<bool> consent_check_posted_{false};
  std::mutex inbox_mutex_;
  std::vector<std::vector<uint8_t>> inbox_;  // received on the GLib thread, not yet on the strand
  bool gathering_ = false;
  std::size_t remote_candidates_ = 0;  // handed to libnice
  std::vector<std::shared_ptr<TurnTlsProxy>> tls_proxies_;
};

}  // namespace rtc
