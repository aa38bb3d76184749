// TLS for our clients: peer verification against the system's CA list (SSL_CERT_FILE and
// SSL_CERT_DIR, when set, take its place, as everywhere in OpenSSL).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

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

}  // namespace base::tls
