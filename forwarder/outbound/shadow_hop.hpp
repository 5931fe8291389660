// The client side of shadowsocks hops: the cipher layer, and the target-address header that
// asks the hop to connect onward.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace skeinlet {

using boost::system::result;

// Lays the hop's cipher over `conn` when the hop has user information (method and key); a hop
// without one is spoken to in plain. A cipher that cannot be made is the error.
awaitable<result<StreamPtr>> shadowClientLayer(StreamPtr conn, const Args& hop, bool tlsUsed);

// Asks the hop to connect to addr (host:port) by writing the header in the domain-name form,
// in one write. No reply comes: the hop's next bytes are the target's.
awaitable<result<StreamPtr>> shadowClientConnect(StreamPtr conn, const std::string& addr,
                                                 const Args& hop);

}  // namespace skeinlet
