// TCP sockets that this process makes itself, non-blocking from the start, and hands to Asio, and
// the first steps of a connection made without a trip through the reactor where the outcome is
// already there (a connection on the same machine, a client's first message).
#pragma once

#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <tuple>

namespace skeinlet {

using boost::system::result;

// A socket of `exec`'s context that takes over `fd`: a non-blocking, close-on-exec stream socket
// of `protocol` that this process opened or accepted. The descriptor is closed when it cannot be
// taken.
result<tcp::socket> adoptSocket(const asio::any_io_executor& exec, const tcp& protocol, int fd);

// A new non-blocking socket of `protocol` on `exec`'s context.
result<tcp::socket> openSocket(const asio::any_io_executor& exec, const tcp& protocol);

// Connects `socket` (open, non-blocking, made by openSocket) to `to`. A connection on the same
// machine is usually made before connect() returns, so it is checked at once, and the reactor is
// only asked to wait when the connection is still on its way.
awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to);

// Reads what `conn` has received, as async_read_some does. On plain TCP, bytes (or the end) that
// have already come are taken at once, without the trip through the scheduler that an operation
// completing at once makes: for a read that usually finds its bytes there, such as a client's
// first message, sent as soon as it has connected.
awaitable<std::tuple<error_code, std::size_t>> readArrived(Stream& conn, asio::mutable_buffer into);

}  // namespace skeinlet
