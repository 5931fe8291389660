/*
 * Converts between address text and endpoints, resolves names and sets TCP keep-alive. Resolving
 * goes through splitHostPort, which settles what counts as host and port, and both the printing
 * and the comparing of addresses go through unmapped, so an IPv4 peer looks the same whichever
 * socket family reported it.
 */
#include "core/net.hpp"

#include "core/errors.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <charconv>

namespace skeinlet {

namespace {
template <typename Endpoint>
std::string textOf(const Endpoint& ep) {
  const auto address = unmapped(ep.address());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  return textOf(ep);
}
std::string endpointText(const udp::endpoint& ep) {
  return textOf(ep);
}

asio::ip::address unmapped(const asio::ip::address& address) {
  // The mapped test must come first, as the conversion throws for any other IPv6 address.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool sameHost(const asio::ip::address& a, const asio::ip::address& b) {
  return unmapped(a) == unmapped(b);
}

// "[::1]:80" gives "::1" and "80", and ":80" gives an empty host. The port is not checked and may
// be empty, as in "h:".
result<HostPort> splitHostPort(const std::string& address) {
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return asio::error::invalid_argument;
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return asio::error::invalid_argument;
    }
    hp.host = address.substr(1, close - 1);
    hp.port = address.substr(close + 2);
    return hp;
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return asio::error::invalid_argument;
  hp.host = address.substr(0, colon);
  // A bare IPv6 address such as "::1:80" is refused, since its port cannot be told from its last
  // group.
  if (hp.host.find(':') != std::string::npos) return asio::error::invalid_argument;
  hp.port = address.substr(colon + 1);
  return hp;
}

// Never looks a name up: a host that is not a literal address gives nullopt.
std::optional<tcp::endpoint> numericEndpoint(const HostPort& hp) {
  error_code ec;
  auto address = asio::ip::make_address(hp.host, ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  // The whole text must be a number: "80x" stops early, an empty port fails to parse, and 65536 is
  // over the limit.
  if (perr != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

namespace {
// `address` is held by reference and read again after the lookup, so the caller's string must live
// until the awaitable has finished.
template <typename Protocol>
awaitable<result<typename Protocol::endpoint>> resolveAddr(const std::string& address) {
  using Endpoint = typename Protocol::endpoint;
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  const std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(host, hp->port, use_nothrow);
  if (ec) co_return ec;
  if (found.empty()) co_return asio::error::host_not_found;
  // Brackets mean IPv6 was asked for, so the first result is taken; otherwise the first IPv4 one
  // wins, and the first of any family if there is none.
  const bool bracketed = address.starts_with('[');
  for (const auto& entry : found) {
    if (bracketed || entry.endpoint().address().is_v4()) co_return Endpoint(entry.endpoint());
  }
  co_return Endpoint(found.begin()->endpoint());
}
}  // namespace

awaitable<result<tcp::endpoint>> resolveTcpAddr(const std::string& address) {
  return resolveAddr<tcp>(address);
}

awaitable<result<udp::endpoint>> resolveUdpAddr(const std::string& address) {
  return resolveAddr<udp>(address);
}

namespace {
// Uses `period` both for the idle time before the first probe and for the gap between probes. If
// setting the times fails, keep-alive itself stays switched on.
template <typename Socket>
error_code keepAliveOn(Socket& socket, std::chrono::seconds period) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return ec;
  int secs = static_cast<int>(period.count());
  auto fd = socket.native_handle();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  return {};
}
}  // namespace

error_code setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  return keepAliveOn(socket, period);
}

error_code setKeepAlive(tcp::acceptor& acceptor, std::chrono::seconds period) {
  return keepAliveOn(acceptor, period);
}

error_code setKeepAlive(Stream& stream, std::chrono::seconds period) {
  tcp::socket* socket = stream.tcpSocket();
  // A stream without a TCP socket yields an error of its own, which callers can tell from a failed
  // system call.
  if (!socket) return Errc::notTcp;
  return setKeepAlive(*socket, period);
}

}  // namespace skeinlet
