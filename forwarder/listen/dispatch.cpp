#include "listen/dispatch.hpp"

#include "core/errors.hpp"
#include "core/pool.hpp"
#include "core/time_limit.hpp"
#include "inbound/http_server.hpp"
#include "inbound/shadow.hpp"
#include "inbound/socks5_server.hpp"
#include "wire/pellrow/socks5.hpp"

#include <glog/logging.h>

#include <string>
#include <vector>

namespace skeinlet {

namespace {

// A node without protocol: the first bytes tell SOCKS5 (version 5) from HTTP.
awaitable<void> detectAndServe(StreamPtr conn, const Args& node, const Dialer& dialer,
                               ClosingDeadline& handshake) {
  // The sniffing buffer is taken once bytes are there: a client that sends nothing holds none.
  if (tcp::socket* socket = conn->tcpSocket()) {
    error_code ignored;
    if (socket->available(ignored) == 0) {
      auto [wec] = co_await socket->async_wait(tcp::socket::wait_read, use_nothrow);
      if (wec) {
        VLOG(2) << "[client] " << handshake.failure(wec).message();
        co_return;
      }
    }
  }
  auto buffer = tcpPool().take();
  std::size_t have = 0;
  while (have < 2) {
    auto [ec, n] = co_await conn->async_read_some(
        asio::buffer(buffer.data() + have, buffer.size() - have), use_nothrow);
    have += n;
    if (ec && have < 2) {
      VLOG(2) << "[client] " << handshake.failure(ec).message();
      co_return;
    }
  }
  // The servers take their own copy of the first bytes, so the sniffing buffer goes back to
  // the pool at once instead of staying with the connection for its whole life.
  if (buffer.data()[0] == pellrow::SocksVersion) {
    std::vector<unsigned char> first(buffer.data(), buffer.data() + have);
    buffer.release();
    co_await serveSocksDetected(std::move(conn), first, node, dialer, handshake);
    co_return;
  }
  std::string already(reinterpret_cast<const char*>(buffer.data()), have);
  buffer.release();
  co_await serveHttpDetected(std::move(conn), std::move(already), node, dialer, handshake);
}

// The server of each protocol. Every server bounds its client's handshake with the deadline it
// is given, and disarms it once the first request is complete.
struct Server {
  ProtocolKind kind;
  awaitable<void> (*serve)(StreamPtr conn, const Args& node, const Dialer& dialer,
                           ClosingDeadline& handshake);
};

constexpr Server servers[] = {
    {ProtocolKind::none, detectAndServe},  {ProtocolKind::http, serveHttpNode},
    {ProtocolKind::socks, serveSocksNode}, {ProtocolKind::socks5, serveSocksNode},
    {ProtocolKind::ss, handleShadow},
};

const Server& serverOf(ProtocolKind kind) {
  for (const auto& server : servers) {
    if (server.kind == kind) return server;
  }
  return servers[0];
}

}  // namespace

awaitable<void> handleConn(StreamPtr conn, Args node, const Dialer& dialer,
                           std::chrono::steady_clock::duration handshakeLimit) {
  // The deadline closes the accepted connection itself, the lowest layer of whatever the
  // server lays over it; the server owns that stack until it disarms the deadline.
  ClosingDeadline handshake(*conn, handshakeLimit, Errc::handshakeTimedOut);
  co_await serverOf(node.Protocol).serve(std::move(conn), node, dialer, handshake);
}

}  // namespace skeinlet
