// SRTP and SRTCP (RFC 3711, RFC 7714) over libsrtp2, keyed from DTLS-SRTP (RFC 5764).
// One session protects what we send and one unprotects what arrives; each has its own lock, so
// the sending path and the receiving path never wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "library.hpp"

namespace rtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

// The profile for OpenSSL's name of it ("SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM").
std::optional<SrtpProfile> srtp_profile_from_name(std::string_view name);
size_t srtp_key_length(SrtpProfile p);
size_t srtp_salt_length(SrtpProfile p);
// Length of the DTLS exporter output ("EXTRACTOR-dtls_srtp") for the profile.
inline size_t srtp_keying_material_length(SrtpProfile p) {
  return 2 * (srtp_key_length(p) + srtp_salt_length(p));
}
inline constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";

// Master key followed by master salt, for each direction.
struct SrtpKeys {
  std::vector<uint8_t> local;
  std::vector<uint8_t> remote;
};

// Splits exported keying material (client key, server key, client salt, server salt); the DTLS
// client sends with the client's key.
base::Result<SrtpKeys> srtp_keys_from_material(SrtpProfile p, std::span<const uint8_t> material,
                                               bool dtls_client);

class SrtpSession {
 public:
  // Bytes that protect may add: room to leave at the end of a packet's buffer.
  static constexpr size_t kMaxOverhead = 148;

  static base::Result<std::unique_ptr<SrtpSession>> create(SrtpProfile p, const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile profile() const { return profile_; }

  // In place: the vector grows by the authentication tag (and SRTCP index) or shrinks back.
  base::Result<void> protect_rtp(std::vector<uint8_t>& packet);
  base::Result<void> protect_rtcp(std::vector<uint8_t>& packet);
  base::Result<void> unprotect_rtp(std::vector<uint8_t>& packet);
  base::Result<void> unprotect_rtcp(std::vector<uint8_t>& packet);

 private:
  struct Context;
  explicit SrtpSession(SrtpProfile p);

  std::shared_ptr<Library> library_;  // first: it outlives the sessions below
  SrtpProfile profile_;
  std::mutex out_mutex_;
  std::mutex in_mutex_;
  std::unique_ptr<Context> out_;
  std::unique_ptr<Context> in_;
};

}  // namespace rtc
