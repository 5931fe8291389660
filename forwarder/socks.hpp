// SOCKS5 server side: "socks" and "socks5" nodes and the SOCKS5 branch of automatic detection.
#pragma once

#include "pellrow/conn.hpp"
#include "stream.hpp"

#include <boost/system/result.hpp>
#include "util.hpp"

namespace skeinlet {

using boost::system::result;

// Serves a connection of a "socks" or "socks5" node.
awaitable<void> handleSocksNode(Stream& conn, const Args& node);

// Serves a connection whose first bytes (already read, at least two) start a SOCKS5 offer.
awaitable<void> handleSocksDetected(Stream& conn, const unsigned char* first, std::size_t size,
                                    const Args& node);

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
