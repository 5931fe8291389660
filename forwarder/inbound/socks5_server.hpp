// SOCKS5: the server side ("socks" and "socks5" nodes, the SOCKS5 branch of automatic
// detection) and the client side of SOCKS5 hops in the chain.
#pragma once

#include "wire/pellrow/conn.hpp"
#include "core/stream.hpp"

#include <boost/system/result.hpp>
#include "config/node.hpp"

#include <optional>
#include <span>

namespace skeinlet {

using boost::system::result;
struct TlsCertificate;
class HandshakeDeadline;

// ---------------------------------------------------------------------------------------------
// Server side.

// Failures of the server's own, as their texts reach the log.
enum class SocksServerErrc {
  clientSentEarly = 1,  // the BIND client sent or ended before a peer came
  bindAcceptFailed,
  udpAssociateRefused,  // the last hop of the chain refused the UDP tunnel
};
const boost::system::error_category& socksServerCategory();
inline error_code make_error_code(SocksServerErrc e) {
  return {static_cast<int>(e), socksServerCategory()};
}

// The server's method policy: TLS when the client offers it, user/password when the node has
// a user. It never refuses an offer.
class serverSelector final : public pellrow::Selector {
 public:
  serverSelector(std::vector<std::uint8_t> methods, std::optional<UserInfo> user,
                 std::shared_ptr<const TlsCertificate> cert);
  std::vector<std::uint8_t> Methods() override;
  awaitable<error_code> OnSelected(std::uint8_t method, StreamPtr& conn) override;
  std::uint8_t Select(std::span<const std::uint8_t> methods) override;

 private:
  awaitable<error_code> passwordStep(Stream& conn);
  void wrapInTls(StreamPtr& conn);

  std::vector<std::uint8_t> methods_;
  std::optional<UserInfo> user_;
  std::shared_ptr<const TlsCertificate> cert_;
};

// The selector every accepted connection of `node` gets: methods 0x00, 0x02, 0x80 and 0x82.
std::shared_ptr<serverSelector> makeServerSelector(const Args& node);

// Serves a connection of a "socks" or "socks5" node. The deadline bounds everything up to the
// request.
awaitable<void> handleSocksNode(StreamPtr& conn, const Args& node, HandshakeDeadline& deadline);

// Serves a connection whose first bytes, already read (at least two), start a SOCKS5 offer.
// Bytes behind the offer (a pipelined user/password step and request) are read in their turn.
awaitable<void> handleSocksDetected(StreamPtr& conn, std::span<const unsigned char> first,
                                    const Args& node, HandshakeDeadline& deadline);

// Serves the one request of a negotiated connection. It returns with `conn` still the caller's
// to close, or empty when a relay took it over.
awaitable<void> handleSocks5Request(pellrow::Request req, StreamPtr& conn);

// A network address (host:port text, or an endpoint) as a SOCKS5 address of type 1; none gives
// 0.0.0.0 port 0. A host that is not IPv4 goes out on the wire as 0.0.0.0.
pellrow::Addr ToSocksAddr(const std::optional<std::string>& address);
pellrow::Addr ToSocksAddr(const tcp::endpoint& address);
pellrow::Addr ToSocksAddr(const udp::endpoint& address);

// The address a client reaches a server-side socket at: the socket's port with the host of the
// client connection's local address.
pellrow::Addr boundAddrFor(const Stream& client, unsigned short port);

// ---------------------------------------------------------------------------------------------
// Client side: SOCKS5 hops of the chain.

// The client's method policy for a SOCKS5 hop: the methods it offers, and what to do with the
// server's choice (TLS for 0x80 and 0x82, the user/password step for 0x02 and 0x82).
class clientSelector final : public pellrow::Selector {
 public:
  clientSelector(std::vector<std::uint8_t> methods, std::optional<UserInfo> user);
  std::vector<std::uint8_t> Methods() override;
  awaitable<error_code> OnSelected(std::uint8_t method, StreamPtr& conn) override;
  // The client side never chooses.
  std::uint8_t Select(std::span<const std::uint8_t> methods) override;

 private:
  awaitable<error_code> passwordStep(Stream& conn);
  std::vector<std::uint8_t> methods_;
  std::optional<UserInfo> user_;
};

// A SOCKS5 domain-name address from host:port.
result<pellrow::Addr> domainAddr(const std::string& addr);

// Client side of a SOCKS5 hop: the method negotiation, run at once over `conn`.
awaitable<result<StreamPtr>> socksClientLayer(StreamPtr conn, const Args& hop, bool tlsUsed);

// Asks a SOCKS5 hop to CONNECT to addr, in the domain-name form.
awaitable<result<StreamPtr>> socksClientConnect(StreamPtr conn, const std::string& addr);

}  // namespace skeinlet

template <>
struct boost::system::is_error_code_enum<skeinlet::SocksServerErrc> : std::true_type {};
