// How a workload reaches the origin: directly, through an HTTP proxy (CONNECT), through a
// SOCKS5 server (CONNECT command, no authentication) or through a TCP port forwarder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace loadgen {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A forwarder relays every connection to its one target: nothing is asked of it.
enum class ProxyKind { none, http, socks5, forward };

struct Route {
  ProxyKind kind = ProxyKind::none;
  tcp::endpoint proxy;   // unused when kind is none
  tcp::endpoint target;  // the origin
};

// `ip:port`, an IPv6 address in brackets.
boost::system::result<tcp::endpoint> parseEndpoint(std::string_view text);

// `proxy` is empty or "none" for a direct route, else http://ip:port, socks5://ip:port or
// tcp://ip:port (a port forwarder whose target is the origin).
boost::system::result<Route> parseRoute(std::string_view proxy, std::string_view target);

// Connects the socket to the first hop and, through a proxy, asks for the target, so that
// what the socket carries afterwards is the origin's conversation.
asio::awaitable<error_code> openTunnel(tcp::socket& socket, const Route& route);

// Wire pieces, kept apart from the I/O so they can be checked on their own.
std::string httpConnectRequest(const tcp::endpoint& target);
// The status line of a CONNECT reply head says whether the tunnel is open.
bool httpConnectAccepted(std::string_view head);
std::string socks5ConnectRequest(const tcp::endpoint& target);
// Bytes left to read after the first four bytes of a SOCKS5 reply, or an error when the
// reply refuses the request or is malformed.
boost::system::result<std::size_t> socks5ReplyRemainder(std::span<const std::uint8_t, 4> head,
                                                        std::uint8_t domainLength);

}  // namespace loadgen
