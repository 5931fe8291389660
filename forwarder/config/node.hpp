// Nodes: the listen and forward addresses of the command line, as node records.
#pragma once

#include "config/certificate.hpp"
#include "config/url.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skeinlet {

// The protocol a node names. On a listener, none means automatic detection (SOCKS5 or HTTP); on
// a hop, an HTTP proxy.
enum class ProtocolKind { none, http, socks, socks5, ss };

// The transport a node names: a layer under the protocol (tls, ws, wss), or a port forwarder
// (tcp, udp, rtcp, rudp) whose target is the node's Remote. None means plain TCP.
enum class TransportKind { none, tls, ws, wss, tcp, udp, rtcp, rudp };

// The names that node texts use, as the log lines show them; the empty text for none.
std::string_view nameOf(ProtocolKind kind);
std::string_view nameOf(TransportKind kind);

struct Args {
  std::string Addr;
  ProtocolKind Protocol = ProtocolKind::none;
  TransportKind Transport = TransportKind::none;
  std::string Remote;
  std::optional<UserInfo> User;
  std::shared_ptr<const TlsCertificate> Cert;
};

// One node from its text, or the reason it was refused.
struct NodeResult {
  std::optional<Args> node;
  std::string error;
};
NodeResult parseNode(std::string_view text, std::shared_ptr<const TlsCertificate> cert);

// The nodes of the texts that parse, in order; the others are logged at verbosity 2.
std::vector<Args> parseArgs(const std::vector<std::string>& texts,
                            std::shared_ptr<const TlsCertificate> cert);

}  // namespace skeinlet
