/*
 * Maps a transport kind to the functions that lay it over a stream, one for the accepting side and
 * one for the reaching side. The small coroutines give the TLS and websocket helpers one common
 * signature, so that a single table can hold them.
 */
#include "transport/layers.hpp"

#include "transport/tls.hpp"
#include "transport/ws.hpp"

namespace skeinlet {

namespace {

awaitable<result<StreamPtr>> acceptTls(StreamPtr conn, const Args& node) {
  co_return layTlsServer(std::move(conn), node.Cert.get());
}

awaitable<result<StreamPtr>> reachTls(StreamPtr conn, const Args& hop) {
  // An error code is all that comes back from layTlsClient, so the stream is returned separately
  // below.
  if (auto ec = co_await layTlsClient(conn, hop.Addr)) co_return ec;
  co_return std::move(conn);
}

awaitable<result<StreamPtr>> acceptWsPlain(StreamPtr conn, const Args& node) {
  co_return co_await acceptWs(false, std::move(conn), node);
}

awaitable<result<StreamPtr>> acceptWsSecure(StreamPtr conn, const Args& node) {
  co_return co_await acceptWs(true, std::move(conn), node);
}

awaitable<result<StreamPtr>> reachWsPlain(StreamPtr conn, const Args& hop) {
  co_return co_await wsClient(false, std::move(conn), hop.Addr);
}

awaitable<result<StreamPtr>> reachWsSecure(StreamPtr conn, const Args& hop) {
  co_return co_await wsClient(true, std::move(conn), hop.Addr);
}

// Both functions are null here, so a caller has to test them before calling.
constexpr TransportLayer plain{TransportKind::none, nullptr, nullptr, false};

constexpr TransportLayer layers[] = {
    plain,
    {TransportKind::tls, acceptTls, reachTls, true},
    {TransportKind::ws, acceptWsPlain, reachWsPlain, false},
    {TransportKind::wss, acceptWsSecure, reachWsSecure, true},
};

}  // namespace

const TransportLayer& transportLayer(TransportKind kind) {
  for (const auto& layer : layers) {
    if (layer.kind == kind) return layer;
  }
  // A kind with no row in the table is treated as plain.
  return plain;
}

}  // namespace skeinlet
