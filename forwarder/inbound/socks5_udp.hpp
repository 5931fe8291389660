// UDP through the SOCKS5 server: UDP ASSOCIATE (0x03), UDP to one target framed in the
// connection (0xF1), and a bound UDP port carried framed in the connection (0xF3). Each serves
// the client connection it borrows until the command ends, directly or through the dialer's
// chain.
#pragma once

#include "core/stream.hpp"
#include "outbound/dialer.hpp"
#include "wire/pellrow/socks5.hpp"

namespace skeinlet {

// Command 0x03. Lives until the client's control connection fails or closes.
awaitable<error_code> socks5UDP(const pellrow::Request& req, Stream& conn, const Dialer& dialer);
// Command 0xF1: every framed datagram goes to the request's one target.
awaitable<error_code> udpConnect(const pellrow::Request& req, Stream& conn, const Dialer& dialer);
// Command 0xF3. An error means the tunnel could not be set up: the caller answers it.
awaitable<error_code> socks5TunnelUDP(const pellrow::Request& req, Stream& conn,
                                      const Dialer& dialer);

}  // namespace skeinlet
