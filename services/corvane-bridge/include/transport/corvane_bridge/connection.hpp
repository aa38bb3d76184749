// The viewer's side of the bridge on the WebRTC stack: the answering peer that accepts the one
// control channel, and the framing that carries JSON messages and binary media packets over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/protocol.hpp"
#include "rtc/configuration.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/turn_tcp.hpp"

namespace corvane_bridge::connection {

inline constexpr std::string_view kControlLabel = "cv-control-v1";
inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::size_t kInboundTextLimit = 50'000;

inline constexpr std::size_t kChunkUnits = 8'000;
inline constexpr std::size_t kPieceBytes = 8'000;
inline constexpr std::uint64_t kFrameCountLimit = 8'192;
inline constexpr std::size_t kInboundMessageLimit = 524'288;
inline constexpr std::size_t kOutboundMessageLimit = 33'554'432;
inline constexpr std::size_t kBackPressure = 262'144;
inline constexpr std::size_t kWriterValues = 8;
inline constexpr std::size_t kWriterPackets = 2;

// Every time limit of the module; tests shorten them.
struct Times {
  std::chrono::milliseconds relay_wait{2000};  // answering waits this long for a relay candidate
  std::chrono::milliseconds poll{5};           // back-pressure polls
  std::chrono::milliseconds frame{5000};       // one text frame, its back-pressure wait included
  std::chrono::milliseconds message{10000};    // all frames of one message
};

// ---- the answering peer ---------------------------------------------------------------------

struct Event {
  struct Channel {
    std::shared_ptr<rtc::DataChannel> channel;
  };
  struct Message {
    std::string text;
  };
  struct Candidate {
    protocol::Candidate candidate;
  };
  // The control channel closed, or delivered something other than an acceptable text.
  struct Closed {};

  std::variant<Channel, Message, Candidate, Closed> value;
};

struct Settings {
  rtc::turn_tcp::Settings relay;
  Times times;
  // Stack knobs (host addresses for tests on loopback); the defaults otherwise.
  rtc::SettingEngine engine;
};

struct IceServers {
  std::vector<rtc::IceServer> servers;
  std::vector<rtc::turn_tcp::TurnTcpBridge> bridges;
};

// The stack's ICE servers: each TCP-only TURN URL is replaced by a started local relay
// ("turn:127.0.0.1:PORT"), or kept with the one-time warning when the relay cannot start.
base::Awaitable<IceServers> rtc_ice_servers(std::vector<protocol::IceServer> servers,
                                            rtc::turn_tcp::Settings relay = {});

class Peer {
 public:
  struct CandidateState {
    std::mutex mutex;
    rtc::turn_tcp::CandidateBuffer buffer;
    // Set once the stack reports the end of gathering.
    base::WatchSender<bool> gathered = base::watch(false).first;
    explicit CandidateState(bool prefer_relay) : buffer(prefer_relay) {}
  };

  // Answers the offer; fails with the stack's error text. With TCP-only TURN relays running it
  // waits up to Times::relay_wait for a relay candidate.
  static base::Awaitable<base::Result<Peer>> answer(std::string offer,
                                                    std::vector<protocol::IceServer> servers,
                                                    Settings settings = {});

  // The candidates selected so far.
  std::vector<protocol::Candidate> local_candidates() const;
  // Whether candidate gathering has ended.
  bool gathering_complete() const;
  // Completes once candidate gathering has ended.
  base::Awaitable<void> gathering_done() const;
  // Marks the peer closed (message handlers stop queueing) and closes the connection.
  base::Awaitable<void> close();

  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&& other) noexcept;
  ~Peer();

  std::shared_ptr<rtc::PeerConnection> connection;
  base::Receiver<Event> events;
  base::WatchSender<bool> closed;
  std::shared_ptr<CandidateState> candidates;
  std::vector<rtc::turn_tcp::TurnTcpBridge> bridges;

 private:
  Peer(std::shared_ptr<rtc::PeerConnection> connection, base::Receiver<Event> events,
       base::WatchSender<bool> closed, std::shared_ptr<CandidateState> candidates,
       std::vector<rtc::turn_tcp::TurnTcpBridge> bridges);
  bool owner_ = true;
};

// ---- framing --------------------------------------------------------------------------------

// Cuts an outbound text into chunks of at most 8,000 UTF-16 code units without splitting a
// character; an empty text is one empty chunk. Fails with "outbound message size" above 32 MiB.
base::Result<std::vector<std::string_view>> split_message(std::string_view text);

// "[id,index,count,"chunk"]" without white space.
std::string text_frame(std::uint64_t id, std::uint64_t index, std::uint64_t count,
                       std::string_view chunk);

class Frames {
 public:
  struct Partial {
    std::uint64_t id = 0;
    std::uint64_t next_index = 0;
    std::uint64_t count = 0;
    std::string bytes;
  };

  explicit Frames(std::uint64_t next_id = 0, Times times = {}) : next_id(next_id), times_(times) {}

  // Takes one inbound text frame: the message it completes, read once by our JSON reader (a
  // repeated key keeps its last value, at its first place), nothing while incomplete, or an
  // error ("invalid frame", "missing frame", "frame order", "interleaved frame",
  // "message size", or the JSON reader's text).
  base::Result<std::optional<base::json::Value>> accept(std::string_view frame);

  // Sends one value as text frames with back-pressure, its members sorted by key at every depth
  // (as viewers have always been sent them); raises next_id on success. A string that is not
  // UTF-8 fails the send.
  base::Awaitable<base::Result<>> send(const std::shared_ptr<rtc::DataChannel>& channel,
                                       const base::json::Value& value);
  // Sends one packet as binary frames; fails with "binary message size" when empty or above
  // 32 MiB.
  base::Awaitable<base::Result<>> send_binary(const std::shared_ptr<rtc::DataChannel>& channel,
                                              std::span<const std::uint8_t> packet);

  std::uint64_t next_id;
  std::optional<Partial> partial;

 private:
  base::Awaitable<base::Result<>> send_text_frames(std::shared_ptr<rtc::DataChannel> channel,
                                                   std::string text);
  base::Awaitable<base::Result<>> send_binary_frames(std::shared_ptr<rtc::DataChannel> channel,
                                                     std::span<const std::uint8_t> packet);
  // Has the channel wake `low_` when its buffered amount falls to the threshold.
  void watch(const std::shared_ptr<rtc::DataChannel>& channel);
  Times times_;
  std::shared_ptr<base::Notify> low_ = std::make_shared<base::Notify>();
  std::weak_ptr<rtc::DataChannel> watched_;
};

// Sends everything a viewer gets after the handshake, one whole message at a time; values go
// before packets. Dropping it aborts the task; a failed send ends it and closes the channel.
class Writer {
 public:
  static Writer start(base::Executor executor, std::shared_ptr<rtc::DataChannel> channel,
                      Times times = {});

  base::Sender<media::Packet> packets;
  base::Sender<base::json::Value> values;
  base::Task<void> task;
};

}  // namespace corvane_bridge::connection
