#include "dtls_transport.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <array>

namespace rtc {
namespace {

constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA";
// What we offer as a client, in our order.
constexpr const char* kClientGroups = "P-256:X25519:P-384";

int transport_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int nid_of_group(uint16_t group) {
  switch (group) {
    case dtls::kSecp256r1:
      return NID_X9_62_prime256v1;
    case dtls::kSecp384r1:
      return NID_secp384r1;
    case dtls::kX25519:
      return NID_X25519;
    default:
      return NID_undef;
  }
}

}  // namespace

DtlsTransport::DtlsTransport(Strand strand, DtlsConfig config, SendFn send, Callbacks callbacks)
    : strand_(std::move(strand)),
      config_(std::move(config)),
      send_(std::move(send)),
      callbacks_(std::move(callbacks)),
      retransmit_timer_(strand_),
      deadline_timer_(strand_) {}

DtlsTransport::~DtlsTransport() {
  ssl_.reset();
  if (wmethod_) BIO_meth_free(wmethod_);
}

base::Result<std::shared_ptr<DtlsTransport>> DtlsTransport::create(Strand strand, DtlsConfig config,
                                                                   SendFn send,
                                                                   Callbacks callbacks) {
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(std::move(strand), std::move(config),
                                                     std::move(send), std::move(callbacks)));
  BASE_TRY(t->init());
  return t;
}

std::string DtlsTransport::last_error_text(const char* fallback) {
  unsigned long e = ERR_get_error();
  std::string text = fallback;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += std::string(": ") + buf;
  }
  ERR_clear_error();
  return text;
}

base::Result<void> DtlsTransport::init() {
  ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx_) return base::fail(last_error_text("dtls: cannot create context"));
  SSL_CTX* ctx = ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, config_.certificate.x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, config_.certificate.key()) != 1)
    return base::fail(last_error_text("dtls: cannot use certificate"));
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1)
    return base::fail(last_error_text("dtls: cipher list"));
  if (SSL_CTX_set1_groups_list(ctx, kClientGroups) != 1)
    return base::fail(last_error_text("dtls: groups"));
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, config_.srtp_profiles.c_str()) != 0)
    return base::fail(last_error_text("dtls: SRTP profiles"));
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // Peers prove themselves by the certificate fingerprint, so a client certificate is required.
  if (config_.verify_fingerprint)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::on_verify, this);
  if (config_.role == DtlsRole::Server)
    SSL_CTX_set_client_hello_cb(ctx, &DtlsTransport::on_client_hello, this);

  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return base::fail(last_error_text("dtls: cannot create session"));
  SSL_set_ex_data(ssl_.get(), transport_index(), this);
  rbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  wmethod_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-dtls-out");
  BIO_meth_set_write(wmethod_, &DtlsTransport::bio_write);
  BIO_meth_set_ctrl(wmethod_, &DtlsTransport::bio_ctrl);
  BIO* wbio = BIO_new(wmethod_);
  BIO_set_data(wbio, this);
  BIO_set_init(wbio, 1);
  SSL_set_bio(ssl_.get(), rbio_, wbio);
  SSL_set_mtu(ssl_.get(), static_cast<long>(config_.mtu));
  DTLS_set_link_mtu(ssl_.get(), static_cast<long>(config_.mtu));
  DTLS_set_timer_cb(ssl_.get(), &DtlsTransport::retransmit_timeout_us);
  if (config_.role == DtlsRole::Client)
    SSL_set_connect_state(ssl_.get());
  else
    SSL_set_accept_state(ssl_.get());
  return {};
}

// OpenSSL resends a lost flight after 1 s. A flight lost while the peer's ICE was still settling
// then held a session's first frame back by a second (answer to first frame 1.1 s in about half
// the runs against Chromium, 0.3 s otherwise). Resend after 100 ms instead, doubling each time up
// to OpenSSL's own 60 s.
unsigned int DtlsTransport::retransmit_timeout_us(SSL*, unsigned int previous_us) {
  constexpr unsigned int kFirst = 100'000, kLongest = 60'000'000;
  return previous_us == 0 ? kFirst : std::min(previous_us * 2, kLongest);
}

