// rudp: UDP from a port at the far end, through a tunnel in the chain, to a local target.
//
// The far end frames every packet that arrives at its port into the tunnel, naming the sender.
// Each such datagram gets a task and a UDP socket of its own, connected to the target, so that
// its one answer needs no matching: the answer goes back into the tunnel with the sender's
// address, under the tunnel's write lock so that concurrent answers never interleave. The
// datagrams waiting for their answers are bounded per tunnel, and end with it.
#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/task_group.hpp"
#include "core/time_limit.hpp"
#include "core/waiting_datagrams.hpp"
#include "inbound/remote_forward.hpp"
#include "inbound/remote_forward_parts.hpp"
#include "outbound/socks5_hop.hpp"
#include "relay/udp_relay.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <set>

namespace skeinlet {

namespace {

// What the datagram tasks share with the reader of the tunnel; all of them run on the tunnel's
// executor. They hold it, so a task that outlives its tunnel still finds the (closed) stream
// and its lock, and its write then fails.
struct Tunnel {
  explicit Tunnel(StreamPtr stream) : conn(std::move(stream)), lock(conn->get_executor()) {}
  // Ends the datagrams still waiting: their answers could no longer go anywhere.
  void end() {
    ended = true;
    conn->close();
    lock.close();
    for (udp::socket* socket : sockets) {
      error_code ignored;
      socket->close(ignored);
    }
  }
  StreamPtr conn;
  DatagramWriteLock lock;
  std::shared_ptr<WaitingDatagrams> waiting = WaitingDatagrams::make();
  bool ended = false;
  std::set<udp::socket*> sockets;
};

// Keeps a datagram's socket known to its tunnel while it waits.
class KnownSocket {
 public:
  KnownSocket(Tunnel& tunnel, udp::socket& socket) : tunnel_(tunnel), socket_(socket) {
    tunnel_.sockets.insert(&socket_);
  }
  KnownSocket(const KnownSocket&) = delete;
  KnownSocket& operator=(const KnownSocket&) = delete;
  ~KnownSocket() { tunnel_.sockets.erase(&socket_); }

 private:
  Tunnel& tunnel_;
  udp::socket& socket_;
};

// The texts of the node's two addresses, as every record shows them.
struct Names {
  std::string l;
  std::string r;
};

awaitable<void> serveRUdpDatagram(udp::endpoint raddr, std::shared_ptr<const Names> names,
                                  pellrow::UDPDatagram datagram, std::shared_ptr<Tunnel> tunnel,
                                  WaitingDatagrams::Slot slot,
                                  std::chrono::steady_clock::duration replyWait) {
  if (tunnel->ended) co_return;
  auto sendFailed = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[rudp] {} -> {} : {}", names->l, names->r, ec.message());
  };
  auto answerFailed = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[rudp] {} <- {} : {}", names->l, names->r, ec.message());
  };
  auto opened = openConnectedUdpSocket(co_await asio::this_coro::executor, raddr);
  if (!opened) co_return sendFailed(opened.error());
  udp::socket relay = std::move(*opened);
  KnownSocket known(*tunnel, relay);
  auto [sec, sent] = co_await relay.async_send(asio::buffer(datagram.Data), use_nothrow);
  if (tunnel->ended) co_return;
  if (sec) co_return sendFailed(sec);
  VLOG(4) << fmt::format("[rudp] {} >>> {} length: {}", names->l, names->r, datagram.Data.size());

  auto answer = co_await timeLimited(receivePacket(relay), replyWait);
  if (tunnel->ended) co_return;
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
    auto slot = tunnel->waiting->admit();
    if (!slot) {
      VLOG(2) << fmt::format("[rudp] {} -> {} : {}", l, r,
                             make_error_code(Errc::tooManyWaitingDatagrams).message());
      continue;
    }
    spawnTask(exec, serveRUdpDatagram(raddr, names, std::move(*datagram), tunnel, std::move(*slot),
                                      settings.udpReplyWait));
  }
  // The tasks still waiting for their target keep the tunnel object, not the connection: they
  // find it ended and stop.
  tunnel->end();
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
