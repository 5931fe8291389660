/*
 * Parses routes and opens the path to the origin. openTunnel connects to the first hop and, for an
 * HTTP or SOCKS5 proxy, runs the matching handshake on the same socket before the workload uses
 * it. A handshake has to consume the proxy's reply to its last byte and no further, because the
 * workload reads whatever follows as origin data. Network failures come back as error codes, and a
 * proxy's refusal is reported as connection_refused.
 */
#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>

namespace loadgen {

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, hence the
// structured bindings below.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  auto host = ep.address().to_string();
  // Brackets keep the address's own colons apart from the one before the port: [::1]:80.
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

asio::awaitable<error_code> askHttpProxy(tcp::socket& socket, const tcp::endpoint& target) {
  auto request = httpConnectRequest(target);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
  if (wec) co_return wec;
  // The origin says nothing before the workload's first byte, so the reply head is all
  // there is to read here.
  std::string head;
  // The 4096 limit turns a head that never finishes into an error. n counts up to and including
  // the blank line, while head may already hold bytes beyond it.
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 4096),
                                                  "\r\n\r\n", use_nothrow);
  if (rec) co_return rec;
  // Surplus bytes would be lost with this local string and leave a gap in the workload's data, so
  // such a reply is refused too.
  if (n != head.size() || !httpConnectAccepted(head)) {
    co_return error_code(asio::error::connection_refused);
  }
  co_return error_code{};
}

asio::awaitable<error_code> askSocks5Server(tcp::socket& socket, const tcp::endpoint& target) {
  // Version 5, one method offered, and that method is 0, no authentication.
  static constexpr std::array<std::uint8_t, 3> greeting{5, 1, 0};
  auto [gec, gn] = co_await asio::async_write(socket, asio::buffer(greeting), use_nothrow);
  if (gec) co_return gec;
  std::array<std::uint8_t, 2> method{};
  auto [mec, mn] = co_await asio::async_read(socket, asio::buffer(method), use_nothrow);
  if (mec) co_return mec;
  // The server has to pick the one method offered; another answer means it wants authentication or
  // does not speak version 5.
  if (method[0] != 5 || method[1] != 0) co_return error_code(asio::error::connection_refused);

  auto request = socks5ConnectRequest(target);
  auto [rec, rn] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
  if (rec) co_return rec;
  // Reply: VER REP RSV ATYP, then the bound address (its length hangs on ATYP) and port.
  std::array<std::uint8_t, 5> head{};
  // Five bytes can be read before the address type is known, since even the shortest well-formed
  // reply is longer. For a domain name the fifth byte is its length.
  auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(head), use_nothrow);
  if (hec) co_return hec;
  auto remainder = socks5ReplyRemainder(std::span<const std::uint8_t, 4>(head.data(), 4), head[4]);
  if (!remainder) co_return remainder.error();
  // The fifth byte read above is the first byte of the address, already consumed.
  std::array<std::uint8_t, 262> rest{};
  // The remainder still counts the byte in head[4], hence the minus one: IPv4 gives 6 and 5 are
  // read. The longest case, a 255-byte name, needs 257 bytes and fits in rest.
  auto [tec, tn] =
      co_await asio::async_read(socket, asio::buffer(rest.data(), *remainder - 1), use_nothrow);
  co_return tec;
}

}  // namespace

// Splits at the last colon, since an IPv6 host has colons of its own: [::1]:8080 gives ::1 and
// 8080. Only numeric addresses pass; host names are not resolved.
boost::system::result<tcp::endpoint> parseEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return asio::error::invalid_argument;
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Comparing end refuses trailing text such as 80x, which from_chars alone would accept as 80.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return asio::error::invalid_argument;
  }
  error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return aec;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The target is parsed first and is required for every kind, even for a forwarder, to which
// openTunnel never sends it.
boost::system::result<Route> parseRoute(std::string_view proxy, std::string_view target) {
  Route route;
  auto origin = parseEndpoint(target);
  if (!origin) return origin.error();
  route.target = *origin;
  if (proxy.empty() || proxy == "none") return route;
  std::string_view rest;
  if (proxy.starts_with("http://")) {
    route.kind = ProxyKind::http;
    rest = proxy.substr(7);
  } else if (proxy.starts_with("socks5://")) {
    route.kind = ProxyKind::socks5;
    rest = proxy.substr(9);
  } else if (proxy.starts_with("tcp://")) {
    route.kind = ProxyKind::forward;
    rest = proxy.substr(6);
  } else {
    return asio::error::invalid_argument;
  }
  auto hop = parseEndpoint(rest);
  if (!hop) return hop.error();
  route.proxy = *hop;
  return route;
}

std::string httpConnectRequest(const tcp::endpoint& target) {
  auto authority = endpointText(target);
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// The length check makes sure that substr(8, 4) covers the space and all three digits of the
// status: in HTTP/1.1 200 OK that space is at index 8.
bool httpConnectAccepted(std::string_view head) {
  // "HTTP/1.x 200 ..." with any reason phrase.
  return head.size() >= 12 && head.starts_with("HTTP/1.") && head.substr(8, 4) == " 200";
}

// The bytes are version 5, command 1 (connect), a reserved 0, the address type, the address and
// the port: 10 in all for IPv4 and 22 for IPv6.
std::string socks5ConnectRequest(const tcp::endpoint& target) {
  std::string request{5, 1, 0};
  if (target.address().is_v4()) {
    request.push_back(1);
    for (auto b : target.address().to_v4().to_bytes()) request.push_back(static_cast<char>(b));
  } else {
    request.push_back(4);
    for (auto b : target.address().to_v6().to_bytes()) request.push_back(static_cast<char>(b));
  }
  // The port goes high byte first: 8080 is sent as 0x1f, 0x90.
  request.push_back(static_cast<char>(target.port() >> 8));
  request.push_back(static_cast<char>(target.port() & 0xff));
  return request;
}

boost::system::result<std::size_t> socks5ReplyRemainder(std::span<const std::uint8_t, 4> head,
                                                        std::uint8_t domainLength) {
  if (head[0] != 5 || head[1] != 0) return error_code(asio::error::connection_refused);
  switch (head[3]) {
    case 1:
      return std::size_t{4 + 2};
    case 4:
      return std::size_t{16 + 2};
    case 3:
      // The length byte itself, the name and the port: a 9-byte name gives 1 + 9 + 2 = 12.
      return std::size_t{1} + domainLength + 2;
    default:
      return error_code(asio::error::invalid_argument);
  }
}

// On an error the socket is not closed here; that is left to its owner.
asio::awaitable<error_code> openTunnel(tcp::socket& socket, const Route& route) {
  const tcp::endpoint& first = route.kind == ProxyKind::none ? route.target : route.proxy;
  auto [cec] = co_await socket.async_connect(first, use_nothrow);
  if (cec) co_return cec;
  error_code ignored;
  // Lets small messages leave at once instead of waiting to be merged; failing to set it costs
  // only latency, so the error is dropped.
  socket.set_option(tcp::no_delay(true), ignored);
  switch (route.kind) {
    case ProxyKind::none:
    case ProxyKind::forward:
      co_return error_code{};
    case ProxyKind::http:
      co_return co_await askHttpProxy(socket, route.target);
    case ProxyKind::socks5:
      co_return co_await askSocks5Server(socket, route.target);
  }
  co_return asio::error::invalid_argument;
}

}  // namespace loadgen
