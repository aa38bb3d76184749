// The DTLS server's first step on a ClientHello: our own reading of the hello (records, handshake
// fragments, extensions in wire order) and the choice of cipher suite, SRTP profile and curve.
// The curve is the first entry of the client's supported-groups list that we support, skipping the
// others, so a client that lists an unknown group first still gets a working handshake.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace rtc::dtls {

// IANA TLS Supported Groups values we accept, and the value an unsupported entry reads as.
inline constexpr uint16_t kSecp256r1 = 23;
inline constexpr uint16_t kSecp384r1 = 24;
inline constexpr uint16_t kX25519 = 29;
inline constexpr uint16_t kUnsupportedGroup = 0;

inline constexpr uint16_t kExtServerName = 0;
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtUseSrtp = 14;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;

inline constexpr uint8_t kHandshakeClientHello = 1;

// Fatal alert descriptions (RFC 5246 numbering).
enum class Alert : uint8_t {
  IllegalParameter = 47,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
};

struct HandshakeMessage {
  uint8_t type = 0;
  uint16_t message_seq = 0;
  uint16_t epoch = 0;
  std::vector<uint8_t> body;
};

// Collects the handshake messages carried by DTLS datagrams, reassembling fragments. Records that
// are not handshake records are skipped; malformed records end the walk of that datagram.
class HandshakeCache {
 public:
  void add_datagram(std::span<const uint8_t> datagram);
  // Complete messages, in order of arrival of their first fragment.
  std::vector<HandshakeMessage> messages() const;
  void clear() { partial_.clear(); }

 private:
  struct Partial {
    HandshakeMessage message;
    uint32_t length = 0;
    std::vector<bool> have;
    size_t received = 0;
  };
  std::vector<Partial> partial_;
};

struct Extension {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

struct ClientHello {
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  std::vector<uint8_t> cookie;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods;
  std::vector<Extension> extensions;  // wire order
};

base::Result<ClientHello> parse_client_hello(std::span<const uint8_t> body);
// Supported-groups list in client order, unsupported entries read as kUnsupportedGroup.
base::Result<std::vector<uint16_t>> parse_supported_groups(std::span<const uint8_t> data);
base::Result<std::vector<uint16_t>> parse_srtp_profiles(std::span<const uint8_t> data);

enum class ExtendedMasterSecret { Disable, Request, Require };

struct ServerConfig {
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> srtp_profiles;
  ExtendedMasterSecret extended_master_secret = ExtendedMasterSecret::Request;
};

struct HandshakeState {
  std::optional<uint16_t> receive_sequence;
  std::array<uint8_t, 32> client_random{};
  std::optional<uint16_t> cipher_suite;
  std::optional<uint16_t> named_curve;
  std::optional<uint16_t> srtp_profile;
  bool extended_master_secret = false;
  std::string server_name;
  bool has_key_pair = false;
};

struct Outcome {
  std::optional<Alert> alert;
  std::optional<base::Error> error;
};

// Runs the server's ClientHello step over the handshake messages received so far. Writes the state;
// an alert in the outcome is fatal and ends the handshake.
Outcome process_client_hello(const std::vector<HandshakeMessage>& received,
                             const ServerConfig& config, HandshakeState& state,
                             bool is_server = true);

std::string cipher_suite_name(uint16_t id);

}  // namespace rtc::dtls
