#include "certificate.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

namespace rtc {

base::Result<std::string> certificate_fingerprint(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "sha-256")
    md = EVP_sha256();
  else if (algorithm == "sha-1")
    md = EVP_sha1();
  else if (algorithm == "sha-384")
    md = EVP_sha384();
  else if (algorithm == "sha-512")
    md = EVP_sha512();
  if (md == nullptr) return base::fail("dtls: unsupported fingerprint algorithm " + algorithm);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1)
    return base::fail("dtls: cannot digest certificate");
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

base::Result<Certificate> Certificate::generate() {
  Certificate c;
  c.key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!c.key_) return base::fail("dtls: cannot generate a P-256 key");
  c.cert_.reset(X509_new(), X509_free);
  X509* x = c.cert_.get();
  X509_set_version(x, 2);
  // A random positive serial, so certificates of different connections never look alike.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Backdated a day against clock skew; the certificate is only ever checked by its fingerprint.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, c.key_.get());
  if (X509_sign(x, c.key_.get(), EVP_sha256()) == 0)
    return base::fail("dtls: cannot sign certificate");
  c.fingerprint_ = BASE_TRY(certificate_fingerprint(x, "sha-256"));
  return c;
}

}  // namespace rtc
