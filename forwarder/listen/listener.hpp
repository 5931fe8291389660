// Listening for a node: the one table from a node's transport to the way it listens.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"
#include "outbound/dialer.hpp"

namespace skeinlet {

// Opens and serves the node's listener; returns only when it cannot be opened or has stopped.
// `dialer` must outlive the listener.
awaitable<error_code> listenAndServe(Args node, const Dialer& dialer);

}  // namespace skeinlet
