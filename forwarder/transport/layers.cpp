#include "transport/layers.hpp"

#include "core/errors.hpp"
#include "transport/tls.hpp"

namespace skeinlet {

namespace {

awaitable<result<StreamPtr>> acceptTls(StreamPtr conn, const Args& node) {
  co_return layTlsServer(std::move(conn), node.Cert.get());
}

awaitable<result<StreamPtr>> reachTls(StreamPtr conn, const Args& hop) {
  if (auto ec = co_await layTlsClient(conn, hop.Addr)) co_return ec;
  co_return std::move(conn);
}

// A websocket client's handshake belongs here too: it then runs within the chain step's limit
// like TLS.
awaitable<result<StreamPtr>> reachUnsupported(StreamPtr, const Args&) {
  co_return Errc::hopUnsupported;
}

constexpr TransportLayer plain{TransportKind::none, nullptr, nullptr, false};

// The websocket rows have no server side yet: the listener table refuses ws and wss listeners
// until there is one.
constexpr TransportLayer layers[] = {
    plain,
    {TransportKind::tls, acceptTls, reachTls, true},
    {TransportKind::ws, nullptr, reachUnsupported, false},
    {TransportKind::wss, nullptr, reachUnsupported, true},
};

}  // namespace

const TransportLayer& transportLayer(TransportKind kind) {
  for (const auto& layer : layers) {
    if (layer.kind == kind) return layer;
  }
  return plain;
}

}  // namespace skeinlet
