// rtcp: TCP from a port at the far end, through the chain, to a local target.
//
// Each BIND serves one peer: the far end answers twice on the chain connection (bound, then a
// peer came) and from then on the connection carries that peer's bytes. The listener then asks
// for the next BIND at once, over a new connection, while the peer's own task relays.
#include "core/net.hpp"
#include "core/task_group.hpp"
#include "core/time_limit.hpp"
#include "inbound/remote_forward.hpp"
#include "inbound/remote_forward_parts.hpp"
#include "outbound/dial.hpp"
#include "outbound/socks5_hop.hpp"
#include "relay/stream_relay.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

namespace {

// The peer's task: it owns the chain connection, which closes with it if the target cannot be
// reached, so that the peer at the far end sees its connection closed.
awaitable<void> serveRTcpPeer(StreamPtr conn, tcp::endpoint raddr, pellrow::Reply second,
                              std::chrono::steady_clock::duration dialLimit) {
  const std::string peer = second.Addr ? second.Addr->String() : std::string();
  const std::string targetText = endpointText(raddr);
  auto target = co_await dialTcp(targetText, dialLimit);
  if (!target) {
    VLOG(2) << fmt::format("[rtcp] {} -> {} : {}", peer, targetText, target.error().message());
    co_return;
  }
  const std::string reached = endpointText((*target)->remoteEndpoint());
  VLOG(3) << fmt::format("[rtcp] {} <-> {}", peer, reached);
  startRelay(std::move(*target), std::move(conn), [peer, reached](error_code) {
    VLOG(3) << fmt::format("[rtcp] {} >-< {}", peer, reached);
  });
}

}  // namespace

awaitable<ExchangeError> connectRTcpForward(StreamPtr conn, const FarAddress& laddr,
                                            const tcp::endpoint& raddr,
                                            const RemoteForwardSettings& settings) {
  const std::string l = laddr.text();
  const std::string r = endpointText(raddr);
  auto failed = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[rtcp] {} -> {} : {}", l, r, ec.message());
    return ExchangeError(ec);
  };
  VLOG(3) << fmt::format("[rtcp] {} - {}", l, r);
  const auto request = hopBindRequest(pellrow::CommandBind, laddr.host, laddr.port);
  if (auto ec = co_await request.Write(*conn)) co_return failed(ec);

  auto first = co_await timeLimitedByClosing(*conn, pellrow::ReadReply(*conn), settings.replyLimit);
  if (!first) co_return failed(asio::error::timed_out);
  if (!*first) co_return failed(first->error());
  if (!boundWhereAsked(**first, laddr)) {
    VLOG(2) << fmt::format("[rtcp] {} -> {} : bind on {} failure", l, r, l);
    co_return bindRefusal(laddr);
  }
  const std::string bound = (*first)->Addr ? (*first)->Addr->String() : std::string();
  VLOG(3) << fmt::format("[rtcp] {} - {} BIND ON {} OK", l, r, bound);

  // The far end holds the port for as long as no peer comes: no time limit here.
  auto second = co_await pellrow::ReadReply(*conn);
  if (!second) co_return failed(second.error());
  if (second->Rep != pellrow::ReplySucceeded) {
    VLOG(2) << fmt::format("[rtcp] {} -> {} : peer connect failure", l, r);
    co_return ExchangeError(RemoteForwardErrc::peerConnectFailure);
  }
  VLOG(3) << fmt::format("[rtcp] {} -> {} PEER {} CONNECTED", l, r,
                         second->Addr ? second->Addr->String() : std::string());
  auto exec = conn->get_executor();
  spawnTask(exec,
            serveRTcpPeer(std::move(conn), raddr, std::move(*second), settings.peerDialLimit));
  co_return ExchangeError();
}

awaitable<error_code> serveRTcpForward(Args node, const Dialer& dialer,
                                       RemoteForwardSettings settings) {
  if (dialer.direct()) co_return RemoteForwardErrc::rtcpWithoutChain;
  auto laddr = co_await resolveFarAddress<tcp>(node.Addr);
  if (!laddr) co_return laddr.error();
  auto raddr = co_await resolveTarget<tcp>(node.Remote);
  if (!raddr) co_return raddr.error();
  // A peer handed over is no error: the next BIND is asked for at once.
  co_await keepExchanging<tcp::endpoint>(node, dialer, "[rtcp]", *laddr, *raddr, settings,
                                         connectRTcpForward);
  co_return error_code{};
}

}  // namespace skeinlet
