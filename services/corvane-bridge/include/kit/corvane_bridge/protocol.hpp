// Records the bridge exchanges with the service: the device API's actions and results, and the
// ICE servers and local candidates of a viewer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::protocol {

// ---- device API --------------------------------------------------------------------------

// Enrols a cloud computer: {"type":"register","id":…}.
struct CloudRegister {
  base::Uuid id;
};
// Registers this computer and offers a pairing code: {"type":"register","id","name","code"}.
struct Register {
  base::Uuid id;
  std::string name;
  std::string code;
};
// {"type":"unpair","id":…}.
struct Unpair {
  base::Uuid id;
};
using Action = std::variant<CloudRegister, Register, Unpair>;

// The compact JSON body of an action, keys in the order above.
std::string to_json(const Action& action);

struct Device {
  base::Uuid id;
  std::string name;
};

// The device API's reply: every key optional, none may be null, no other key allowed.
struct DeviceResult {
  std::optional<bool> paired;
  std::optional<Device> device;
  std::optional<std::vector<Device>> devices;

  // A missing "paired" counts as not paired.
  bool is_paired() const { return paired.value_or(false); }
};

base::json::ReadResult<Device> read_device(const base::json::Value& value);
base::json::ReadResult<DeviceResult> read_device_result(const base::json::Value& value);

// True for exactly 64 lower-case hexadecimal characters (device secrets, DOM handshake keys).
bool valid_secret(std::string_view text);

// ---- ICE ----------------------------------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;    // missing or null: none
  std::optional<std::string> credential;  // missing or null: none

  // Fails with "invalid ICE URL count", "invalid ICE URL", "invalid ICE credentials" or the
  // URL parser's text; the first failing rule decides.
  base::Result<> validate() const;
};

// Reads one ICE server of an offer: "urls" required, the others optional; unknown and duplicate
// keys are refused.
base::json::ReadResult<IceServer> read_ice_server(const base::json::Value& value);

// One local ICE candidate of the bridge.
struct Candidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  // All four fields equal; an absent value equals only an absent value.
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// All four keys, absent values as null, sorted as every value the program writes to a viewer:
// "candidate", "sdpMLineIndex", "sdpMid", "usernameFragment".
base::json::Value to_json(const Candidate& candidate);

}  // namespace corvane_bridge::protocol
