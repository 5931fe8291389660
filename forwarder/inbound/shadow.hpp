// The shadowsocks server.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"
#include "core/time_limit.hpp"
#include "outbound/dialer.hpp"

namespace skeinlet {

// Serves a connection of an "ss" node. Not served by this build yet: the connection is closed.
awaitable<void> handleShadow(StreamPtr conn, const Args& node, const Dialer& dialer,
                             ClosingDeadline& handshake);

}  // namespace skeinlet
