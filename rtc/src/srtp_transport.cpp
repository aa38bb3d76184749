#include "srtp_transport.hpp"

#include <fmt/format.h>
#include <srtp2/srtp.h>

namespace rtc {

namespace {

void set_policy(SrtpProfile p, srtp_policy_t& policy) {
  switch (p) {
    case SrtpProfile::Aes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      break;
    case SrtpProfile::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      break;
  }
}

}  // namespace

struct SrtpSession::Context {
  srtp_t session = nullptr;
  ~Context() {
    if (session) srtp_dealloc(session);
  }
};

std::optional<SrtpProfile> srtp_profile_from_name(std::string_view name) {
  if (name == "SRTP_AES128_CM_SHA1_80") return SrtpProfile::Aes128CmSha1_80;
  if (name == "SRTP_AEAD_AES_128_GCM") return SrtpProfile::AeadAes128Gcm;
  return std::nullopt;
}

size_t srtp_key_length(SrtpProfile) { return 16; }

size_t srtp_salt_length(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

base::Result<SrtpKeys> srtp_keys_from_material(SrtpProfile p, std::span<const uint8_t> m,
                                               bool dtls_client) {
  size_t k = srtp_key_length(p), s = srtp_salt_length(p);
  if (m.size() != 2 * (k + s)) return base::fail("srtp: keying material has the wrong length");
  auto client_key = m.subspan(0, k), server_key = m.subspan(k, k);
  auto client_salt = m.subspan(2 * k, s), server_salt = m.subspan(2 * k + s, s);
  auto join = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    std::vector<uint8_t> v(a.begin(), a.end());
    v.insert(v.end(), b.begin(), b.end());
    return v;
  };
  SrtpKeys keys;
  keys.local = dtls_client ? join(client_key, client_salt) : join(server_key, server_salt);
  keys.remote = dtls_client ? join(server_key, server_salt) : join(client_key, client_salt);
  return keys;
}

SrtpSession::SrtpSession(SrtpProfile p) : profile_(p) {}
SrtpSession::~SrtpSession() = default;

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile p,
                                                               const SrtpKeys& keys) {
  auto library = BASE_TRY(Library::acquire());
  size_t want = srtp_key_length(p) + srtp_salt_length(p);
  if (keys.local.size() != want || keys.remote.size() != want)
    return base::fail("srtp: key has the wrong length");
  std::unique_ptr<SrtpSession> session(new SrtpSession(p));
  session->library_ = std::move(library);
  auto make = [&](std::vector<uint8_t> key,
                  bool outbound) -> base::Result<std::unique_ptr<Context>> {
    srtp_policy_t policy{};
    set_policy(p, policy);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key.data();
    policy.window_size = 1024;
    // NACK answers resend a packet with its original sequence number.
    policy.allow_repeat_tx = outbound ? 1 : 0;
    auto ctx = std::make_unique<Context>();
    srtp_err_status_t st = srtp_create(&ctx->session, &policy);
    if (st != srtp_err_status_ok)
      return base::fail(fmt::format("srtp: session setup failed ({})", int(st)));
    return ctx;
  };
  session->out_ = BASE_TRY(make(keys.local, true));
  session->in_ = BASE_TRY(make(keys.remote, false));
  return session;
}

base::Result<void> SrtpSession::protect_rtp(std::vector<uint8_t>& packet) {
  size_t n = packet.size();
  packet.resize(n + SRTP_MAX_TRAILER_LEN);
  int len = static_cast<int>(n);
  srtp_err_status_t st;
  {
    std::lock_guard lock(out_mutex_);
    st = srtp_protect(out_->session, packet.data(), &len);
  }
  if (st != srtp_err_status_ok) {
    packet.resize(n);
    return base::fail(fmt::format("srtp: protect failed ({})", int(st)));
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

base::Result<void> SrtpSession::protect_rtcp(std::vector<uint8_t>& packet) {
  size_t n = packet.size();
  packet.resize(n + SRTP_MAX_TRAILER_LEN + 4);
  int len = static_cast<int>(n);
  srtp_err_status_t st;
  {
    std::lock_guard lock(out_mutex_);
    st = srtp_protect_rtcp(out_->session, packet.data(), &len);
  }
  if (st != srtp_err_status_ok) {
    packet.resize(n);
    return base::fail(fmt::format("srtcp: protect failed ({})", int(st)));
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

base::Result<void> SrtpSession::unprotect_rtp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  srtp_err_status_t st;
  {
    std::lock_guard lock(in_mutex_);
    st = srtp_unprotect(in_->session, packet.data(), &len);
  }
  if (st != srtp_err_status_ok)
    return base::fail(fmt::format("srtp: unprotect failed ({})", int(st)));
  packet.resize(static_cast<size_t>(len));
  return {};
}

base::Result<void> SrtpSession::unprotect_rtcp(std::vector<uint8_t>& packet) {
  int len = static_cast<int>(packet.size());
  srtp_err_status_t st;
  {
    std::lock_guard lock(in_mutex_);
    st = srtp_unprotect_rtcp(in_->session, packet.data(), &len);
  }
  if (st != srtp_err_status_ok)
    return base::fail(fmt::format("srtcp: unprotect failed ({})", int(st)));
  packet.resize(static_cast<size_t>(len));
  return {};
}

}  // namespace rtc
