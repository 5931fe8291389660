// Listening TCP sockets and the loop that accepts their connections, shared by every node that
// accepts connections: the proxy servers and the TCP port forwarders.
#pragma once

#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <functional>
#include <string>

namespace skeinlet {

using boost::system::result;

// A listening socket on a node's address (host:port); no host means every local address of
// both families, a name its first IPv4 address (or its first address when it has none).
result<tcp::acceptor> openAcceptor(asio::io_context& ctx, const std::string& addr);

// What becomes of one accepted connection: `serve` starts its handling and returns at once.
using ServeAccepted = std::function<void(StreamPtr conn)>;

// Accepts connections for the rest of the process, each into a worker context of its own (round
// robin; the accepting thread serves none), with no-delay set, and hands each to `serve` on that
// context. A failed accept is logged at verbosity 2 and accepting goes on.
awaitable<void> acceptLoop(tcp::acceptor acceptor, ServeAccepted serve);

}  // namespace skeinlet
