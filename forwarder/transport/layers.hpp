// What each transport lays over a connection: the one table from a transport kind to its
// server side (over an accepted connection) and its client side (over a connection that
// reaches a hop).
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"

#include <boost/system/result.hpp>

namespace skeinlet {

using boost::system::result;

struct TransportLayer {
  TransportKind kind;
  // The server side over an accepted connection of `node`, run in that connection's own task
  // before its protocol is served; none when the transport lays nothing there. A failure is
  // the layer's to log; the connection is then closed.
  awaitable<result<StreamPtr>> (*accept)(StreamPtr conn, const Args& node);
  // The client side over a connection that reaches `hop`, its handshake done, so that whatever
  // runs over the hop next waits for the hop itself only; none when the transport lays nothing.
  awaitable<result<StreamPtr>> (*reach)(StreamPtr conn, const Args& hop);
  // The layer is TLS already: a SOCKS5 hop over it is not asked for TLS again.
  bool tlsUsed;
};

// The row of a transport. The port forwarders' kinds (tcp, udp, rtcp, rudp) lay nothing: as a
// hop such a node is reached over the bare connection.
const TransportLayer& transportLayer(TransportKind kind);

}  // namespace skeinlet
