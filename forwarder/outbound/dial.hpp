// Direct TCP connections.
#pragma once

#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <string>

namespace skeinlet {

using boost::system::result;

// A direct TCP connection to host:port within `chainDialTimeout`, or the given limit, with
// TCP_NODELAY set.
awaitable<result<StreamPtr>> dialTcp(const std::string& address);
awaitable<result<StreamPtr>> dialTcp(const std::string& address,
                                     std::chrono::steady_clock::duration limit);

}  // namespace skeinlet
