// Network helpers every layer uses: address text, host:port, keep-alive and sockets bound on
// every local address of both families.
#pragma once

#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace skeinlet {

using boost::system::result;

// Text of an endpoint as host:port, an IPv6 host in brackets, an IPv4-mapped one dotted.
std::string endpointText(const tcp::endpoint& ep);
std::string endpointText(const udp::endpoint& ep);

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other address unchanged.
asio::ip::address unmapped(const asio::ip::address& address);

// Two IP addresses compared as IPv4 when either is an IPv4-mapped IPv6 address.
bool sameHost(const asio::ip::address& a, const asio::ip::address& b);

// Splits host:port; the host keeps no brackets.
struct HostPort {
  std::string host;
  std::string port;
};
result<HostPort> splitHostPort(const std::string& address);

// The endpoint of an address literal and a decimal port, without any lookup; nothing for a name.
std::optional<tcp::endpoint> numericEndpoint(const HostPort& hp);

// An address of the command line (host:port) resolved once, as a port-forwarding node does when
// it starts: a name gives its first IPv4 address, or its first address of all when it has no
// IPv4 one or the address is written in brackets; no host gives the unspecified IPv4 address.
awaitable<result<tcp::endpoint>> resolveTcpAddr(const std::string& address);
awaitable<result<udp::endpoint>> resolveUdpAddr(const std::string& address);

// Switches TCP keep-alive on with the given period; "Not a TCP connection" for other layers.
error_code setKeepAlive(Stream& stream, std::chrono::seconds period);
error_code setKeepAlive(tcp::socket& socket, std::chrono::seconds period);
// On a listening socket: every connection it accepts starts with keep-alive on, as the kernel
// copies the listener's options to each, with no call of its own.
error_code setKeepAlive(tcp::acceptor& acceptor, std::chrono::seconds period);

// How a socket is made ready on its address: an acceptor listens, with the address reusable for
// a listener that restarts.
struct BindOptions {
  bool reuseAddress = false;
  bool listen = false;
};

// Opens `socket` (an acceptor or a UDP socket) on `at`. An IPv6 socket takes IPv4 peers too;
// on a machine without IPv6, every IPv6 address falls back to every IPv4 address.
template <typename Socket>
error_code openDualStack(Socket& socket, const typename Socket::endpoint_type& at,
                         BindOptions options = {}) {
  error_code ec;
  auto openOn = [&](const typename Socket::endpoint_type& ep) {
    error_code ignored;
    socket.close(ignored);
    socket.open(ep.protocol(), ec);
    if (ec) return;
    if (options.reuseAddress) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ignored);
    if (!ec) socket.bind(ep, ec);
    if constexpr (requires { socket.listen(); }) {
      if (!ec && options.listen) socket.listen(asio::socket_base::max_listen_connections, ec);
    }
  };
  openOn(at);
  if (ec && at.address() == asio::ip::address_v6::any()) {
    openOn(typename Socket::endpoint_type(asio::ip::address_v4::any(), at.port()));
  }
  return ec;
}

// `at` itself, or for none or an unspecified host every local address (of both families) with
// the port of `at`, 0 without one.
template <typename Endpoint>
Endpoint everyAddressOr(const std::optional<Endpoint>& at) {
  if (at && !at->address().is_unspecified()) return *at;
  return Endpoint(asio::ip::address_v6::any(), at ? at->port() : 0);
}

}  // namespace skeinlet
