/*
 * Turns node texts of the command line into Args records. parseNode completes a text to a full
 * URL, has parseUrl take it apart and looks the parts of its scheme up in two constant tables;
 * parseArgs does so for a list and keeps what parses. nameOf reads the same tables backwards, so a
 * new row serves both directions. Only a text that parseUrl rejects is refused: an unknown
 * protocol or transport name becomes none.
 */
#include "config/node.hpp"

#include <glog/logging.h>

namespace skeinlet {

namespace {

// Every protocol and transport name a node text may give; any other name means none.
struct ProtocolName {
  std::string_view name;
  ProtocolKind kind;
};
constexpr ProtocolName protocolNames[] = {
    {"http", ProtocolKind::http},
    {"socks", ProtocolKind::socks},
    {"socks5", ProtocolKind::socks5},
    {"ss", ProtocolKind::ss},
};

struct TransportName {
  std::string_view name;
  TransportKind kind;
  bool takesRemote;  // the node's path names the forwarder's target
};
constexpr TransportName transportNames[] = {
    {"tls", TransportKind::tls, false},  {"ws", TransportKind::ws, false},
    {"wss", TransportKind::wss, false},  {"tcp", TransportKind::tcp, true},
    {"udp", TransportKind::udp, true},   {"rtcp", TransportKind::rtcp, true},
    {"rudp", TransportKind::rudp, true},
};

// "https", as the protocol or as the transport, is HTTP over TLS.
constexpr std::string_view httpOverTls = "https";

// The match is exact, case included. Null means an unknown name, and the caller then leaves the
// transport at none.
const TransportName* findTransport(std::string_view name) {
  for (const auto& t : transportNames) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

ProtocolKind findProtocol(std::string_view name) {
  for (const auto& p : protocolNames) {
    if (p.name == name) return p.kind;
  }
  return ProtocolKind::none;
}

// Yields at least one part, and empty parts are kept: "a++b" gives "a", "" and "b". For the last
// part the count passed to substr is huge, and substr cuts it at the end of the text.
std::vector<std::string> splitPlus(const std::string& scheme) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = scheme.find('+', start);
    parts.push_back(scheme.substr(start, plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return parts;
}

// Inner slashes stay: "/host:22/" becomes "host:22", and a path of nothing but slashes becomes
// empty.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The view points into a string literal of the table, so it stays valid for the whole run.
std::string_view nameOf(ProtocolKind kind) {
  for (const auto& p : protocolNames) {
    if (p.kind == kind) return p.name;
  }
  return {};
}

std::string_view nameOf(TransportKind kind) {
  for (const auto& t : transportNames) {
    if (t.kind == kind) return t.name;
  }
  return {};
}

NodeResult parseNode(std::string_view text, std::shared_ptr<const TlsCertificate> cert) {
  NodeResult result;
  std::string full(text);
  // "auto" is in neither table, so "host:80" ends with protocol and transport both none.
  if (full.find("://") == std::string::npos) full = "auto://" + full;
  auto parsed = parseUrl(full);
  if (!parsed.url) {
    result.error = parsed.error;
    return result;
  }
  Args node;
  node.Addr = parsed.url->host;
  node.User = parsed.url->user;
  node.Cert = std::move(cert);

  // "protocol+transport", or one name that stands for both.
  auto parts = splitPlus(parsed.url->scheme);
  // These are views into the strings of parts, which must stay unchanged until the lookups are
  // done. A single name is tried in both tables: "ws" gives transport ws and protocol none. With
  // three or more parts both views stay empty, which gives none twice.
  std::string_view protocol, transport;
  if (parts.size() == 1) {
    protocol = transport = parts[0];
  } else if (parts.size() == 2) {
    protocol = parts[0];
    transport = parts[1];
  }
  // One "https" on either side sets both halves, so "https+ws" also becomes http over tls and its
  // ws is dropped.
  if (protocol == httpOverTls || transport == httpOverTls) {
    protocol = nameOf(ProtocolKind::http);
    transport = nameOf(TransportKind::tls);
  }
  node.Protocol = findProtocol(protocol);
  if (const TransportName* t = findTransport(transport)) {
    node.Transport = t->kind;
    if (t->takesRemote) node.Remote = trimSlashes(parsed.url->rawPath);
  }
  result.node = std::move(node);
  return result;
}

// Refused texts leave no gap, so a node's index need not match that of its text. All nodes share
// the one certificate.
std::vector<Args> parseArgs(const std::vector<std::string>& texts,
                            std::shared_ptr<const TlsCertificate> cert) {
  std::vector<Args> nodes;
  for (const auto& text : texts) {
    auto parsed = parseNode(text, cert);
    if (!parsed.node) {
      VLOG(2) << parsed.error;
      continue;
    }
    nodes.push_back(std::move(*parsed.node));
  }
  return nodes;
}

}  // namespace skeinlet
