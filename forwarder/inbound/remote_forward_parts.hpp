// The pieces that the rtcp and rudp forwarders share, for their own sources only.
#pragma once

#include "inbound/remote_forward.hpp"

#include <string_view>

namespace skeinlet {

// The error of a refused bind, naming the address that was asked for.
ExchangeError bindRefusal(const FarAddress& laddr);

// Whether the far end's reply says that it has bound the port that it was asked for.
bool boundWhereAsked(const pellrow::Reply& reply, const FarAddress& laddr);

awaitable<void> pause(std::chrono::steady_clock::duration length);

// A connection through the whole chain: attempts until one succeeds, each failure recorded
// under `tag` and followed by the next pause of a fresh back-off series.
awaitable<StreamPtr> reachFarEnd(const Dialer& dialer, const Args& node, std::string_view tag,
                                 const RemoteForwardSettings& settings);

// One exchange with the far end over a connection that has reached it.
template <typename Endpoint>
using FarExchange = awaitable<ExchangeError> (*)(StreamPtr conn, const FarAddress& laddr,
                                                 const Endpoint& raddr,
                                                 const RemoteForwardSettings& settings);

// A series of chain attempts, then one exchange on the connection.
template <typename Endpoint>
awaitable<ExchangeError> reachAndExchange(const Args& node, const Dialer& dialer,
                                          std::string_view tag, const FarAddress& laddr,
                                          const Endpoint& raddr,
                                          const RemoteForwardSettings& settings,
                                          FarExchange<Endpoint> exchange) {
  StreamPtr conn = co_await reachFarEnd(dialer, node, tag, settings);
  co_return co_await exchange(std::move(conn), laddr, raddr, settings);
}

// The listener loop of both forwarders, for as long as the process lives: each series of chain
// attempts and its exchange run on the executor placed for that connection; a failed exchange
// is followed by the retry pause, one that handed over a peer by the next series at once.
template <typename Endpoint>
awaitable<void> keepExchanging(const Args& node, const Dialer& dialer, std::string_view tag,
                               const FarAddress& laddr, const Endpoint& raddr,
                               const RemoteForwardSettings& settings,
                               FarExchange<Endpoint> exchange) {
  const auto home = co_await asio::this_coro::executor;
  for (;;) {
    auto exec = settings.placeConnection ? settings.placeConnection() : home;
    ExchangeError ended = co_await asio::co_spawn(
        exec, reachAndExchange(node, dialer, tag, laddr, raddr, settings, exchange),
        asio::use_awaitable);
    if (ended) co_await pause(settings.retryPause);
  }
}

}  // namespace skeinlet
