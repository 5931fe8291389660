#include "listen/listener.hpp"

#include "core/accept.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/runtime.hpp"
#include "core/task_group.hpp"
#include "core/time_limit.hpp"
#include "inbound/remote_forward.hpp"
#include "inbound/tcp_forward.hpp"
#include "inbound/udp_forward.hpp"
#include "listen/dispatch.hpp"
#include "transport/layers.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>

namespace skeinlet {

namespace {

// Waits, within the bound of a client's handshake, until the client's first bytes are there.
awaitable<bool> firstBytesArrive(Stream& conn) {
  tcp::socket* socket = conn.tcpSocket();
  if (!socket) co_return true;
  ClosingDeadline handshake(conn, clientHandshakeTimeout, Errc::handshakeTimedOut);
  auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, use_nothrow);
  if (ec) {
    VLOG(2) << "[client] " << handshake.failure(ec).message();
    co_return false;
  }
  co_return true;
}

// Keep-alive goes on the connection the protocol is served on: a transport that lays a layer
// over the TCP connection (TLS) leaves it without, as its setKeepAlive fails, unless its server
// side sets it on the TCP connection itself (websocket).
awaitable<void> serveAccepted(StreamPtr conn, Args node, const Dialer& dialer,
                              const TransportLayer& transport) {
  // A transport's server side holds its state from the moment it is laid (a TLS engine with its
  // buffers: tens of KiB), so it is laid only once the client has begun its handshake: a
  // connection that sends nothing costs its socket and this wait.
  const auto accepted = std::chrono::steady_clock::now();
  if (!co_await firstBytesArrive(*conn)) co_return;
  // The wait counts towards the client's bound for its first request.
  const auto waited = std::chrono::steady_clock::now() - accepted;
  const auto handshakeLimit =
      std::max<std::chrono::steady_clock::duration>(clientHandshakeTimeout - waited, {});
  auto laid = co_await transport.accept(std::move(conn), node);
  if (!laid) co_return;
  (void)setKeepAlive(**laid, keepAlivePeriod);
  co_await handleConn(std::move(*laid), std::move(node), dialer, handshakeLimit);
}

// Serves the node's protocol in each accepted connection, over its transport, in a task of its
// own on the connection's worker context.
ServeAccepted serveProtocol(Args node, const Dialer& dialer) {
  return [node = std::move(node), &dialer](StreamPtr conn) {
    const TransportLayer& transport = transportLayer(node.Transport);
    auto exec = conn->get_executor();
    if (transport.accept) {
      spawnTask(exec, serveAccepted(std::move(conn), node, dialer, transport));
    } else {
      spawnTask(exec, handleConn(std::move(conn), node, dialer));
    }
  };
}

// A node that listens for connections and serves its protocol in each, over its transport. A
// bare TCP node's connections get keep-alive from the listening socket, which the kernel copies
// to each connection it accepts; a transport with a server side sets its own (serveAccepted).
awaitable<error_code> listenForConnections(Args node, const Dialer& dialer) {
  auto acceptor = openAcceptor(runtime().main(), node.Addr);
  if (!acceptor) co_return acceptor.error();
  if (!transportLayer(node.Transport).accept) (void)setKeepAlive(*acceptor, keepAlivePeriod);
  co_await acceptLoop(std::move(*acceptor), serveProtocol(std::move(node), dialer));
  co_return error_code{};
}

// The remote forwarders listen at the far end; each chain connection they make lives on a
// context of its own, as an accepted connection does.
RemoteForwardSettings remoteForwardSettings() {
  RemoteForwardSettings settings;
  settings.placeConnection = [] { return runtime().next().get_executor(); };
  return settings;
}

awaitable<error_code> listenRTcp(Args node, const Dialer& dialer) {
  co_return co_await serveRTcpForward(std::move(node), dialer, remoteForwardSettings());
}

awaitable<error_code> listenRUdp(Args node, const Dialer& dialer) {
  co_return co_await serveRUdpForward(std::move(node), dialer, remoteForwardSettings());
}

// The packets of a udp node are served on the worker contexts, round robin, while the node's
// socket is read on the main one.
awaitable<error_code> listenUdp(Args node, const Dialer& dialer) {
  UdpForwardSettings settings;
  settings.placePacket = [] { return runtime().next().get_executor(); };
  co_return co_await listenAndServeUdpForward(std::move(node), dialer, std::move(settings));
}

// How each transport listens.
struct Listener {
  TransportKind kind;
  awaitable<error_code> (*listen)(Args node, const Dialer& dialer);
};

constexpr Listener listeners[] = {
    {TransportKind::none, listenForConnections},
    {TransportKind::tls, listenForConnections},
    {TransportKind::ws, listenForConnections},
    {TransportKind::wss, listenForConnections},
    {TransportKind::tcp, listenAndServeTcpForward},
    {TransportKind::udp, listenUdp},
    {TransportKind::rtcp, listenRTcp},
    {TransportKind::rudp, listenRUdp},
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
