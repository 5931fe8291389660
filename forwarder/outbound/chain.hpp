// The chain client: reaching the last of the upstream nodes given with -F, each hop's transport
// and protocol laid over the connection, and asking a hop to connect onward.
#pragma once

#include "config/node.hpp"
#include "core/constants.hpp"
#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace skeinlet {

using boost::system::result;

// A connection that has reached the chain's last hop, with that hop's layers in place (their
// handshakes done); on failure nothing stays open. The first dial and each step after it, at
// whatever layer it waits, end within `stepLimit`.
awaitable<result<StreamPtr>> forwardChain(const std::vector<Args>& chain,
                                          std::chrono::steady_clock::duration stepLimit);

// Lays a hop's transport and protocol layers over a connection that reaches it, running their
// handshakes (TLS, the SOCKS5 negotiation) at once.
awaitable<result<StreamPtr>> forward(StreamPtr conn, const Args& hop);

// Asks the hop that `conn` reaches to connect onward to addr (host:port). The connection
// comes back for the caller to go on with: bytes the hop sent behind its reply come first.
awaitable<result<StreamPtr>> establish(StreamPtr conn, const std::string& addr, const Args& hop);

// A connection to host:port (":80" when the address holds no colon): dialled directly within
// `chainDialTimeout` when the chain is empty, else through the chain, its last hop asked to
// connect to the address, every step within `stepLimit`.
awaitable<result<StreamPtr>> connectWithChain(
    std::string address, const std::vector<Args>& chain,
    std::chrono::steady_clock::duration stepLimit = chainDialTimeout);

// Whether the hop is an HTTP proxy, which takes plain requests as well as CONNECT.
bool isHttpProxy(const Args& hop);

}  // namespace skeinlet
