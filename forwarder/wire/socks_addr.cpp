#include "wire/socks_addr.hpp"

#include "core/net.hpp"

#include <charconv>

namespace skeinlet {

pellrow::Addr ToSocksAddr(const std::optional<std::string>& address) {
  pellrow::Addr out;
  out.Type = pellrow::AddrTypeIPv4;
  if (!address) {
    out.Host = "0.0.0.0";
    return out;
  }
  auto hp = splitHostPort(*address);
  if (!hp) return out;
  out.Host = hp->host;
  unsigned long long port = 0;
  const char* first = hp->port.data();
  const char* last = first + hp->port.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last) port = 0;
  out.Port = static_cast<std::uint16_t>(port);
  return out;
}

pellrow::Addr ToSocksAddr(const tcp::endpoint& address) {
  return ToSocksAddr(std::optional<std::string>(endpointText(address)));
}

pellrow::Addr ToSocksAddr(const udp::endpoint& address) {
  return ToSocksAddr(std::optional<std::string>(endpointText(address)));
}

pellrow::Addr socksAddrInFamily(const asio::ip::address& host, std::uint16_t port) {
  const asio::ip::address plain = unmapped(host);
  pellrow::Addr out;
  out.Type = plain.is_v6() ? pellrow::AddrTypeIPv6 : pellrow::AddrTypeIPv4;
  out.Host = plain.to_string();
  out.Port = port;
  return out;
}

boost::system::result<pellrow::Addr> domainAddr(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) {
    return error_code(asio::error::invalid_argument);
  }
  pellrow::Addr target;
  target.Type = pellrow::AddrTypeDomain;
  target.Host = hp->host;
  target.Port = static_cast<std::uint16_t>(port);
  return target;
}

}  // namespace skeinlet
