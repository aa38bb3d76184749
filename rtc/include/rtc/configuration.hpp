// What a peer connection is made from: the API's engines and settings, and its configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "rtc/media_engine.hpp"

namespace rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
};

enum class NetworkType { Udp4, Udp6, Tcp4, Tcp6 };

enum class ExtendedMasterSecretMode { Disable, Request, Require };

// Process-side knobs that are not part of the standard configuration.
class SettingEngine {
 public:
  // Candidate kinds gathered; the default is UDP over IPv4 and IPv6.
  void set_network_types(std::vector<NetworkType> types) { network_types_ = std::move(types); }
  const std::vector<NetworkType>& network_types() const { return network_types_; }
  // Host candidates only on these local addresses ("127.0.0.1" makes loopback usable).
  void set_interface_addresses(std::vector<std::string> addresses) {
    interface_addresses_ = std::move(addresses);
  }
  const std::vector<std::string>& interface_addresses() const { return interface_addresses_; }
  void set_extended_master_secret(ExtendedMasterSecretMode mode) { extended_master_secret_ = mode; }
  ExtendedMasterSecretMode extended_master_secret() const { return extended_master_secret_; }
  // How long ICE and DTLS may take to connect once both descriptions are set.
  void set_connect_timeout(std::chrono::milliseconds t) { connect_timeout_ = t; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  // Certificates (PEM) trusted for "turns:" servers besides the system's.
  void set_turn_tls_ca_file(std::string path) { turn_tls_ca_file_ = std::move(path); }
  const std::string& turn_tls_ca_file() const { return turn_tls_ca_file_; }

 private:
  std::vector<NetworkType> network_types_{NetworkType::Udp4, NetworkType::Udp6};
  std::vector<std::string> interface_addresses_;
  ExtendedMasterSecretMode extended_master_secret_ = ExtendedMasterSecretMode::Request;
  std::chrono::milliseconds connect_timeout_{30000};
  std::string turn_tls_ca_file_;
};

}  // namespace rtc
