// The gateway runtime: what the device agent keeps for a whole run across command-channel
// connections (the device session, routes, held requests, DOM peers), the device commands and
// their dispatch, and the one way every answer to the service is formed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/stoppable.hpp"
#include "base/sync.hpp"
#include "base/task_set.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/connection.hpp"
#include "corvane_bridge/identity.hpp"
#include "corvane_bridge/protocol.hpp"
#include "corvane_bridge/quenby.hpp"
#include "corvane_bridge/session.hpp"
#include "corvane_bridge/status.hpp"

namespace corvane_bridge::gateway {

// Every time limit of the command channel, dispatch and DOM peers, and of the sessions and the
// host-agent service the runtime starts; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration grant = std::chrono::seconds(15);
  std::chrono::steady_clock::duration open = std::chrono::seconds(15);
  std::chrono::steady_clock::duration tick = std::chrono::seconds(10);
  std::chrono::steady_clock::duration dead_link = std::chrono::seconds(60);
  std::chrono::steady_clock::duration held = std::chrono::seconds(135);
  std::chrono::steady_clock::duration write = std::chrono::seconds(5);
  std::chrono::steady_clock::duration reply = std::chrono::seconds(5);
  std::chrono::steady_clock::duration dom_stop = std::chrono::seconds(30);
  // A DOM peer's link: gathering wait, keep-alive period, silence allowed, room for a session
  // packet, and the peer's close.
  std::chrono::steady_clock::duration dom_gather = std::chrono::seconds(8);
  std::chrono::steady_clock::duration dom_ping = std::chrono::seconds(10);
  std::chrono::steady_clock::duration dom_silence = std::chrono::seconds(30);
  std::chrono::steady_clock::duration dom_packet_room = std::chrono::seconds(10);
  std::chrono::steady_clock::duration dom_peer_close = std::chrono::seconds(5);
  // The Windows form of "open-workspace-folder": its folder look-up.
  std::chrono::steady_clock::duration workspace_folder = std::chrono::seconds(8);
  session::Limits session;
  quenby::Limits quenby;
};

inline constexpr std::size_t kOutgoingCapacity = 64;
// Frames of the command channel and grant bodies: a "dom-offer" carries at most 64 KiB of SDP.
inline constexpr std::size_t kMessageLimit = 1'048'576;

inline constexpr std::string_view kDomFailed = "DOM 连接未能建立，请重试。";
// Written to standard error when a DOM viewer takes no more screen data for the whole wait.
inline constexpr std::string_view kSlowViewer = "DOM 查看端接收过慢，已断开该连接。";
inline constexpr std::string_view kLinkLost = "设备指令连接已断开";
inline constexpr std::string_view kConnected = "设备指令通道已连接。";

// The grant endpoint's answer: exactly "url" (wss), "ticket" and "paired".
struct Grant {
  std::string url;
  std::string ticket;  // a credential: never logged
  bool paired = false;

  static base::json::ReadResult<Grant> read(const base::json::Value& v);
};

// POST {origin}/api/bridge/v1/gateway with the device secret as bearer, within `timeout`; the
// checked grant.
base::Awaitable<base::Result<Grant>> grant(const identity::Identity& identity,
                                           std::chrono::steady_clock::duration timeout);
inline constexpr std::size_t kOfferLimit = 65'536;

// ---- device commands ----

enum class WorkspaceSpace { Personal, Team };

struct Command {
  struct Discover {
    bool refresh = false;
  };
  struct Open {
    base::Uuid id;
    std::string applicationId;
  };
  struct Input {
    base::Uuid id;
    std::string applicationId;
    base::json::Value command;
  };
  struct Detach {
    base::Uuid id;
    std::string applicationId;
  };
  struct DomOffer {
    base::Uuid id;
    std::string applicationId;
    std::string offer;
    std::string key;
    std::vector<protocol::IceServer> iceServers;
  };
  struct DomClose {
    base::Uuid id;
    std::string applicationId;
  };
  struct OpenWorkspaceFolder {
    base::Uuid id;
    std::string applicationId;
    WorkspaceSpace space = WorkspaceSpace::Personal;
    std::string path;
  };
  struct Paired {};

  std::variant<Discover, Open, Input, Detach, DomOffer, DomClose, OpenWorkspaceFolder, Paired>
      value;

  static base::json::ReadResult<Command> read(const base::json::Value& v);
};

// One inbound command frame: exactly "requestId" and "command".
struct Request {
  base::Uuid requestId;
  Command command;

  static base::json::ReadResult<Request> read(const base::json::Value& v);
};

// ---- answers ----

// A request held until the device session (or a DOM peer) answers it.
struct Pending {
  std::vector<base::json::Value> messages;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  base::Uuid request;
};

using Outgoing = base::Sender<base::json::Value>;

// {"requestId", "result"}.
base::json::Value answer_frame(const base::Uuid& request, const base::json::Value& result);
// A frame's text as the service reads it: members sorted by key at every depth, a string that is
// not UTF-8 (a local name, say) written with replacement characters rather than failing the link.
std::string frame_text(const base::json::Value& frame);
// Queues the answer frame, waiting at most `wait` (Limits::reply, 5 s) for room; a full or closed
// queue drops it.
base::Awaitable<void> reply(Outgoing outgoing, base::Uuid request, base::json::Value result,
                            std::chrono::steady_clock::duration wait);
