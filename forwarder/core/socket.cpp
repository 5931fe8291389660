#include "core/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/version.hpp>

#include <cerrno>

namespace skeinlet {

namespace {

error_code lastError() {
  return error_code(errno, boost::system::system_category());
}

}  // namespace

// Asio takes a descriptor it is given for one that another descriptor may share, and for a
// blocking one: its first operation sets the mode again (an ioctl) and its close takes the
// descriptor out of the reactor by a call of its own (an epoll_ctl). Both descriptors of every
// connection pay them: four system calls of 34 per proxied connection, measured as 198 against
// 180 µs of CPU per connection at 64 in flight (bench/run.sh, HTTP node). The state that spares
// them is private to Asio, so it is written only for the Boost release whose layout was checked,
// and every other one gets the public path.
#if BOOST_VERSION == 108100
#define SKEIN_ADOPT_WITH_SOCKET_STATE 1
namespace {
class AdoptedSocket : public tcp::socket {
 public:
  AdoptedSocket(const asio::any_io_executor& exec, const tcp& protocol, int fd, error_code& ec)
      : tcp::socket(exec) {
    assign(protocol, fd, ec);
    if (ec) return;
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  }
};
}  // namespace
#endif

result<tcp::socket> adoptSocket(const asio::any_io_executor& exec, const tcp& protocol, int fd) {
  error_code ec;
#ifdef SKEIN_ADOPT_WITH_SOCKET_STATE
  AdoptedSocket adopted(exec, protocol, fd, ec);
  tcp::socket socket(std::move(adopted));
#else
  tcp::socket socket(exec);
  socket.assign(protocol, fd, ec);
#endif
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
