// SOCKS5 server side: "socks" and "socks5" nodes and the SOCKS5 branch of automatic detection.
#pragma once

#include "stream.hpp"
#include "util.hpp"

namespace skeinlet {

// Serves a connection of a "socks" or "socks5" node.
awaitable<void> handleSocksNode(Stream& conn, const Args& node);

// Serves a connection whose first bytes (already read, at least two) start a SOCKS5 offer.
awaitable<void> handleSocksDetected(Stream& conn, const unsigned char* first, std::size_t size,
                                    const Args& node);

}  // namespace skeinlet
