// Session descriptions: a line model that keeps what it does not understand, parsed tolerantly
// (Chromium, Firefox and aiortc habits) and written back with CRLF line ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rtc::sdp {

struct Attribute {
  std::string key;
  std::optional<std::string> value;  // absent for flag attributes ("a=rtcp-mux")
};

struct Fingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::string value;      // upper-case hex pairs joined by ':'
};

enum class Setup { ActPass, Active, Passive, HoldConn };

struct MediaSection {
  std::string kind;  // "application", "video", "audio"
  uint16_t port = 9;
  std::string protocol;              // "UDP/DTLS/SCTP", "DTLS/SCTP", "UDP/TLS/RTP/SAVPF"
  std::vector<std::string> formats;  // "webrtc-datachannel", "5000", payload types
  std::string connection = "IN IP4 0.0.0.0";
  std::optional<std::string> mid;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
  std::vector<std::string> candidates;  // attribute texts without "candidate:" prefix
  bool end_of_candidates = false;
  std::optional<std::string> direction;  // sendrecv, sendonly, recvonly, inactive
  bool bundle_only = false;
  // Everything else, in order (rtpmap, fmtp, rtcp-fb, ssrc ... for media sections).
  std::vector<Attribute> attributes;

  bool is_data() const {
    return kind == "application" && protocol.find("SCTP") != std::string::npos;
  }
  bool rejected() const { return port == 0 && !bundle_only; }
};

struct Session {
  std::string origin = "- 0 2 IN IP4 127.0.0.1";
  std::string name = "-";
  std::string timing = "0 0";
  std::vector<std::vector<std::string>> groups;  // "BUNDLE 0 1" -> {"BUNDLE","0","1"}
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  bool ice_lite = false;
  std::vector<Attribute> attributes;
  std::vector<MediaSection> media;

  // The section's value, falling back to the session level.
  std::optional<std::string> ufrag_of(const MediaSection& m) const {
    return m.ice_ufrag ? m.ice_ufrag : ice_ufrag;
  }
  std::optional<std::string> pwd_of(const MediaSection& m) const {
    return m.ice_pwd ? m.ice_pwd : ice_pwd;
  }
  const std::vector<Fingerprint>& fingerprints_of(const MediaSection& m) const {
    return m.fingerprints.empty() ? fingerprints : m.fingerprints;
  }
  std::optional<Setup> setup_of(const MediaSection& m) const { return m.setup ? m.setup : setup; }
};

// Fails with a text naming the line when the text is not a session description.
base::Result<Session> parse(std::string_view text);
std::string write(const Session& session);

std::string_view to_string(Setup s);
std::optional<Setup> setup_from_string(std::string_view s);

}  // namespace rtc::sdp
