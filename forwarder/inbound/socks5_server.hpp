// The SOCKS5 server: "socks" and "socks5" nodes and the SOCKS5 branch of automatic detection,
// with its method policy, CONNECT and BIND; the UDP commands are in socks5_udp.hpp.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"
#include "core/time_limit.hpp"
#include "outbound/dialer.hpp"
#include "wire/pellrow/conn.hpp"

#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace skeinlet {

// Failures of the server's own, as their texts reach the log.
enum class SocksServerErrc {
  clientSentEarly = 1,  // the BIND client sent or ended before a peer came
  bindAcceptFailed,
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

// Serves a connection of a "socks" or "socks5" node: the negotiation and the request, which
// `handshake` bounds, then the request itself.
awaitable<void> serveSocksNode(StreamPtr conn, const Args& node, const Dialer& dialer,
                               ClosingDeadline& handshake);

// Serves a connection whose first bytes, already read (at least two), start a SOCKS5 offer.
// Bytes behind the offer (a pipelined user/password step and request) are read in their turn.
awaitable<void> serveSocksDetected(StreamPtr conn, std::span<const unsigned char> first,
                                   const Args& node, const Dialer& dialer,
                                   ClosingDeadline& handshake);

// Serves the one request of a negotiated connection, which it owns: a relay takes it over, or
// it closes when the request has been served or refused.
awaitable<void> handleSocks5Request(pellrow::Request req, StreamPtr conn, const Dialer& dialer);

// A reply without address: type 1, 0.0.0.0, port 0.
pellrow::Reply replyWithout(std::uint8_t code);

// The address a client reaches a server-side socket at: the socket's port with the host of the
// client connection's local address.
pellrow::Addr boundAddrFor(const Stream& client, unsigned short port);

}  // namespace skeinlet

template <>
struct boost::system::is_error_code_enum<skeinlet::SocksServerErrc> : std::true_type {};
