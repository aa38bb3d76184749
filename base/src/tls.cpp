#include "base/tls.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace base::tls {

Result<std::shared_ptr<boost::asio::ssl::context>> client_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (ec) return fail("TLS setup failed: " + ec.message());
  return ctx;
}

Result<void> prepare_client(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec && !SSL_set_tlsext_host_name(ssl, host.c_str()))
    return fail("TLS server name could not be set");
  // OpenSSL checks the name (or address) while verifying the chain.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = ec ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
              : X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str());
  if (!ok) return fail("TLS peer name could not be set");
  return {};
}

std::optional<std::string> refused_certificate(SSL* ssl) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_OK) return std::nullopt;
  return std::string(kCertificateRefused) + ": " + X509_verify_cert_error_string(verdict);
}

std::optional<std::string> certificate_failure(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    const std::string& text = at->text();
    const auto found = text.find(kCertificateRefused);
    if (found == std::string::npos) continue;
    std::string_view reason = std::string_view(text).substr(found + kCertificateRefused.size());
    if (reason.starts_with(": ")) reason.remove_prefix(2);
    return std::string(reason);
  }
  return std::nullopt;
}

}  // namespace base::tls
