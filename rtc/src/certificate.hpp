// A fresh self-signed ECDSA P-256 certificate per connection, and certificate fingerprints.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace rtc {

class Certificate {
 public:
  static base::Result<Certificate> generate();
  EVP_PKEY* key() const { return key_.get(); }
  X509* x509() const { return cert_.get(); }
  // "AB:CD:..." over the DER encoding with sha-256.
  const std::string& sha256_fingerprint() const { return fingerprint_; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::string fingerprint_;
};

// Fingerprint of a certificate with the digest named as in SDP ("sha-256", "sha-1", ...).
base::Result<std::string> certificate_fingerprint(X509* cert, const std::string& algorithm);

}  // namespace rtc
