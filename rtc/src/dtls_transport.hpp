// DTLS 1.2 over whatever datagram path sits below (ICE in a peer connection, a UDP socket in
// tests). Everything runs on one strand: datagrams in, records out through the send function,
// handshake retransmission on a timer of that strand.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "certificate.hpp"
#include "client_hello.hpp"
#include "sdp.hpp"

namespace rtc {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

enum class DtlsRole { Client, Server };
enum class DtlsState { New, Connecting, Connected, Failed, Closed };

struct DtlsConfig {
  DtlsRole role = DtlsRole::Client;
  Certificate certificate;
  std::vector<sdp::Fingerprint>
      remote_fingerprints;  // empty: no check (tests against openssl s_client only)
  bool verify_fingerprint = true;
  dtls::ExtendedMasterSecret extended_master_secret = dtls::ExtendedMasterSecret::Request;
  // Offered for DTLS-SRTP; the server keeps the client's first one that is also here.
  std::string srtp_profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
  std::chrono::milliseconds handshake_timeout{30000};
  size_t mtu = 1200;
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  using SendFn = std::function<void(std::span<const uint8_t>)>;
  struct Callbacks {
    std::function<void(DtlsState, std::optional<base::Error>)> on_state;
    std::function<void(std::span<const uint8_t>)> on_data;  // one record's application data
  };

  static base::Result<std::shared_ptr<DtlsTransport>> create(Strand strand, DtlsConfig config,
                                                             SendFn send, Callbacks callbacks);
  ~DtlsTransport();

  // All calls below on the strand.
  void start();
  void handle_datagram(std::span<const uint8_t> datagram);
  base::Result<void> send(std::span<const uint8_t> data);
  void close();

  DtlsState state() const { return state_; }
  DtlsRole role() const { return config_.role; }
  // What the server's ClientHello step chose (server role only).
  const dtls::HandshakeState& hello_state() const { return hello_state_; }
  std::optional<std::string> srtp_profile() const;
  base::Result<std::vector<uint8_t>> export_keying_material(const std::string& label,
                                                            size_t length) const;
  // The negotiated group's name ("prime256v1", "X25519", ...), once connected.
  std::string negotiated_group() const;

 private:
  DtlsTransport(Strand strand, DtlsConfig config, SendFn send, Callbacks callbacks);
  base::Result<void> init();
  void advance_handshake();
  void read_records();
  void schedule_retransmit();
  void set_state(DtlsState s, std::optional<base::Error> error = std::nullopt);
  void fail(std::string text);
  std::string last_error_text(const char* fallback);

  static int on_client_hello(SSL* ssl, int* alert, void* arg);
  static int on_verify(X509_STORE_CTX* store, void* arg);
  static int bio_write(BIO* bio, const char* data, int len);
  static unsigned int retransmit_timeout_us(SSL* ssl, unsigned int previous_us);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);

  Strand strand_;
  DtlsConfig config_;
  SendFn send_;
  Callbacks callbacks_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO_METHOD* wmethod_ = nullptr;
  boost::asio::steady_timer retransmit_timer_;
  boost::asio::steady_timer deadline_timer_;
  DtlsState state_ = DtlsState::New;
  dtls::HandshakeCache hello_cache_;
  dtls::HandshakeState hello_state_;
  std::optional<base::Error> handshake_error_;
  bool fingerprint_mismatch_ = false;
};

}  // namespace rtc