// The same without waiting: false when the queue is full or closed (the loop, which is the
// queue's only drain, writes such answers to the socket itself).
bool try_reply(Outgoing& outgoing, const base::Uuid& request, const base::json::Value& result);

// The Windows form of "open-workspace-folder": the components of a cloud-drive path, checked;
// fails with "云盘目录无效".
base::Result<std::vector<std::string>> workspace_components(std::string_view path);

// An environment variable, or none. The Windows form reads USERPROFILE and SystemRoot through it.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The Windows form's folder look-up (blocking): the canonical cloud-drive folder that `path`
// names under the user's "云盘文件" root of `space`. Creates nothing.
base::Result<std::filesystem::path> open_workspace_folder(const Environment& environment,
                                                          WorkspaceSpace space,
                                                          std::string_view path);
// The Windows form of the command: the look-up on the blocking pool within `wait`
// (Limits::workspace_folder), then explorer.exe from SystemRoot on the folder, not waited for.
base::Awaitable<base::Result<void>> open_workspace_folder_windows(
    Environment environment, WorkspaceSpace space, std::string path,
    std::chrono::steady_clock::duration wait);

// ---- the runtime ----

// What each DOM peer task is handed besides its offer.
struct DomPeerStart {
  base::Uuid route;
  std::string applicationId;
  std::string offer;
  std::string key;
  std::vector<protocol::IceServer> iceServers;
  session::Rows rows;
  std::filesystem::path data_folder;
  std::string stun;
  bool personal = false;
  session::Host host;
  Outgoing outgoing;
  base::Uuid request;
  base::StopReceiver stop;
  base::StopSender done;
  session::Steps steps = {};            // the session's; empty: the built-in ones
  connection::Settings answering = {};  // the answering peer's stack settings
  Limits limits = {};                   // the runtime's
};
// The DOM peer task: its result is its route id.
using DomPeerTask = std::function<base::Awaitable<base::Uuid>(DomPeerStart)>;

// The built-in DOM peer: answers the offer, replies with the answer and candidates, takes the
// viewer's hello on the control channel, then runs a DOM-mode session for the route and relays
// between the two until either side ends. Any failure is answered "DOM 连接未能建立，请重试。".
base::Awaitable<base::Uuid> dom_peer_task(DomPeerStart start);

struct DomEntry {
  std::optional<base::StopSender> stop;
  base::StopReceiver done;
};

struct Settings {
  session::Rows rows;
  std::filesystem::path data_folder;
  std::string stun;
  bool personal = false;
  session::Host host;    // empty: the runtime starts the host-agent service and uses its host
  session::Steps steps;  // empty: the built-in opening and discovery
  DomPeerTask dom_peer;  // empty: the built-in DOM peer
  connection::Settings answering;  // the DOM peers' stack settings
  // Set only where the Windows form of "open-workspace-folder" runs (its environment); unset,
  // as on macOS, the command is refused.
  Environment windows_environment;
  // The runtime's, its sessions' and its host-agent service's.
  Limits limits;
};

class Runtime {
 public:
  // Starts the host-agent service (unless a host is given) and the device-level session. Cannot
  // fail: the service reports its own start-up failures.
  Runtime(const base::Executor& executor, Settings settings);

  // Dispatches one device command. Success: the result to answer at once, or none when the
  // request is held. An error is answered by the caller with {"error": text}. The loop that
  // calls this is the outgoing queue's only drain, so it sends the answers itself.
  base::Awaitable<base::Result<std::optional<base::json::Value>>> command(Outgoing outgoing,
                                                                          const base::Uuid& request,
                                                                          Command command);
  // Routes one message of the device session into a held request; the answer frame when the
  // message closed one.
  std::optional<base::json::Value> accept(const media::Packet& packet);
  // A DOM peer task ended with `route`: its entries go when its done signal has fired.
  base::Awaitable<void> dom_task_ended(const base::Uuid& route);
  // Drops held requests older than the limits.
  void expire(std::chrono::steady_clock::time_point now);
  // Forgets every held request (a connection starts or is lost).
  void forget_held();

  base::Awaitable<base::Result<void>> stop_client(const base::Uuid& route);
  base::Awaitable<base::Result<void>> replace_application(const std::string& application_id);
  // Holds one command-channel connection until it ends; always an error.
  base::Awaitable<base::Error> connect(Grant grant, status::Monitor* monitor);

  // Stops every DOM peer; those not done within 30 s are aborted, and their ends are awaited
  // only when `reap` (a disconnect does; the bridge's stop goes on without them).
  base::Awaitable<void> stop_dom(bool reap = true);
  // A new device session in place of the old one, which is closed.
  base::Awaitable<void> replace_session();
  // stop_dom without reaping, then the device session is closed, then the host-agent service.
  base::Awaitable<void> close();

  session::Session& device_session() { return *session_; }
  const Limits& limits() const { return settings_.limits; }
  base::TaskSet<base::Uuid>& dom_tasks() { return dom_tasks_; }

  // Tables, visible to the channel and tests.
  std::map<base::Uuid, std::string> routes;
  std::map<base::Uuid, Pending> pending;
  std::optional<Pending> discovery;
  std::map<base::Uuid, DomEntry> dom_peers;

 private:
  session::Session start_session();
  base::Result<void> push(session::Command command);

  base::Executor executor_;
  Settings settings_;
  std::optional<quenby::Service> service_;
  std::optional<session::Session> session_;
  base::TaskSet<base::Uuid> dom_tasks_;
};

}  // namespace corvane_bridge::gateway
