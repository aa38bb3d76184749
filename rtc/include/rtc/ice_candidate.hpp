#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace rtc {

// The record exchanged over signalling (the browser's RTCIceCandidateInit).
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." or empty for the end of candidates
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  // All four fields equal; an absent value equals only an absent value.
  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

// One local candidate as gathered.
class IceCandidate {
 public:
  // From an attribute text "candidate:<foundation> <component> <protocol> <priority> <address>
  // <port> typ <type> ...".
  static base::Result<IceCandidate> parse(std::string line, std::string mid, uint16_t mline_index,
                                          std::string ufrag);

  const std::string& line() const { return line_; }  // with the "candidate:" prefix
  const std::string& foundation() const { return foundation_; }
  const std::string& protocol() const { return protocol_; }  // "udp" or "tcp", lower case
  uint32_t priority() const { return priority_; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  const std::string& type() const { return type_; }  // host, srflx, prflx, relay

  base::Result<IceCandidateInit> to_init() const;

 private:
  std::string line_, foundation_, protocol_, address_, type_, mid_, ufrag_;
  uint32_t priority_ = 0;
  uint16_t port_ = 0;
  uint16_t mline_index_ = 0;
};

}  // namespace rtc