int DtlsTransport::bio_write(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (self->send_)
    self->send_(std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  return len;
}

long DtlsTransport::bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return static_cast<long>(self->config_.mtu);
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int DtlsTransport::on_verify(X509_STORE_CTX* store, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!self || !leaf) return 0;
  if (!self->config_.verify_fingerprint) return 1;
  // The certificate is self-signed; the fingerprint from the signalled description is the trust.
  for (const auto& fp : self->config_.remote_fingerprints) {
    auto mine = certificate_fingerprint(leaf, fp.algorithm);
    if (mine && *mine == fp.value) return 1;
  }
  self->fingerprint_mismatch_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

int DtlsTransport::on_client_hello(SSL* ssl, int* alert, void*) {
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index()));
  dtls::ServerConfig server;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    // TLS 1.3 suites sit in the same list; DTLS 1.2 cannot use them.
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) continue;
    server.cipher_suites.push_back(SSL_CIPHER_get_protocol_id(c));
  }
  STACK_OF(SRTP_PROTECTION_PROFILE)* profiles = SSL_get_srtp_profiles(ssl);
  for (int i = 0; i < sk_SRTP_PROTECTION_PROFILE_num(profiles); ++i)
    server.srtp_profiles.push_back(
        static_cast<uint16_t>(sk_SRTP_PROTECTION_PROFILE_value(profiles, i)->id));
  server.extended_master_secret = self->config_.extended_master_secret;

  dtls::Outcome outcome =
      dtls::process_client_hello(self->hello_cache_.messages(), server, self->hello_state_);
  if (outcome.alert) {
    *alert = static_cast<int>(*outcome.alert);
    self->handshake_error_ = outcome.error.value_or(base::Error("dtls: ClientHello refused"));
    return SSL_CLIENT_HELLO_ERROR;
  }
  const auto& st = self->hello_state_;
  if (!st.receive_sequence) return SSL_CLIENT_HELLO_SUCCESS;
  // Hand the choices to OpenSSL so the rest of its handshake follows them.
  if (st.named_curve) {
    // The chosen curve first and server preference, so OpenSSL's key exchange uses it; the other
    // two stay listed because TLS 1.2 also checks the client certificate's curve against this list.
    std::vector<int> nids{nid_of_group(*st.named_curve)};
    for (uint16_t g : {dtls::kSecp256r1, dtls::kSecp384r1, dtls::kX25519})
      if (g != *st.named_curve) nids.push_back(nid_of_group(g));
    SSL_set1_groups(ssl, nids.data(), static_cast<int>(nids.size()));
    SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (st.cipher_suite) {
    std::array<unsigned char, 2> id{static_cast<unsigned char>(*st.cipher_suite >> 8),
                                    static_cast<unsigned char>(*st.cipher_suite & 0xff)};
    if (const SSL_CIPHER* c = SSL_CIPHER_find(ssl, id.data()))
      SSL_set_cipher_list(ssl, SSL_CIPHER_get_name(c));
  }
  if (st.srtp_profile) {
    for (int i = 0; i < sk_SRTP_PROTECTION_PROFILE_num(profiles); ++i) {
      auto* p = sk_SRTP_PROTECTION_PROFILE_value(profiles, i);
      if (p->id == *st.srtp_profile) {
        std::string name = p->name;  // copied: the list is replaced below
        SSL_set_tlsext_use_srtp(ssl, name.c_str());
        break;
      }
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

void DtlsTransport::set_state(DtlsState s, std::optional<base::Error> error) {
  if (state_ == s) return;
  state_ = s;
  if (s == DtlsState::Connected || s == DtlsState::Failed || s == DtlsState::Closed) {
    deadline_timer_.cancel();
    retransmit_timer_.cancel();
  }
  if (callbacks_.on_state) callbacks_.on_state(s, std::move(error));
}

void DtlsTransport::fail(std::string text) {
  set_state(DtlsState::Failed, base::Error(std::move(text)));
}

void DtlsTransport::start() {
  if (state_ != DtlsState::New) return;
  set_state(DtlsState::Connecting);
  deadline_timer_.expires_after(config_.handshake_timeout);
  deadline_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->state_ == DtlsState::Connecting)
      self->fail("dtls: handshake timed out");
  });
  if (config_.role == DtlsRole::Client) advance_handshake();
}

void DtlsTransport::handle_datagram(std::span<const uint8_t> datagram) {
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
  if (state_ == DtlsState::New) start();
  if (config_.role == DtlsRole::Server && !hello_state_.receive_sequence)
    hello_cache_.add_datagram(datagram);
  BIO_write(rbio_, datagram.data(), static_cast<int>(datagram.size()));
  if (state_ == DtlsState::Connecting) advance_handshake();
  if (state_ == DtlsState::Connected) read_records();
}

void DtlsTransport::advance_handshake() {
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    set_state(DtlsState::Connected);
    return;
  }
  int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    schedule_retransmit();
    return;
  }
  if (handshake_error_) {
    ERR_clear_error();
    set_state(DtlsState::Failed, *handshake_error_);
  } else if (fingerprint_mismatch_) {
    ERR_clear_error();
    fail("dtls: the remote certificate does not match the fingerprint of the session description");
  } else {
    fail(last_error_text("dtls: handshake failed"));
  }
}

void DtlsTransport::schedule_retransmit() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return;
  retransmit_timer_.expires_after(std::chrono::seconds(tv.tv_sec) +
                                  std::chrono::microseconds(tv.tv_usec));
  retransmit_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ != DtlsState::Connecting) return;
    if (DTLSv1_handle_timeout(self->ssl_.get()) < 0) {
      self->fail(self->last_error_text("dtls: retransmission failed"));
      return;
    }
    self->schedule_retransmit();
  });
}

void DtlsTransport::read_records() {
  std::array<uint8_t, 1 << 16> buf;
  while (state_ == DtlsState::Connected) {
    int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if (callbacks_.on_data) callbacks_.on_data(std::span(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      set_state(DtlsState::Closed);
      return;
    }
    fail(last_error_text("dtls: read failed"));
    return;
  }
}

base::Result<void> DtlsTransport::send(std::span<const uint8_t> data) {
  if (state_ != DtlsState::Connected) return base::fail("dtls: not connected");
  int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (n <= 0) return base::fail(last_error_text("dtls: write failed"));
  return {};
}

void DtlsTransport::close() {
  if (state_ == DtlsState::Connected) SSL_shutdown(ssl_.get());
  ERR_clear_error();
  set_state(DtlsState::Closed);
  send_ = nullptr;
}

std::optional<std::string> DtlsTransport::srtp_profile() const {
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_.get());
  if (!p) return std::nullopt;
  return std::string(p->name);
}

base::Result<std::vector<uint8_t>> DtlsTransport::export_keying_material(const std::string& label,
                                                                         size_t length) const {
  std::vector<uint8_t> out(length);
  if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(),
                                 nullptr, 0, 0) != 1)
    return base::fail("dtls: cannot export keying material");
  return out;
}

std::string DtlsTransport::negotiated_group() const {
  int nid = SSL_get_negotiated_group(ssl_.get());
  if (nid == NID_undef || nid == 0) return {};
  const char* name = OBJ_nid2sn(nid);
  return name ? name : "";
}

}  // namespace rtc
