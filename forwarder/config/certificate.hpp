// The certificate of every server-side TLS role, loaded at start-up.
#pragma once

#include "config/session_tickets.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace skeinlet {

namespace ssl = boost::asio::ssl;

// A certificate chain and its private key, ready to serve TLS.
struct TlsCertificate {
  // Declared first so that it outlives the context that seals tickets with it.
  std::shared_ptr<SessionTicketKeys> ticketKeys;
  std::shared_ptr<ssl::context> serverContext;
};

// The key exchange groups of both TLS sides, X25519 first: the cheapest where the peer has it.
inline constexpr const char* tlsGroups = "X25519:P-256:X448:P-521:P-384";

// The TLS 1.3 suites that server-side roles accept, in the order they choose among those a TLS 1.3
// client offers: the library's default set, the one that hashes with SHA-256 first. Every resumed
// handshake runs its key schedule with the suite's hash, and most processors compute SHA-256 in
// hardware but SHA-384 in software.
inline constexpr const char* tlsServerSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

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

}  // namespace skeinlet
