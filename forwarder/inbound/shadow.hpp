// The shadowsocks server.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"
#include "core/time_limit.hpp"
#include "outbound/dialer.hpp"

namespace skeinlet {

// Serves a connection of an "ss" node, which it owns: inside the node's cipher (none when the
// node has no user information) the client sends the target's address header and then its
// data; the target is reached through `dialer` and the two are relayed. The wait for the
// header is bounded by `handshake`, disarmed once the header is in. There is no reply: a client
// whose target cannot be reached sees its connection close.
awaitable<void> handleShadow(StreamPtr conn, const Args& node, const Dialer& dialer,
                             ClosingDeadline& handshake);

}  // namespace skeinlet
