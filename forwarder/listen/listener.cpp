#include "listen/listener.hpp"

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/runtime.hpp"
#include "core/task_group.hpp"
#include "listen/dispatch.hpp"
#include "transport/layers.hpp"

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

result<tcp::acceptor> openAcceptor(asio::io_context& ctx, const std::string& addr) {
  auto ep = listenEndpoint(ctx, addr);
  if (!ep) return ep.error();
  tcp::acceptor acceptor(ctx);
  if (auto ec = openDualStack(acceptor, *ep, {.reuseAddress = true, .listen = true})) return ec;
  return acceptor;
}

bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// Keep-alive goes on the connection the protocol is served on: a transport that lays a layer
// over the TCP connection (TLS) leaves it without, as its setKeepAlive fails. Runs on the
// connection's own thread.
awaitable<void> serveAccepted(tcp::socket socket, Args node, const Dialer& dialer,
                              const TransportLayer& transport) {
  StreamPtr conn = std::make_unique<TcpStream>(std::move(socket));
  if (transport.accept) {
    auto laid = co_await transport.accept(std::move(conn), node);
    if (!laid) co_return;
    (void)setKeepAlive(**laid, keepAlivePeriod);
    conn = std::move(*laid);
  }
  co_await handleConn(std::move(conn), std::move(node), dialer);
}

// Options every accepted connection starts with, set once on the listening socket: the kernel
// copies them to each connection it accepts. A bare TCP node's connections get keep-alive this
// way; a transport with a server side sets its own (serveAccepted).
void setAcceptedOptions(tcp::acceptor& acceptor, const TransportLayer& transport) {
  error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  if (!transport.accept) (void)setKeepAlive(acceptor, keepAlivePeriod);
}

// Accepts connections for the rest of the process, each into a worker context of its own (round
// robin) and served there by a task of its own: the transport's server side, then the node's
// protocol. This loop's thread only accepts, so that it never waits behind a connection's work.
awaitable<error_code> acceptLoop(tcp::acceptor acceptor, Args node, const Dialer& dialer) {
  const TransportLayer& transport = transportLayer(node.Transport);
  setAcceptedOptions(acceptor, transport);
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
    spawnTask(target.get_executor(), serveAccepted(std::move(socket), node, dialer, transport));
  }
}

// A node that listens for connections and serves its protocol in each, over its transport.
awaitable<error_code> listenForConnections(Args node, const Dialer& dialer) {
  auto acceptor = openAcceptor(runtime().main(), node.Addr);
  if (!acceptor) co_return acceptor.error();
  co_return co_await acceptLoop(std::move(*acceptor), std::move(node), dialer);
}

awaitable<error_code> listenUnsupported(Args, const Dialer&) {
  co_return Errc::transportUnsupported;
}

// How each transport listens. The websocket transports and the port forwarders are not served
// by this build yet.
struct Listener {
  TransportKind kind;
  awaitable<error_code> (*listen)(Args node, const Dialer& dialer);
};

constexpr Listener listeners[] = {
    {TransportKind::none, listenForConnections}, {TransportKind::tls, listenForConnections},
    {TransportKind::ws, listenUnsupported},      {TransportKind::wss, listenUnsupported},
    {TransportKind::tcp, listenUnsupported},     {TransportKind::udp, listenUnsupported},
    {TransportKind::rtcp, listenUnsupported},    {TransportKind::rudp, listenUnsupported},
};

}  // namespace

awaitable<error_code> listenAndServe(Args node, const Dialer& dialer) {
  for (const auto& listener : listeners) {
    if (listener.kind == node.Transport)
      co_return co_await listener.listen(std::move(node), dialer);
  }
  co_return Errc::transportUnsupported;
}

}  // namespace skeinlet
