// SOCKS5 server side: "socks" and "socks5" nodes and the SOCKS5 branch of automatic detection.
#pragma once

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

// Client side of a SOCKS5 hop: the method negotiation, run at once over `conn`.
awaitable<result<StreamPtr>> socksClientLayer(StreamPtr conn, const Args& hop, bool tlsUsed);

// Asks a SOCKS5 hop to CONNECT to addr, in the domain-name form.
awaitable<result<StreamPtr>> socksClientConnect(StreamPtr conn, const std::string& addr);

}  // namespace skeinlet
