#include "skiff/ssl.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>

namespace skiff {

namespace {

// Mozilla's "intermediate" compatibility: AEAD suites with forward secrecy only.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Throws for a failed call, with the earliest queued library error as the reason
// (the later entries only repeat it one layer up); leaves the queue empty.
[[noreturn]] void throw_library_error(const char* call) {
  unsigned long code = ERR_get_error();
  std::string message = call;
  message += ": ";
  if (code == 0) {
    message += "unknown error";
  } else {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    message += reason.data();
  }
  ERR_clear_error();
  throw SslError(message);
}

// Refuses to ask for a passphrase: an encrypted key fails to load instead of
// blocking start-up on a terminal prompt.
int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

SSL::SSL()
    : context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)) {
  SSL_CTX* ctx = context_->native_handle();
  // Asio's constructor already switches compression off.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // These only fail for names this OpenSSL does not know, which would be a build fault.
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1)
    throw_library_error("SSL_CTX_set_ciphersuites");
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
    throw_library_error("SSL_CTX_set_cipher_list");
  if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1) throw_library_error("SSL_CTX_set1_groups_list");
  // Without parameters the DHE suites of the list could never be chosen.
  SSL_CTX_set_dh_auto(ctx, 1);
  // Missing system certificate stores are no reason to refuse to start: client
  // certificates are not verified.
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
  ERR_clear_error();
}

SSL::~SSL() = default;

void SSL::set_key_file(const std::string& path) {
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey_file(context_->native_handle(), path.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw_library_error("SSL_CTX_use_PrivateKey_file");
  }
}

void SSL::set_cert_file(const std::string& path) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context_->native_handle(), path.c_str()) != 1) {
    throw_library_error("SSL_CTX_use_certificate_chain_file");
  }
}

boost::asio::ssl::context& SSL::context() { return *context_; }

}  // namespace skiff
