// rudp: UDP from a port at the far end, through a tunnel in the chain, to a local target.
//
// The far end frames every packet that arrives at its port into the tunnel, naming the sender.
// Each such datagram gets a task and a UDP socket of its own, connected to the target, so that
// its one answer needs no matching: the answer goes back into the tunnel with the sender's
// address, under the tunnel's write lock so that concurrent answers never interleave.
#include "core/net.hpp"
#include "core/task_group.hpp"
#include "core/time_limit.hpp"
#include "inbound/remote_forward.hpp"
#include "inbound/remote_forward_parts.hpp"
#include "outbound/socks5_hop.hpp"
#include "relay/udp_relay.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

namespace {

// What the datagram tasks share with the reader of the tunnel. They hold it, so a task that
// outlives its tunnel still finds the (closed) stream and its lock, and its write then fails.
struct Tunnel {
  explicit Tunnel(StreamPtr stream) : conn(std::move(stream)), lock(conn->get_executor()) {}
  StreamPtr conn;
  DatagramWriteLock lock;
};

// The texts of the node's two addresses, as every record shows them.
struct Names {
  std::string l;
  std::string r;
};

awaitable<void> serveRUdpDatagram(udp::endpoint raddr, std::shared_ptr<const Names> names,
                                  pellrow::UDPDatagram datagram, std::shared_ptr<Tunnel> tunnel,
                                  std::chrono::steady_clock::duration replyWait) {
  auto sendFailed = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[rudp] {} -> {} : {}", names->l, names->r, ec.message());
  };
  auto answerFailed = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[rudp] {} <- {} : {}", names->l, names->r, ec.message());
  };
  auto opened = openConnectedUdpSocket(co_await asio::this_coro::executor, raddr);
  if (!opened) co_return sendFailed(opened.error());
  udp::socket relay = std::move(*opened);
  auto [sec, sent] = co_await relay.async_send(asio::buffer(datagram.Data), use_nothrow);
  if (sec) co_return sendFailed(sec);
  VLOG(4) << fmt::format("[rudp] {} >>> {} length: {}", names->l, names->r, datagram.Data.size());

  auto answer = co_await timeLimited(receivePacket(relay), replyWait);
  if (!answer) co_return answerFailed(asio::error::timed_out);
  if (!*answer) co_return answerFailed(answer->error());
  const Packet& packet = **answer;
  VLOG(4) << fmt::format("[rudp] {} <<< {} length: {}", names->l, names->r, packet.size);

  pellrow::UDPDatagram framed = framedAnswer(datagram.Header->Addr, **answer);
  if (auto wec = co_await writeFramedDatagram(*tunnel->conn, tunnel->lock, framed)) {
    answerFailed(wec);
  }
}

}  // namespace

awaitable<ExchangeError> connectRUdpForward(StreamPtr conn, const FarAddress& laddr,
                                            const udp::endpoint& raddr,
                                            const RemoteForwardSettings& settings) {
  auto names = std::make_shared<const Names>(Names{laddr.text(), endpointText(raddr)});
  const std::string& l = names->l;
  const std::string& r = names->r;
  auto failed = [&](std::string_view arrow, const error_code& ec) {
    VLOG(2) << fmt::format("[rudp] {} {} {} : {}", l, arrow, r, ec.message());
    return ExchangeError(ec);
  };
  VLOG(3) << fmt::format("[rudp] {} - {}", l, r);
  const auto request = hopBindRequest(pellrow::CommandUDPTunnel, laddr.host, laddr.port);
  auto written = co_await timeLimitedByClosing(*conn, request.Write(*conn), settings.replyLimit);
  if (!written) co_return failed("->", asio::error::timed_out);
  if (*written) co_return failed("->", *written);

  auto reply = co_await timeLimitedByClosing(*conn, pellrow::ReadReply(*conn), settings.replyLimit);
  if (!reply) co_return failed("<-", asio::error::timed_out);
  if (!*reply) co_return failed("<-", reply->error());
  if (!boundWhereAsked(**reply, laddr)) {
    VLOG(2) << fmt::format("[rudp] {} <- {} : bind on {} failure", l, r, l);
    co_return bindRefusal(laddr);
  }
  const std::string bound = (*reply)->Addr ? (*reply)->Addr->String() : std::string();
  VLOG(3) << fmt::format("[rudp] {} - {} BIND ON {} OK", l, r, bound);

  auto tunnel = std::make_shared<Tunnel>(std::move(conn));
  const auto exec = tunnel->conn->get_executor();
  error_code ended;
  for (;;) {
    auto datagram = co_await pellrow::ReadUDPDatagram(*tunnel->conn);
    if (!datagram) {
      ended = datagram.error();
      break;
    }
    spawnTask(exec,
              serveRUdpDatagram(raddr, names, std::move(*datagram), tunnel, settings.udpReplyWait));
  }
  // The tasks still waiting for their target keep the tunnel object, not the connection: they
  // find it closed and their answers fail.
  tunnel->conn->close();
  tunnel->lock.close();
  co_return failed("<-", ended);
}

awaitable<error_code> serveRUdpForward(Args node, const Dialer& dialer,
                                       RemoteForwardSettings settings) {
  if (dialer.direct()) co_return RemoteForwardErrc::rudpWithoutChain;
  auto laddr = co_await resolveFarAddress<udp>(node.Addr);
  if (!laddr) co_return laddr.error();
  auto raddr = co_await resolveTarget<udp>(node.Remote);
  if (!raddr) co_return raddr.error();
  // Every tunnel ends in an error: the pause follows each one.
  co_await keepExchanging<udp::endpoint>(node, dialer, "[rudp]", *laddr, *raddr, settings,
                                         connectRUdpForward);
  co_return error_code{};
}

}  // namespace skeinlet
