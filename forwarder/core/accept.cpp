#include "core/accept.hpp"

#include "core/net.hpp"
#include "core/runtime.hpp"
#include "core/socket.hpp"

#include <glog/logging.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace skeinlet {

namespace {

result<tcp::endpoint> listenEndpoint(asio::io_context& ctx, const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  if (hp->host.empty()) {
    unsigned short port = 0;
    tcp::resolver resolver(ctx);
    error_code ec;
    auto resolved = resolver.resolve("0.0.0.0", hp->port, ec);
    if (ec) return ec;
    port = resolved.begin()->endpoint().port();
    return tcp::endpoint(asio::ip::address_v6::any(), port);
  }
  tcp::resolver resolver(ctx);
  error_code ec;
  auto resolved = resolver.resolve(hp->host, hp->port, ec);
  if (ec) return ec;
  // Prefer an IPv4 address, as a name given for listening usually means one.
  for (const auto& entry : resolved) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return resolved.begin()->endpoint();
}

bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

result<tcp::acceptor> openAcceptor(asio::io_context& ctx, const std::string& addr) {
  auto ep = listenEndpoint(ctx, addr);
  if (!ep) return ep.error();
  tcp::acceptor acceptor(ctx);
  if (auto ec = openDualStack(acceptor, *ep, {.reuseAddress = true, .listen = true})) return ec;
  return acceptor;
}

namespace {

// An accepted descriptor on its way to the context that serves it: closed if it never gets there
// (a context stopped with the hand-over still queued).
class AcceptedDescriptor {
 public:
  explicit AcceptedDescriptor(int fd) : fd_(fd) {}
  AcceptedDescriptor(AcceptedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedDescriptor& operator=(AcceptedDescriptor&&) = delete;
  ~AcceptedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Hands an accepted connection to the next worker context, where its socket joins that context's
// reactor and is served: the accepting thread spends one accept4() on it and no more.
void handOver(int fd, const tcp& protocol, const std::shared_ptr<const ServeAccepted>& serve) {
  asio::io_context& target = runtime().next();
  asio::post(target, [fd = AcceptedDescriptor(fd), protocol, serve, &target]() mutable {
    auto socket = adoptSocket(target.get_executor(), protocol, fd.release());
    if (!socket) {
      VLOG(2) << socket.error().message();
      return;
    }
    (*serve)(std::make_unique<TcpStream>(std::move(*socket)));
  });
}

// A failed accept that can be tried again at once, as the connection it was for is gone.
bool connectionGone(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

awaitable<void> acceptLoop(tcp::acceptor acceptor, ServeAccepted serve) {
  // Set once on the listening socket, no-delay reaches every accepted connection: the kernel
  // copies the listener's options to each, with no system call on this thread per connection.
  error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  // Connections are accepted by hand, until none is left, and the reactor is only asked to wait
  // for the next ones.
  if (error_code ec; (acceptor.non_blocking(true, ec), ec)) {
    LOG(ERROR) << ec.message();
    co_return;
  }
  const tcp protocol = acceptor.local_endpoint(ignored).protocol();
  const auto shared = std::make_shared<const ServeAccepted>(std::move(serve));
  auto pause = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      pause = std::chrono::milliseconds(0);
      handOver(fd, protocol, shared);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow);
      if (wec) {
        // Only a listening socket that has gone away cannot be waited on.
        VLOG(2) << wec.message();
        co_return;
      }
      continue;
    }
    if (connectionGone(err)) continue;
    const error_code ec(err, boost::system::system_category());
    VLOG(2) << ec.message();
    // Without descriptors or memory an immediate retry fails again at once: wait a little,
    // longer each time, so the loop does not spin while connections drain.
    if (outOfResources(ec)) {
      pause = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(5), pause * 2));
      timer.expires_after(pause);
      co_await timer.async_wait(use_nothrow);
    }
  }
}

}  // namespace skeinlet
