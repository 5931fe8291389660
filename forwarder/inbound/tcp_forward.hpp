// Local TCP forwarding: every connection accepted by a "tcp" node is relayed to the node's
// one target, directly or through the chain.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"
#include "outbound/dialer.hpp"

#include <string>

namespace skeinlet {

// Serves a tcp node: resolves its target once, listens on its address and forwards every
// connection. Returns only when it cannot start. `dialer` must outlive the node.
awaitable<error_code> listenAndServeTcpForward(Args node, const Dialer& dialer);

// Serves one accepted connection, which it owns: connects to `raddr` (the target's resolved
// address as text) through the dialer and relays both ways; a failed connect closes the client
// without a byte. `dialer` must outlive the connection.
awaitable<void> handleTcpForward(StreamPtr conn, std::string raddr, const Dialer& dialer);

}  // namespace skeinlet
