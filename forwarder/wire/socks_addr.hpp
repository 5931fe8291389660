// Network addresses as SOCKS5 addresses.
#pragma once

#include "core/stream.hpp"
#include "wire/pellrow/socks5.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>

namespace skeinlet {

// A network address (host:port text, or an endpoint) as a SOCKS5 address of type 1; none gives
// 0.0.0.0 port 0. A host that is not IPv4 goes out on the wire as 0.0.0.0.
pellrow::Addr ToSocksAddr(const std::optional<std::string>& address);
pellrow::Addr ToSocksAddr(const tcp::endpoint& address);
pellrow::Addr ToSocksAddr(const udp::endpoint& address);

// An IP address and port as a SOCKS5 address of its own family: type 4 for an IPv6 host, so
// that it reaches the wire whole; type 1 for an IPv4 host, an IPv4-mapped one included.
pellrow::Addr socksAddrInFamily(const asio::ip::address& host, std::uint16_t port);

// A SOCKS5 domain-name address from host:port; the port must be a decimal number up to 65535.
boost::system::result<pellrow::Addr> domainAddr(const std::string& addr);

}  // namespace skeinlet
