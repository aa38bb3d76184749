// TLS for our clients: peer verification against the system's CA list (SSL_CERT_FILE and
// SSL_CERT_DIR, when set, take its place, as everywhere in OpenSSL).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace base::tls {

// A client context with peer verification on.
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// Prepares a client connection to `host` (a name or an IP literal, without brackets): the
// server name is sent for host names only (an IP literal is not a valid one), and the
// certificate must match the name or address.
Result<void> prepare_client(SSL* ssl, const std::string& host);

// Begins the text of a handshake that failed because the server's certificate was refused, so
// that a caller far up can tell it from a network failure and say so.
inline constexpr std::string_view kCertificateRefused = "TLS certificate verification failed";

// After a failed handshake on `ssl`: "TLS certificate verification failed: <OpenSSL's reason>"
// when the certificate was refused, nothing when the handshake failed for another reason.
std::optional<std::string> refused_certificate(SSL* ssl);

// OpenSSL's reason ("unable to get local issuer certificate") when `e` or one of its causes is
// a refused certificate.
std::optional<std::string> certificate_failure(const Error& e);

}  // namespace base::tls
