// The TLS client context shared by the host's HTTP client and signalling client.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.hpp"

namespace quenby_host {

// Peer verification on, against the system's public CA list (Debian ships Mozilla's roots).
base::Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

}  // namespace quenby_host
