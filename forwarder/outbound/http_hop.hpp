// The client side of HTTP hops: CONNECT to the next address.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace skeinlet {

using boost::system::result;

// Asks the HTTP proxy `hop`, which `conn` reaches, to CONNECT to addr (host:port), with the
// hop's Basic credentials when it has a user. The connection comes back for the caller to go
// on with: bytes the hop sent behind its reply come first. A refusal is the status line as
// received (httpStatusError).
awaitable<result<StreamPtr>> establishHttp(StreamPtr conn, const std::string& addr,
                                           const Args& hop);

}  // namespace skeinlet
