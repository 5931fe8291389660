// The certificate of every server-side TLS role, and the client context of TLS hops.
#pragma once

#include "core/stream.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace skeinlet {

// A certificate chain and its private key, ready to serve TLS.
struct TlsCertificate {
  std::shared_ptr<ssl::context> serverContext;
};

// Loads a chain and a key from PEM texts; the key must belong to the first certificate.
// On failure the text says why.
struct CertificateResult {
  std::shared_ptr<const TlsCertificate> certificate;
  std::string error;
};
CertificateResult certificateFromPem(std::string_view chainPem, std::string_view keyPem);

// cert.pem and key.pem from the working directory, else the pair built into the program.
// Nothing (an empty pointer) when neither can be used: every server-side handshake then fails.
std::shared_ptr<const TlsCertificate> loadTlsCertificate();

// A server context without a certificate: every handshake on it fails.
ssl::context& emptyServerContext();

// A context for the client side of TLS hops; the server's certificate is not verified.
ssl::context& tlsClientContext();

// Lays the client side of TLS over `conn` (any server certificate accepted, no server name
// sent) and runs the handshake now. `conn` is the TLS layer afterwards, on failure too, so that
// closing it closes the whole stack.
awaitable<error_code> layTlsClient(StreamPtr& conn);

}  // namespace skeinlet
