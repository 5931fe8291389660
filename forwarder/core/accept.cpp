#include "core/accept.hpp"

#include "core/net.hpp"
#include "core/runtime.hpp"

#include <glog/logging.h>

#include <algorithm>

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

awaitable<void> acceptLoop(tcp::acceptor acceptor, ServeAccepted serve) {
  // Set once on the listening socket, no-delay reaches every accepted connection: the kernel
  // copies the listener's options to each, with no system call on this thread per connection.
  error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  auto pause = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    asio::io_context& target = runtime().next();
    auto [ec, socket] = co_await acceptor.async_accept(target, use_nothrow);
    if (ec) {
      VLOG(2) << ec.message();
      // Without descriptors or memory an immediate retry fails again at once: wait a little,
      // longer each time, so the loop does not spin while connections drain.
      if (outOfResources(ec)) {
        pause = std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(5), pause * 2));
        timer.expires_after(pause);
        co_await timer.async_wait(use_nothrow);
      }
      continue;
    }
    pause = std::chrono::milliseconds(0);
    serve(std::make_unique<TcpStream>(std::move(socket)));
  }
}

}  // namespace skeinlet
