/*
 * Checks that a server context takes its key and certificate from files, reports load failures as
 * SslError, and admits just the intended TLS versions and suites. A fixture has the openssl
 * command write the files into a temporary folder before a suite runs, and the tests pass their
 * paths to skiff::SSL directly or through skiff::CLI. Protocol rules are probed with real
 * handshakes: a case adjusts a client context, then handshake() drives client and server in turn
 * on one thread. OpenSSL's error queue belongs to that thread, so errors left by one step could
 * mislead the next.
 */
#include "skiff/ssl.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skiff/cli.hpp"

namespace {

namespace fs = std::filesystem;

// A key and certificate made by the openssl command, shared by the suite.
class TlsFiles : public testing::Test {
 protected:
  // Runs once for the SslTest suite and once for CliSslTest, since both names alias this class;
  // dir_ is set anew each time, after the earlier suite has removed its folder.
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so the pattern needs a writable string and dir_ is
    // taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "skiff-ssl-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::string quiet = " >/dev/null 2>&1";
    // The key must be an elliptic-curve one, because the suite-order test below negotiates
    // ECDHE-ECDSA ciphers, which need such a certificate. -nodes leaves it unencrypted, so it
    // loads without a passphrase.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-days 1 -subj /CN=localhost -keyout " +
                           path("key.pem") + " -out " + path("cert.pem") + quiet)
                              .c_str()),
              0);
    // This key is well formed but encrypted, so loading it without a passphrase has to fail.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                           "-aes256 -pass pass:secret -out " +
                           path("encrypted.pem") + quiet)
                              .c_str()),
              0);
    std::ofstream(path("junk.txt")) << "not a key\n";
    // Opening the stream is enough to create a file of zero bytes; the temporary closes it at
    // once.
    std::ofstream(path("empty.pem"));
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string path(const std::string& name) { return (dir_ / name).string(); }

  static fs::path dir_;
};

fs::path TlsFiles::dir_;

using SslTest = TlsFiles;
using CliSslTest = TlsFiles;

// Client side of a handshake; each test narrows it to what it probes.
using ClientSetup = std::function<void(SSL_CTX*)>;

// Outcome of one handshake. The version and cipher stay empty when ok is false.
struct Handshake {
  bool ok = false;
  std::string version;
  std::string cipher;
};

