// UDP through the SOCKS5 server.
//
// Every task of one client connection runs on that connection's executor, one thread, so the
// state its tasks share (the in-flight datagrams of a 0xF1 stream) needs no lock: a value
// written by one task is seen whole by the next that runs.
//
// Tasks that borrow a socket or a stream from the handler's frame never outlive it: they belong
// to a task group that the handler stops (closing or cancelling what they wait on) and joins
// before it returns.
#include "inbound/socks5_udp.hpp"

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/pool.hpp"
#include "core/task_group.hpp"
#include "core/time_limit.hpp"
#include "core/waiting_datagrams.hpp"
#include "inbound/socks5_server.hpp"
#include "outbound/socks5_hop.hpp"
#include "relay/stream_relay.hpp"
#include "relay/udp_relay.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <set>

namespace skeinlet {

// ---------------------------------------------------------------------------------------------
// UDP ASSOCIATE.

namespace {

// Reads the control connection, discarding what comes, until it fails or ends.
awaitable<void> drainControl(Stream& conn) {
  auto buffer = tcpPool().take();
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(buffer.buffer(), use_nothrow);
    if (ec || n == 0) co_return;
  }
}

}  // namespace

awaitable<error_code> socks5UDP(const pellrow::Request& req, Stream& conn, const Dialer& dialer) {
  auto exec = co_await asio::this_coro::executor;
  const std::string client = endpointText(conn.remoteEndpoint());
  const std::string target = req.Addr->String();
  auto logFailure = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[socks5-udp] {} -> {} : {}", client, target, ec.message());
  };

  auto at = co_await resolveUdp(*req.Addr);
  auto relay = openUdpSocket(exec, at ? std::optional<udp::endpoint>(*at) : std::nullopt);
  if (!relay) {
    logFailure(relay.error());
    const auto refusal = replyWithout(pellrow::ReplyGeneralFailure);
    if (auto ec = co_await refusal.Write(conn)) {
      VLOG(2) << fmt::format("[socks5-udp] {} <- {} : {}", client, target, ec.message());
    } else {
      VLOG(4) << fmt::format("[socks5-udp] {} <- {}\n{}", client, target, refusal.String());
    }
    co_return relay.error();
  }
  error_code ignored;
  pellrow::Reply success;
  success.Rep = pellrow::ReplySucceeded;
  success.Addr = boundAddrFor(conn, relay->local_endpoint(ignored).port());
  if (auto ec = co_await success.Write(conn)) co_return ec;
  VLOG(4) << fmt::format("[socks5-udp] {} <- {}\n{}", client, target, success.String());
  VLOG(3) << fmt::format("[socks5-udp] {} - {} BIND ON {} OK", client, target,
                         success.Addr->String());
  const asio::ip::address controlPeer = conn.remoteEndpoint().address();

  std::optional<udp::socket> peer;
  StreamPtr chained;
  TaskGroup relaying(exec);
  if (dialer.direct()) {
    auto opened = openUdpSocket(exec, std::nullopt);
    if (!opened) {
      logFailure(opened.error());
      co_return opened.error();
    }
    peer.emplace(std::move(*opened));
    VLOG(3) << fmt::format("[socks5-udp] {} <-> {}", client, target);
    relaying.spawn(transportUDP(*relay, *peer, controlPeer));
  } else {
    auto hop = co_await dialer.forwardChain();
    if (!hop) {
      logFailure(hop.error());
      co_return hop.error();
    }
    chained = std::move(*hop);
    if (auto ec = co_await openUdpTunnel(*chained)) {
      if (ec != Errc::udpAssociateRefused) logFailure(ec);
      co_return ec;
    }
    VLOG(3) << fmt::format("[socks5-udp] {} <-> {}", client, target);
    relaying.spawn(tunnelUDP(*relay, *chained, true, controlPeer));
  }

  co_await drainControl(conn);
  VLOG(3) << fmt::format("[socks5-udp] {} >-< {}", client, target);
  // The association ends with its control connection: closing the sockets and the tunnel ends
  // the relay's directions.
  if (chained) chained->close();
  if (peer) peer->close(ignored);
  relay->close(ignored);
  co_await relaying.join();
  co_return error_code{};
}

