// The bridge runtime's state as the desktop sees it (one snapshot in a watch channel), and the
// panel's request to end a viewer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::status {

struct Pairing {
  std::string code;         // 16 characters 0-9 A-F
  std::uint64_t expiresAt;  // milliseconds since the Unix epoch

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

enum class Service { Starting, Online, Reconnecting, Stopped };

// "starting", "online", "reconnecting", "stopped".
std::string_view to_string(Service service);

struct Snapshot {
  bool paired = false;
  std::optional<Pairing> pairing;
  std::optional<base::Uuid> connectionId;
  Service service = Service::Starting;
  std::optional<std::string> error;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The five keys in field order, absent values as null.
base::json::Value to_json(const Snapshot& snapshot);
// Compact text of to_json.
std::string to_json_text(const Snapshot& snapshot);

// The panel's request to end a viewer connection; the reply is true when that connection was
// ended. Sent on a bounded queue of capacity kDisconnectQueue.
struct Disconnect {
  base::Uuid connectionId;
  base::OneshotSender<bool> reply;
};
inline constexpr std::size_t kDisconnectQueue = 4;

// The agent's status handle: the snapshot's sending end and the disconnect queue's receiving end.
struct Monitor {
  base::WatchSender<Snapshot> snapshot;
  base::Receiver<Disconnect> disconnect;
};

// Read, change, store and wake every reader. Every snapshot write goes through here; all of them
// come from the agent's one task, so the read and the store cannot interleave with another write.
template <typename F>
void modify(base::WatchSender<Snapshot>& sender, F&& change) {
  Snapshot s = sender.borrow();
  std::forward<F>(change)(s);
  sender.send(std::move(s));
}

// Who changes which field on which event. Writers call these inside the watch channel's modify,
// so every change follows the one table.
namespace change {

constexpr std::string_view kAttemptFailed = "设备指令连接暂时不可用";

// The registration was answered (cloud option off): the pairing is cleared when paired.
void registered(Snapshot& s, bool paired, std::optional<Pairing> pairing);
// The command channel is up.
void connected(Snapshot& s, bool grant_paired);
// The channel reports the device paired.
void paired(Snapshot& s);
// A viewer connection was opened through the channel.
void connection_opened(Snapshot& s, const base::Uuid& id);
// A disconnect request named the current connection.
void connection_closed(Snapshot& s);
// An attempt of the agent loop failed; `cause`, when not empty, follows the error text (a
// refused certificate).
void attempt_failed(Snapshot& s, std::string_view cause = {});
// The agent's stop sequence finished.
void stopped(Snapshot& s);
// The agent could not start (the desktop's start-failure text).
void start_failed(Snapshot& s, std::string error);

}  // namespace change

}  // namespace corvane_bridge::status