// Runs one TLS handshake between a client and `server` over an in-memory pipe.
Handshake handshake(SSL_CTX* server, const ClientSetup& setup) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()),
                                                               SSL_CTX_free);
  // Client defaults of the system must not be what refuses old protocols.
  SSL_CTX_set_security_level(client_ctx.get(), 0);
  // Together with security level 0 this lets the client offer TLS 1.0 and 1.1, so a refusal of
  // those versions comes from the server.
  SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_VERSION);
  // The case's setup runs after the permissive defaults so that it can override them, and before
  // SSL_new, which takes its settings from the context.
  setup(client_ctx.get());
  std::unique_ptr<::SSL, decltype(&SSL_free)> client(SSL_new(client_ctx.get()), SSL_free);
  std::unique_ptr<::SSL, decltype(&SSL_free)> server_ssl(SSL_new(server), SSL_free);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // A size of 0 selects OpenSSL's default buffer for each direction. What one end writes, the
  // other end reads.
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  // Ownership of the BIO passes to the SSL object, so neither end is freed here. Passing the same
  // BIO for reading and writing uses up a single reference.
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server_ssl.get(), server_end, server_end);

  Handshake result;
  bool client_done = false;
  bool server_done = false;
  // Each side advances until it needs bytes from the other, which shows as WANT_READ or
  // WANT_WRITE. In TLS 1.3 the client finishes before the server has read its last message, so the
  // sides are tracked separately. The limit of 20 rounds ends a handshake that makes no progress.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) {
      int r = SSL_connect(client.get());
      client_done = r == 1;
      // SSL_get_error also looks at the thread's error queue, so it must follow the call it judges
      // with no other OpenSSL call in between.
      int e = SSL_get_error(client.get(), r);
      if (!client_done && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
    if (!server_done) {
      int r = SSL_accept(server_ssl.get());
      server_done = r == 1;
      int e = SSL_get_error(server_ssl.get(), r);
      if (!server_done && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
  }
  // A refused handshake leaves errors queued on this thread; without clearing them, SSL_get_error
  // could misjudge the next case.
  ERR_clear_error();
  result.ok = client_done && server_done;
  if (result.ok) {
    result.version = SSL_get_version(server_ssl.get());
    result.cipher = SSL_get_cipher_name(server_ssl.get());
  }
  return result;
}

TEST_F(SslTest, LoadsAKeyAndCertificateMadeByOpenssl) {
  skiff::SSL ssl;
  ssl.set_key_file(path("key.pem"));
  ssl.set_cert_file(path("cert.pem"));
  EXPECT_EQ(SSL_CTX_check_private_key(ssl.context().native_handle()), 1);
}

TEST_F(SslTest, ReportsFilesThatCannotBeLoaded) {
  struct Case {
    std::string what;
    std::string key;  // the certificate is loaded only after a good key
    std::string cert;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"missing key", path("missing.pem"), "", "SSL_CTX_use_PrivateKey_file"},
      {"empty key path", "", "", "SSL_CTX_use_PrivateKey_file"},
      {"key is no key", path("junk.txt"), "", "SSL_CTX_use_PrivateKey_file"},
      {"key is empty", path("empty.pem"), "", "SSL_CTX_use_PrivateKey_file"},
      {"key is a certificate", path("cert.pem"), "", "SSL_CTX_use_PrivateKey_file"},
      {"key is a folder", dir_.string(), "", "SSL_CTX_use_PrivateKey_file"},
      {"key needs a passphrase", path("encrypted.pem"), "", "SSL_CTX_use_PrivateKey_file"},
      {"missing cert", path("key.pem"), path("missing.pem"), "SSL_CTX_use_certificate_chain_file"},
      {"empty cert path", path("key.pem"), "", "SSL_CTX_use_certificate_chain_file"},
      {"cert is no cert", path("key.pem"), path("junk.txt"), "SSL_CTX_use_certificate_chain_file"},
      {"cert is a key", path("key.pem"), path("key.pem"), "SSL_CTX_use_certificate_chain_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      skiff::SSL ssl;
      ssl.set_key_file(c.key);
      ssl.set_cert_file(c.cert);
      ADD_FAILURE() << "no error";
    } catch (const skiff::SslError& e) {
      const std::string message = e.what();
      EXPECT_EQ(e.type_name(), "OpenSSL::SSL::Error");
      // The library's reason follows: "error:<code>:<library>:<function>:<reason>".
      const std::string prefix = c.call + ": error:";
      // The message must start with the name of the failing call, which tells a key failure from a
      // certificate failure.
      EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
      // More than twelve characters must follow the prefix, so a message without the library's
      // details fails.
      EXPECT_GT(message.size(), prefix.size() + 12) << message;
    }
    // Nothing is left behind for the next caller of the library.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(SslTest, ServesOnlyTls12AndNewerWithAeadSuites) {
  skiff::SSL ssl;
  ssl.set_key_file(path("key.pem"));
  ssl.set_cert_file(path("cert.pem"));
  SSL_CTX* server = ssl.context().native_handle();

  EXPECT_EQ(SSL_CTX_get_min_proto_version(server), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(server), 0);  // the newest the library has
  const uint64_t options = SSL_CTX_get_options(server);
  EXPECT_TRUE(options & SSL_OP_NO_RENEGOTIATION);
  EXPECT_TRUE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
  EXPECT_TRUE(options & SSL_OP_NO_COMPRESSION);

  // An empty version or cipher means that the case does not check it.
  struct Case {
    std::string what;
    ClientSetup setup;
    bool ok;
    std::string version = "";
    std::string cipher = "";
  };
  const auto max_version = [](int version) {
    // The version is captured by value because the returned function outlives the argument.
    return [version](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, version); };
  };
  // Cases about cipher lists cap the client at TLS 1.2, since SSL_CTX_set_cipher_list does not
  // govern TLS 1.3 suites. In the server-order case the client lists CHACHA20 first, yet
  // AES128-GCM must win. The last two cases differ just in whether P-256 is offered, which shows
  // that the server depends on that group.
  const std::vector<Case> cases = {
      {"default client", [](SSL_CTX*) {}, true, "TLSv1.3"},
      {"TLS 1.2 client", max_version(TLS1_2_VERSION), true, "TLSv1.2"},
      {"TLS 1.1 client", max_version(TLS1_1_VERSION), false},
      {"TLS 1.0 client", max_version(TLS1_VERSION), false},
      {"TLS 1.2 without AEAD suites",
       [](SSL_CTX* ctx) {
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:!AESGCM:!CHACHA20");
       },
       false},
      {"TLS 1.2 anonymous",
       [](SSL_CTX* ctx) {
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(ctx, "aNULL");
       },
       false},
      {"server picks from its own order",
       [](SSL_CTX* ctx) {
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(ctx,
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256");
       },
       true, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"key exchange on P-256", [](SSL_CTX* ctx) { SSL_CTX_set1_groups_list(ctx, "X25519:P-256"); },
       true, "TLSv1.3"},
      {"no P-256 offered", [](SSL_CTX* ctx) { SSL_CTX_set1_groups_list(ctx, "X25519"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake result = handshake(server, c.setup);
    EXPECT_EQ(result.ok, c.ok);
    if (!c.version.empty()) {
      EXPECT_EQ(result.version, c.version);
    }
    if (!c.cipher.empty()) {
      EXPECT_EQ(result.cipher, c.cipher);
    }
  }
}

// configure_ssl: the command line builds the context only when -s asks for it.
TEST_F(CliSslTest, BuildsTheContextWhenRequested) {
  std::string host = "0.0.0.0";
  std::int32_t port = 3000;
  // The CLI fills this pointer through the target, so it and the other locals must outlive the
  // target.
  std::shared_ptr<skiff::SSL> ssl;
  std::function<void(skiff::CLI&)> hook;
  skiff::CliTarget target{host, port, ssl, hook};

  // File paths alone must not build a context; -s is what triggers it.
  skiff::CLI plain({"--ssl-key-file", path("key.pem"), "--ssl-cert-file", path("cert.pem")},
                   target);
  EXPECT_EQ(ssl, nullptr);

  skiff::CLI cli({"-s", "--ssl-key-file", path("key.pem"), "--ssl-cert-file", path("cert.pem")},
                 target);
  EXPECT_TRUE(cli.ssl_requested);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_CTX_check_private_key(ssl->context().native_handle()), 1);
}

TEST_F(CliSslTest, FailsWithoutUsableFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  // The key is loaded before the certificate, so a missing key is reported even when a good
  // certificate is given. The error reaches the caller as the same SslError that direct loading
  // throws.
  const std::vector<Case> cases = {
      {{"-s"}, "SSL_CTX_use_PrivateKey_file: "},
      {{"--ssl", "--ssl-cert-file", path("cert.pem")}, "SSL_CTX_use_PrivateKey_file: "},
      {{"-s", "--ssl-key-file", path("junk.txt"), "--ssl-cert-file", path("cert.pem")},
       "SSL_CTX_use_PrivateKey_file: "},
      {{"-s", "--ssl-key-file", path("key.pem")}, "SSL_CTX_use_certificate_chain_file: "},
  };
  for (const auto& c : cases) {
    // The label joins the second and last arguments; a lone -s has no second one to read.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + c.args.back() : c.args[0]);
    std::string host = "0.0.0.0";
    std::int32_t port = 3000;
    std::shared_ptr<skiff::SSL> ssl;
    std::function<void(skiff::CLI&)> hook;
    try {
      skiff::CLI cli(c.args, skiff::CliTarget{host, port, ssl, hook});
      ADD_FAILURE() << "no error";
    } catch (const skiff::SslError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.prefix.size()), c.prefix) << e.what();
    }
    // A constructor that throws must leave the caller's pointer unset, not pointing at a
    // half-loaded context.
    EXPECT_EQ(ssl, nullptr);
  }
}

}  // namespace