// ---------------------------------------------------------------------------------------------
// Command 0xF3.

awaitable<error_code> socks5TunnelUDP(const pellrow::Request& req, Stream& conn,
                                      const Dialer& dialer) {
  auto exec = co_await asio::this_coro::executor;
  const std::string client = endpointText(conn.remoteEndpoint());
  if (!dialer.direct()) {
    auto chained = co_await dialer.forwardRequest(req);
    if (!chained) co_return chained.error();
    // The last hop's reply and every framed datagram pass through unread.
    const std::string hop = endpointText((*chained)->remoteEndpoint());
    VLOG(3) << fmt::format("[socks5-udp] {} <-> {}[tun]", client, hop);
    co_await Transport(conn, **chained);
    VLOG(3) << fmt::format("[socks5-udp] {} >-< {}[tun]", client, hop);
    co_return error_code{};
  }

  auto at = co_await resolveUdp(*req.Addr);
  auto socket = openUdpSocket(exec, at ? std::optional<udp::endpoint>(*at) : std::nullopt);
  if (!socket) co_return socket.error();
  error_code ignored;
  pellrow::Reply success;
  success.Rep = pellrow::ReplySucceeded;
  success.Addr = boundAddrFor(conn, socket->local_endpoint(ignored).port());
  if (co_await success.Write(conn)) co_return error_code{};
  const std::string local = localText(*socket);
  VLOG(4) << fmt::format("[socks5-udp] {} <- {}\n{}", client, local, success.String());
  VLOG(3) << fmt::format("[socks5-udp] {} <-> {}", client, local);
  co_await tunnelUDP(*socket, conn, false);
  VLOG(3) << fmt::format("[socks5-udp] {} >-< {}", client, local);
  co_return error_code{};
}

// ---------------------------------------------------------------------------------------------
// Command 0xF1.

namespace {

// The datagrams of one 0xF1 stream in flight, each a task of its own that answers on the
// stream under the stream's write lock.
struct UdpConnectState {
  explicit UdpConnectState(const asio::any_io_executor& exec) : lock(exec) {}
  DatagramWriteLock lock;
  bool ended = false;
  std::set<udp::socket*> sockets;
};

// Keeps a datagram's socket known for the end of the stream.
struct InFlight {
  InFlight(UdpConnectState& st, udp::socket& socket) : st(st), socket(socket) {
    st.sockets.insert(&socket);
  }
  ~InFlight() { st.sockets.erase(&socket); }
  UdpConnectState& st;
  udp::socket& socket;
};

awaitable<void> serveUdpConnectDatagram(std::shared_ptr<UdpConnectState> st, Stream& conn,
                                        WaitingDatagrams::Slot slot, udp::endpoint target,
                                        pellrow::UDPDatagram datagram, std::string client) {
  udp::socket socket(co_await asio::this_coro::executor);
  InFlight counted(*st, socket);
  const std::string targetText = endpointText(target);
  auto logOut = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[udp] {} -> {} : {}", client, targetText, ec.message());
  };
  auto logBack = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[udp] {} <- {} : {}", client, targetText, ec.message());
  };
  auto opened = openConnectedUdpSocket(socket.get_executor(), target);
  if (!opened) co_return logOut(opened.error());
  socket = std::move(*opened);
  auto [sec, sent] = co_await socket.async_send(asio::buffer(datagram.Data), use_nothrow);
  if (st->ended) co_return;
  if (sec) co_return logOut(sec);
  VLOG(4) << fmt::format("[udp-tun] {} >>> {} length: {}", client, targetText,
                         datagram.Data.size());

  auto answer = co_await timeLimited(receivePacket(socket), udpReplyTimeout);
  if (st->ended) co_return;
  if (!answer) co_return logBack(asio::error::timed_out);
  if (!*answer) co_return logBack(answer->error());
  const Packet& packet = **answer;
  VLOG(4) << fmt::format("[udp-tun] {} <<< {} length: {}", client, targetText, packet.size);

  // The answer carries the address of the datagram it answers: the client's own sender.
  pellrow::UDPDatagram framed = framedAnswer(datagram.Header->Addr, **answer);
  if (auto wec = co_await writeFramedDatagram(conn, st->lock, framed)) {
    if (!st->ended) logBack(wec);
  }
}

