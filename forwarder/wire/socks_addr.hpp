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

// An endpoint as the SOCKS5 address that names it exactly: type 1 for an IPv4 address (an
// IPv4-mapped one included), type 4 for any other IPv6 address.
pellrow::Addr exactSocksAddr(const udp::endpoint& address);

// A SOCKS5 domain-name address from host:port; the port must be a decimal number up to 65535.
boost::system::result<pellrow::Addr> domainAddr(const std::string& addr);

}  // namespace skeinlet
