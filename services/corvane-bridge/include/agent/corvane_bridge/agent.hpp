// The device agent: one gateway runtime for the whole run, and attempts (register once with a
// pairing code, fetch a grant, hold the command channel) separated by a growing pause.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/stoppable.hpp"
#include "corvane_bridge/gateway.hpp"
#include "corvane_bridge/identity.hpp"
#include "corvane_bridge/status.hpp"

namespace corvane_bridge::agent {

// The reconnect's pauses, and the gateway runtime's limits; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration first_wait = std::chrono::seconds(1);
  std::chrono::steady_clock::duration longest_wait = std::chrono::seconds(30);
  gateway::Limits gateway;
};

inline constexpr std::string_view kReconnecting =
    "设备指令连接暂时不可用，正在重连，已有画面不受影响。";

// What the agent hands the gateway runtime besides the identity folder and the STUN URL.
struct Parts {
  session::Rows rows;
  session::Host host;    // the host-agent service's shared host
  session::Steps steps;  // empty: the built-in ones
  gateway::DomPeerTask dom_peer;
  Limits limits;  // the built-in ones by default
};

// Runs until `stop`; an error only when the service client cannot be created.
base::Awaitable<base::Result<void>> run_mode(Parts parts, const identity::DeviceIdentity& identity,
                                             std::string stun, std::filesystem::path folder,
                                             status::Monitor* monitor, base::StopReceiver stop,
                                             bool cloud);
// The desktop's entry: with the monitor, cloud option off.
base::Awaitable<base::Result<void>> run_observed(Parts parts,
                                                 const identity::DeviceIdentity& identity,
                                                 std::string stun, std::filesystem::path folder,
                                                 status::Monitor& monitor, base::StopReceiver stop);

// "XXXX-XXXX-XXXX-XXXX" lines of a pairing code; the upper-case code of 8 random bytes.
base::Result<std::string> pairing_code();

}  // namespace corvane_bridge::agent
