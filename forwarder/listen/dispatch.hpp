// Serving one accepted connection by its node's protocol.
#pragma once

#include "config/node.hpp"
#include "core/constants.hpp"
#include "core/stream.hpp"
#include "outbound/dialer.hpp"

#include <chrono>

namespace skeinlet {

// Serves one accepted connection, which it owns, by the node's protocol: the connection is
// closed by the time it returns, unless a relay took it over. A client that has not completed
// its first request within `handshakeLimit` is closed as one whose request is bad. `dialer`
// must outlive the connection's handling.
awaitable<void> handleConn(
    StreamPtr conn, Args node, const Dialer& dialer,
    std::chrono::steady_clock::duration handshakeLimit = clientHandshakeTimeout);

}  // namespace skeinlet