awaitable<error_code> udpConnectThroughChain(const pellrow::Request& req, Stream& conn,
                                             const Dialer& dialer, const std::string& client,
                                             const std::string& target) {
  auto refuse = [&](const error_code& ec) -> awaitable<error_code> {
    VLOG(3) << fmt::format("[udp] {} -> {} : {}", client, target, ec.message());
    const auto refusal = replyWithout(pellrow::ReplyGeneralFailure);
    co_await refusal.Write(conn);
    co_return ec;
  };
  auto chained = co_await dialer.forwardRequest(req);
  if (!chained) co_return co_await refuse(chained.error());
  VLOG(3) << fmt::format("[udp] {} <-> {}", client, target);
  auto ec = co_await Transport(conn, **chained);
  VLOG(3) << fmt::format("[udp] {} >-< {}", client, target);
  co_return ec;
}

}  // namespace

awaitable<error_code> udpConnect(const pellrow::Request& req, Stream& conn, const Dialer& dialer) {
  auto exec = co_await asio::this_coro::executor;
  const std::string client = endpointText(conn.remoteEndpoint());
  const std::string requested = req.Addr->String();
  if (!dialer.direct()) {
    co_return co_await udpConnectThroughChain(req, conn, dialer, client, requested);
  }

  auto target = co_await resolveUdp(*req.Addr);
  if (!target) {
    VLOG(3) << fmt::format("[udp] {} -> {} : {}", client, requested, target.error().message());
    const auto refusal = replyWithout(pellrow::ReplyGeneralFailure);
    co_await refusal.Write(conn);
    co_return target.error();
  }
  const auto success = replyWithout(pellrow::ReplySucceeded);
  if (auto ec = co_await success.Write(conn)) {
    VLOG(3) << fmt::format("[udp] {} <- {} : {}", client, requested, ec.message());
    co_return ec;
  }
  const std::string targetText = endpointText(*target);
  VLOG(3) << fmt::format("[udp] {} <-> {}", client, targetText);

  auto st = std::make_shared<UdpConnectState>(exec);
  const auto waiting = WaitingDatagrams::make();
  TaskGroup inFlight(exec);
  error_code ended;
  for (;;) {
    auto datagram = co_await pellrow::ReadUDPDatagram(conn);
    if (!datagram) {
      ended = datagram.error();
      break;
    }
    auto slot = waiting->admit();
    if (!slot) {
      VLOG(2) << fmt::format("[udp] {} -> {} : {}", client, targetText,
                             make_error_code(Errc::tooManyWaitingDatagrams).message());
      continue;
    }
    inFlight.spawn(
        serveUdpConnectDatagram(st, conn, std::move(*slot), *target, std::move(*datagram), client));
  }
  VLOG(2) << fmt::format("[udp] {} -> {} : {}", client, requested, ended.message());

  // The stream goes when this returns: stop the datagrams still in flight and wait for them.
  st->ended = true;
  st->lock.close();
  for (udp::socket* socket : st->sockets) {
    error_code ignored;
    socket->close(ignored);
  }
  conn.cancel();
  co_await inFlight.join();
  VLOG(3) << fmt::format("[udp] {} >-< {}", client, targetText);
  co_return ended;
}

}  // namespace skeinlet
