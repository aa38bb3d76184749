#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "srtp_transport.hpp"

namespace rtc {
namespace {

std::vector<uint8_t> rtp_packet(uint16_t seq, size_t payload = 200) {
  rtp::Packet p;
  p.header.payload_type = 102;
  p.header.sequence_number = seq;
  p.header.timestamp = 9000u * seq;
  p.header.ssrc = 0xCAFE;
  for (size_t i = 0; i < payload; ++i) p.payload.push_back(static_cast<uint8_t>(i * 7 + seq));
  return p.marshal();
}

std::vector<uint8_t> rtcp_packet() {
  std::vector<rtcp::Packet> packets = {rtcp::ReceiverReport{0xBEEF, {{0xCAFE, 3, 1, 2, 3, 4, 5}}},
                                       rtcp::PictureLossIndication{0xBEEF, 0xCAFE}};
  return rtcp::marshal(packets);
}

// Two sessions that mirror each other, as a DTLS client and server would have them.
struct Pair {
  std::unique_ptr<SrtpSession> client, server;
};

Pair pair_from_material(SrtpProfile profile) {
  std::vector<uint8_t> material(srtp_keying_material_length(profile));
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 13 + 1);
  auto ck = srtp_keys_from_material(profile, material, true);
  auto sk = srtp_keys_from_material(profile, material, false);
  EXPECT_TRUE(ck && sk);
  EXPECT_EQ(ck->local, sk->remote);
  EXPECT_EQ(ck->remote, sk->local);
  auto c = SrtpSession::create(profile, *ck);
  auto s = SrtpSession::create(profile, *sk);
  EXPECT_TRUE(c && s);
  return {std::move(*c), std::move(*s)};
}

void expect_both_ways(SrtpSession& from, SrtpSession& to) {
  for (uint16_t seq : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
    auto plain = rtp_packet(seq);
    auto wire = plain;
    ASSERT_TRUE(from.protect_rtp(wire));
    EXPECT_GT(wire.size(), plain.size());
    EXPECT_NE(std::vector<uint8_t>(wire.begin() + 12, wire.begin() + 40),
              std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 40));  // payload encrypted
    ASSERT_TRUE(to.unprotect_rtp(wire));
    EXPECT_EQ(wire, plain);
  }
  auto plain = rtcp_packet();
  auto wire = plain;
  ASSERT_TRUE(from.protect_rtcp(wire));
  ASSERT_TRUE(to.unprotect_rtcp(wire));
  EXPECT_EQ(wire, plain);
}

TEST(Srtp, ProtectsAndUnprotectsWithBothProfiles) {
  for (auto profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm}) {
    auto pair = pair_from_material(profile);
    expect_both_ways(*pair.client, *pair.server);
    expect_both_ways(*pair.server, *pair.client);
  }
}

TEST(Srtp, RefusesTamperedAndReplayedPacketsButResendsOurOwn) {
  for (auto profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm}) {
    auto pair = pair_from_material(profile);
    auto wire = rtp_packet(10);
    ASSERT_TRUE(pair.client->protect_rtp(wire));
    auto tampered = wire;
    tampered[20] ^= 1;
    EXPECT_FALSE(pair.server->unprotect_rtp(tampered));
    auto first = wire;
    ASSERT_TRUE(pair.server->unprotect_rtp(first));
    auto replay = wire;
    EXPECT_FALSE(pair.server->unprotect_rtp(replay));
    // A NACK answer protects the same sequence number again.
    auto again = rtp_packet(10);
    EXPECT_TRUE(pair.client->protect_rtp(again));
    // Keys of the wrong direction do not open the packet.
    auto wrong = rtp_packet(11);
    ASSERT_TRUE(pair.client->protect_rtp(wrong));
    EXPECT_FALSE(pair.client->unprotect_rtp(wrong));
  }
}

