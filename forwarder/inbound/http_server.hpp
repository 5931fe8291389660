// The HTTP proxy server: CONNECT tunnels and plain requests, with Basic proxy credentials.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"
#include "core/time_limit.hpp"
#include "outbound/dialer.hpp"
#include "wire/http_head.hpp"

#include <string>

namespace skeinlet {

// Serves one request on the client connection, which it owns: a relay takes it over, or it
// closes when the request has been refused or failed.
awaitable<void> handleHttpRequest(HttpRequest req, StreamPtr conn, const Args& arg,
                                  const Dialer& dialer);

// Serves a connection of an "http" node: its request head, which `handshake` bounds, then the
// request.
awaitable<void> serveHttpNode(StreamPtr conn, const Args& node, const Dialer& dialer,
                              ClosingDeadline& handshake);

// The same for a connection of an automatic node whose first bytes, `already` read, are not
// SOCKS5.
awaitable<void> serveHttpDetected(StreamPtr conn, std::string already, const Args& node,
                                  const Dialer& dialer, ClosingDeadline& handshake);

}  // namespace skeinlet
