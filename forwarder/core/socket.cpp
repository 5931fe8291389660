#include "core/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace skeinlet {

namespace {

error_code lastError() {
  return error_code(errno, boost::system::system_category());
}

}  // namespace

// The socket is handed to Asio through its public interface. Asio cannot know that the
// descriptor is non-blocking already and shares it with no other one, so its first operation
// sets the mode again and its close takes the descriptor out of the reactor by a call of its
// own: a call each that writing Asio's private state of the socket would spare.
result<tcp::socket> adoptSocket(const asio::any_io_executor& exec, const tcp& protocol, int fd) {
  tcp::socket socket(exec);
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  return socket;
}

result<tcp::socket> openSocket(const asio::any_io_executor& exec, const tcp& protocol) {
  int fd =
      ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return lastError();
  return adoptSocket(exec, protocol, fd);
}

namespace {

// connect() once more on a socket whose connection is under way: 0 once it is made (EISCONN when
// an earlier call already said so), EALREADY while it is still on its way, or why it failed.
error_code connectAgain(tcp::socket& socket, const tcp::endpoint& to) {
  if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0 ||
      errno == EISCONN)
    return {};
  return lastError();
}

// The outcome of a connection the socket has signalled as writable: made, or why it failed.
error_code pendingError(tcp::socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return lastError();
  return error_code(err, boost::system::system_category());
}

}  // namespace

awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to) {
  // A non-blocking connect() never sleeps, so no signal cuts it short.
  if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0)
    co_return error_code{};
  if (errno != EINPROGRESS) co_return lastError();
  // A peer on this machine has usually answered before connect() returned.
  error_code ec = connectAgain(socket, to);
  if (ec != asio::error::already_started) co_return ec;
  auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
  if (wec) co_return wec;
  co_return pendingError(socket);
}

awaitable<std::tuple<error_code, std::size_t>> readArrived(Stream& conn,
                                                           asio::mutable_buffer into) {
  if (tcp::socket* socket = conn.tcpSocket()) {
    auto got = receiveNow(*socket, into);
    if (std::get<0>(got) != asio::error::would_block) co_return got;
  }
  co_return co_await conn.async_read_some(into, use_nothrow);
}

}  // namespace skeinlet