TEST(Srtp, KnowsOpenSslProfileNamesAndKeyLengths) {
  EXPECT_EQ(srtp_profile_from_name("SRTP_AES128_CM_SHA1_80"), SrtpProfile::Aes128CmSha1_80);
  EXPECT_EQ(srtp_profile_from_name("SRTP_AEAD_AES_128_GCM"), SrtpProfile::AeadAes128Gcm);
  EXPECT_EQ(srtp_profile_from_name("SRTP_AES128_CM_SHA1_32"), std::nullopt);
  EXPECT_EQ(srtp_keying_material_length(SrtpProfile::Aes128CmSha1_80), 60u);
  EXPECT_EQ(srtp_keying_material_length(SrtpProfile::AeadAes128Gcm), 56u);
  std::vector<uint8_t> short_material(59);
  EXPECT_FALSE(srtp_keys_from_material(SrtpProfile::Aes128CmSha1_80, short_material, true));
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::AeadAes128Gcm,
                                   SrtpKeys{std::vector<uint8_t>(30), std::vector<uint8_t>(30)}));
}

// A real DTLS 1.2 handshake in memory: what the exporter gives each side keys libsrtp so that
// the two ends understand each other.
struct DtlsEnd {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  ~DtlsEnd() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

void make_end(DtlsEnd& end, bool server, const char* profiles) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  end.ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(end.ctx, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(end.ctx, cert);
  SSL_CTX_use_PrivateKey(end.ctx, key);
  SSL_CTX_set_verify(end.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  ASSERT_EQ(SSL_CTX_set_tlsext_use_srtp(end.ctx, profiles), 0);
  X509_free(cert);
  EVP_PKEY_free(key);
  end.ssl = SSL_new(end.ctx);
  end.in = BIO_new(BIO_s_mem());
  end.out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(end.in, -1);
  SSL_set_bio(end.ssl, end.in, end.out);
  SSL_set_options(end.ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(end.ssl, 1200);
  if (server)
    SSL_set_accept_state(end.ssl);
  else
    SSL_set_connect_state(end.ssl);
}

void move_bytes(DtlsEnd& from, DtlsEnd& to) {
  char buf[4096];
  int n;
  while ((n = BIO_read(from.out, buf, sizeof buf)) > 0) BIO_write(to.in, buf, n);
}

TEST(Srtp, KeysFromARealDtlsHandshake) {
  struct Case {
    const char* client_profiles;
    SrtpProfile want;
  };
  for (auto c : {Case{"SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", SrtpProfile::AeadAes128Gcm},
                 Case{"SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmSha1_80}}) {
    DtlsEnd client, server;
    make_end(client, false, c.client_profiles);
    make_end(server, true, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    bool client_done = false, server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
      client_done = SSL_do_handshake(client.ssl) == 1;
      move_bytes(client, server);
      server_done = SSL_do_handshake(server.ssl) == 1;
      move_bytes(server, client);
    }
    ASSERT_TRUE(client_done && server_done);
    auto* chosen = SSL_get_selected_srtp_profile(client.ssl);
    ASSERT_NE(chosen, nullptr);
    auto profile = srtp_profile_from_name(chosen->name);
    ASSERT_EQ(profile, c.want);

    auto keys_of = [&](SSL* ssl, bool dtls_client) {
      std::vector<uint8_t> material(srtp_keying_material_length(*profile));
      EXPECT_EQ(SSL_export_keying_material(ssl, material.data(), material.size(),
                                           kSrtpExporterLabel.data(), kSrtpExporterLabel.size(),
                                           nullptr, 0, 0),
                1);
      return *srtp_keys_from_material(*profile, material, dtls_client);
    };
    auto a = SrtpSession::create(*profile, keys_of(client.ssl, true));
    auto b = SrtpSession::create(*profile, keys_of(server.ssl, false));
    ASSERT_TRUE(a && b);
    expect_both_ways(**a, **b);
    expect_both_ways(**b, **a);
  }
}

}  // namespace
}  // namespace rtc
