#include "quenby_host/tls.hpp"

namespace quenby_host {

base::Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (ec) return base::fail("TLS setup failed: " + ec.message());
  return ctx;
}

}  // namespace quenby_host
