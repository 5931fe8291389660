#include "config/certificate.hpp"

#include "fallback_certificate.hpp"

#include <glog/logging.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace skeinlet {

namespace {

std::string openSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

struct FileText {
  std::string text;
  std::string error;
};

FileText readFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return {{}, std::string("open ") + name + ": " + std::strerror(errno)};
  std::ostringstream out;
  out << in.rdbuf();
  return {out.str(), {}};
}

// Before the suite is chosen: a client that can speak TLS 1.3 (it sends the versions it supports
// only then) gets the suite of our order among those it offers, an older one the first of its own.
int chooseTls13SuiteInOurOrder(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  const unsigned char* versions = nullptr;
  std::size_t length = 0;
  const int maxVersion = SSL_get_max_proto_version(ssl);
  if ((maxVersion == 0 || maxVersion >= TLS1_3_VERSION) &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &versions, &length) == 1) {
    SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

CertificateResult certificateFromPem(std::string_view chainPem, std::string_view keyPem) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // A connection between records holds no read or write buffer of the engine's.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

  // The chain: the leaf first, then any intermediates.
  std::unique_ptr<BIO, decltype(&BIO_free)> chainBio(
      BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!leaf) return {nullptr, openSslError("failed to find any PEM data in certificate input")};
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1) {
    return {nullptr, openSslError("unusable certificate")};
  }
  while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(native, extra) != 1) {
      X509_free(extra);
      return {nullptr, openSslError("unusable chain certificate")};
    }
  }
  ERR_clear_error();  // the loop ends on a "no start line" error

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return {nullptr, openSslError("failed to find any PEM data in key input")};
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return {nullptr, openSslError("private key does not match public key")};
  }
  if (SSL_CTX_set1_groups_list(native, tlsGroups) != 1) {
    return {nullptr, openSslError("unusable key exchange groups")};
  }
  if (SSL_CTX_set_ciphersuites(native, tlsServerSuites) != 1) {
    return {nullptr, openSslError("unusable cipher suites")};
  }
  // Our order, not the client's, for TLS 1.3: clients put the SHA-384 suite first.
  SSL_CTX_set_client_hello_cb(native, chooseTls13SuiteInOurOrder, nullptr);
  auto certificate = std::make_shared<TlsCertificate>();
  certificate->ticketKeys = std::make_shared<SessionTicketKeys>();
  certificate->ticketKeys->install(native);
  certificate->serverContext = std::move(ctx);
  return {std::move(certificate), {}};
}

std::shared_ptr<const TlsCertificate> loadTlsCertificate() {
  std::string error;
  auto chain = readFile("cert.pem");
  auto key = readFile("key.pem");
  if (!chain.error.empty()) {
    error = chain.error;
  } else if (!key.error.empty()) {
    error = key.error;
  } else {
    auto loaded = certificateFromPem(chain.text, key.text);
    if (loaded.certificate) return loaded.certificate;
    error = loaded.error;
  }
  VLOG(2) << error;

  auto fallback = certificateFromPem(builtinCertPEM, builtinKeyPEM);
  if (fallback.certificate) return fallback.certificate;
  LOG(INFO) << fallback.error;
  return nullptr;
}

}  // namespace skeinlet
