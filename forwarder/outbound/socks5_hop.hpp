// The client side of SOCKS5 hops: the method negotiation with the hop's policy, and the
// requests the forwarder sends a hop (CONNECT to the next address, a UDP tunnel).
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"
#include "wire/pellrow/conn.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skeinlet {

using boost::system::result;

// The client's method policy for a SOCKS5 hop: the methods it offers, and what to do with the
// server's choice (TLS for 0x80 and 0x82, the user/password step for 0x02 and 0x82).
class clientSelector final : public pellrow::Selector {
 public:
  // `hopAddress` names the hop for the TLS sessions it hands out (TLS methods).
  clientSelector(std::vector<std::uint8_t> methods, std::optional<UserInfo> user,
                 std::string hopAddress = {});
  std::vector<std::uint8_t> Methods() override;
  awaitable<error_code> OnSelected(std::uint8_t method, StreamPtr& conn) override;
  // The client side never chooses.
  std::uint8_t Select(std::span<const std::uint8_t> methods) override;

 private:
  awaitable<error_code> passwordStep(Stream& conn);
  std::vector<std::uint8_t> methods_;
  std::optional<UserInfo> user_;
  std::string hopAddress_;
};

// Client side of a SOCKS5 hop: the method negotiation, run at once over `conn`. Over a TLS
// transport (`tlsUsed`) the hop is not offered TLS again.
awaitable<result<StreamPtr>> socksClientLayer(StreamPtr conn, const Args& hop, bool tlsUsed);

// Asks a SOCKS5 hop to CONNECT to addr, in the domain-name form; a refusal is "Service
// unavailable".
awaitable<result<StreamPtr>> socksClientConnect(StreamPtr conn, const std::string& addr,
                                                const Args& hop);

// The request that asks the chain's last hop, a SOCKS5 server, to bind a port for a remote
// forwarder: command BIND (0x02) or UDP tunnel (0xF3) at `host` in its own family, or at
// 0.0.0.0, every address of the hop, when there is no host.
pellrow::Request hopBindRequest(std::uint8_t command, const std::optional<asio::ip::address>& host,
                                std::uint16_t port);

// Asks the SOCKS5 hop that `chained` reaches for a UDP tunnel (command 0xF3) on a port of its
// choice, each step within `controlDeadline`; a refusal is Errc::udpAssociateRefused.
awaitable<error_code> openUdpTunnel(Stream& chained);

// Asks the SOCKS5 hop that `chained` reaches to carry framed datagrams to and from `target`
// (command 0xF1), each step within `controlDeadline`; a refusal is Errc::udpTunnelRefused.
awaitable<error_code> openUdpConnectTunnel(Stream& chained, const pellrow::Addr& target);

}  // namespace skeinlet
