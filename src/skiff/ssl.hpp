// The server TLS context: created with fixed server defaults (TLS 1.2 and 1.3
// only, no renegotiation, the server's cipher preference, ECDH on P-256, the
// intermediate-compatibility cipher list), then given a PEM private key and
// certificate chain. The listener hands context() to Asio's TLS streams.
//
//   auto ssl = std::make_shared<skiff::SSL>();
//   ssl->set_key_file("key.pem");
//   ssl->set_cert_file("cert.pem");
//   server.bind_tls(host, port, ssl->context());
#pragma once

#include <memory>
#include <string>

#include "base/errors.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace skiff {

// A failure reported by the TLS library; the message is the failing call's
// name, ": " and the library's reason ("error:...").
ERRORS_DEFINE(SslError, errors::Error, "OpenSSL::SSL::Error");

class SSL {
 public:
  SSL();
  ~SSL();
  SSL(const SSL&) = delete;
  SSL& operator=(const SSL&) = delete;

  // Loads the private key (PEM). Fails with SslError "SSL_CTX_use_PrivateKey_file: <reason>"
  // for a missing, unreadable or passphrase-protected file or one without a key (also "").
  void set_key_file(const std::string& path);
  // Loads the certificate chain (PEM, server certificate first). Fails with SslError
  // "SSL_CTX_use_certificate_chain_file: <reason>".
  void set_cert_file(const std::string& path);

  boost::asio::ssl::context& context();

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace skiff
