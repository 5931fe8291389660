// UDP through the SOCKS5 server.
//
// Every task of one client connection runs on that connection's executor, one thread, so the
// state its tasks share (the client address of a relay, the in-flight datagrams of a 0xF1
// stream) needs no lock: a value written by one task is seen whole by the next that runs.
//
// Tasks that borrow a socket or a stream from the handler's frame never outlive it: the handler
// stops them (closing or cancelling what they wait on) and waits for their end before it returns.
#include "inbound/socks5_udp.hpp"

#include "outbound/chain.hpp"
#include "inbound/socks5_server.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <functional>
#include <set>

namespace skeinlet {

// ---------------------------------------------------------------------------------------------
// Small parts.

awaitable<bool> DatagramWriteLock::lock() {
  auto [ec] = co_await slot_.async_send(error_code{}, use_nothrow);
  co_return !ec;
}

void DatagramWriteLock::unlock() {
  slot_.try_receive([](error_code) {});
}

awaitable<error_code> writeFramedDatagram(Stream& out, DatagramWriteLock& lock,
                                          const pellrow::UDPDatagram& datagram) {
  if (!co_await lock.lock()) co_return asio::error::operation_aborted;
  auto written = co_await timeLimited(datagram.Write(out), controlDeadline);
  lock.unlock();
  if (!written) co_return asio::error::timed_out;
  co_return *written;
}

bool sameHost(const asio::ip::address& a, const asio::ip::address& b) {
  auto plain = [](asio::ip::address ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()));
    }
    return ip;
  };
  return plain(a) == plain(b);
}

result<udp::socket> openUdpSocket(const asio::any_io_executor& exec,
                                  const std::optional<udp::endpoint>& at) {
  udp::socket socket(exec);
  error_code ec;
  auto bindTo = [&](const udp::endpoint& ep) {
    error_code ignored;
    socket.close(ignored);
    socket.open(ep.protocol(), ec);
    if (ec) return;
    if (ep.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ignored);
    socket.bind(ep, ec);
  };
  if (at && !at->address().is_unspecified()) {
    bindTo(*at);
  } else {
    // Every local address: both families where the machine has IPv6.
    const unsigned short port = at ? at->port() : 0;
    bindTo(udp::endpoint(asio::ip::address_v6::any(), port));
    if (ec) bindTo(udp::endpoint(asio::ip::address_v4::any(), port));
  }
  if (ec) return ec;
  error_code ignored;
  socket.non_blocking(true, ignored);
  return socket;
}

awaitable<result<udp::endpoint>> resolveUdp(const pellrow::Addr& addr) {
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] =
      co_await resolver.async_resolve(addr.Host, std::to_string(addr.Port), use_nothrow);
  if (ec) co_return ec;
  if (found.empty()) co_return asio::error::host_not_found;
  co_return found.begin()->endpoint();
}

namespace {

std::string localText(const udp::socket& socket) {
  error_code ignored;
  return endpointText(socket.local_endpoint(ignored));
}

// A dual-stack socket reaches IPv4 hosts at their IPv4-mapped addresses.
udp::endpoint towards(const udp::socket& socket, const udp::endpoint& to) {
  error_code ignored;
  const bool socketV6 = socket.local_endpoint(ignored).address().is_v6();
  const auto ip = to.address();
  if (socketV6 && ip.is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()), to.port()};
  }
  if (!socketV6 && ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), to.port()};
  }
  return to;
}

// A datagram too long for the path cannot go, but the ones after it can.
bool tooLong(const error_code& ec) {
  return ec == asio::error::message_size;
}

// One packet from a UDP socket into a pooled buffer, `offset` bytes in. The buffer is taken
// only once the packet is there, so an idle relay holds none.
struct Packet {
  BufferPool::Buffer buffer;
  std::size_t size = 0;
  udp::endpoint from;
};

awaitable<result<Packet>> receivePacket(udp::socket& socket, std::size_t offset = 0) {
  for (;;) {
    auto [wec] = co_await socket.async_wait(udp::socket::wait_read, use_nothrow);
    if (wec) co_return wec;
    Packet packet{udpPool().take()};
    error_code ec;
    packet.size = socket.receive_from(
        asio::buffer(packet.buffer.data() + offset, packet.buffer.size() - offset), packet.from, 0,
        ec);
    if (ec == asio::error::would_block) continue;
    if (ec) co_return ec;
    co_return packet;
  }
}

// The two directions of one relay or tunnel, and what they share.
struct RelayState {
  explicit RelayState(const asio::any_io_executor& exec)
      : wake(exec, asio::steady_timer::time_point::max()) {}
  // The source of the first accepted client packet; set once, by the client direction.
  std::optional<udp::endpoint> client;
  asio::ip::address controlPeer;
  // Set when the first direction to end stops the other.
  bool stopped = false;
  int running = 2;
  std::optional<error_code> first;
  asio::steady_timer wake;
};

// Runs both directions to their end; `stopOther`, when given, runs once the first has ended.
awaitable<error_code> runDirections(std::shared_ptr<RelayState> st, awaitable<error_code> a,
                                    awaitable<error_code> b, std::function<void()> stopOther) {
  auto exec = co_await asio::this_coro::executor;
  auto finish = [st, stopOther](std::exception_ptr e, error_code ec) {
    if (e) ec = asio::error::fault;
    if (!st->first) {
      st->first = ec;
      if (stopOther) {
        st->stopped = true;
        stopOther();
      }
    }
    if (--st->running == 0) st->wake.cancel();
  };
  asio::co_spawn(exec, std::move(a), finish);
  asio::co_spawn(exec, std::move(b), finish);
  while (st->running > 0) {
    st->wake.expires_at(asio::steady_timer::time_point::max());
    co_await st->wake.async_wait(use_nothrow);
  }
  co_return st->first.value_or(error_code{});
}

// Whether a client packet may enter: only from the control connection's host, and once the
// client address is known, only from its host.
bool acceptClientPacket(RelayState& st, const udp::endpoint& from) {
  if (!sameHost(from.address(), st.controlPeer)) return false;
  return !st.client || sameHost(from.address(), st.client->address());
}

// A task started by a handler, which waits for its end before the handler's frame goes.
struct Background {
  explicit Background(const asio::any_io_executor& exec)
      : wake(exec, asio::steady_timer::time_point::max()) {}
  bool finished = false;
  asio::steady_timer wake;
};

std::shared_ptr<Background> startBackground(const asio::any_io_executor& exec,
                                            awaitable<error_code> work) {
  auto bg = std::make_shared<Background>(exec);
  asio::co_spawn(exec, std::move(work), [bg](std::exception_ptr, error_code) {
    bg->finished = true;
    bg->wake.cancel();
  });
  return bg;
}

awaitable<void> join(Background& bg) {
  while (!bg.finished) {
    bg.wake.expires_at(asio::steady_timer::time_point::max());
    co_await bg.wake.async_wait(use_nothrow);
  }
}

pellrow::Reply replyWithout(std::uint8_t code) {
  pellrow::Reply reply;
  reply.Rep = code;
  return reply;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The direct UDP ASSOCIATE.

namespace {

// Client packets at the relay socket go out through the peer socket to their destination.
awaitable<error_code> relayClientDatagrams(udp::socket& relay, udp::socket& peer,
                                           std::shared_ptr<RelayState> st) {
  for (;;) {
    auto packet = co_await receivePacket(relay);
    if (!packet) co_return packet.error();
    if (!acceptClientPacket(*st, packet->from)) continue;
    if (!st->client) st->client = packet->from;
    pellrow::MemoryInput in{{packet->buffer.data(), packet->size}};
    auto datagram = pellrow::ReadUDPDatagram(in);
    if (!datagram) co_return datagram.error();
    packet->buffer.release();
    auto to = co_await resolveUdp(*datagram->Header->Addr);
    if (!to) continue;
    auto [ec, sent] =
        co_await peer.async_send_to(asio::buffer(datagram->Data), towards(peer, *to), use_nothrow);
    if (tooLong(ec)) continue;
    if (ec) co_return ec;
    VLOG(4) << fmt::format("[socks5-udp] {} >>> {} length: {}", localText(relay), endpointText(*to),
                           datagram->Data.size());
  }
}

// Answers at the peer socket go back to the client, behind a header naming their source.
awaitable<error_code> relayPeerDatagrams(udp::socket& relay, udp::socket& peer,
                                         std::shared_ptr<RelayState> st) {
  // The header of an answer is always 10 bytes: its address is type 1. The answer is read
  // behind that room, so header and payload go out as one packet without a copy.
  constexpr std::size_t headerSize = 10;
  for (;;) {
    auto packet = co_await receivePacket(peer, headerSize);
    if (!packet) co_return packet.error();
    if (!st->client) continue;
    pellrow::UDPHeader header;
    header.Addr = ToSocksAddr(packet->from);
    auto size = header.Marshal(std::span<unsigned char>(packet->buffer.data(), headerSize));
    if (!size || *size != headerSize) co_return asio::error::invalid_argument;
    auto [ec, sent] =
        co_await relay.async_send_to(asio::buffer(packet->buffer.data(), headerSize + packet->size),
                                     towards(relay, *st->client), use_nothrow);
    if (tooLong(ec)) continue;
    if (ec) co_return ec;
    VLOG(4) << fmt::format("[socks5-udp] {} <<< {} length: {}", localText(relay),
                           endpointText(packet->from), packet->size);
  }
}

}  // namespace

awaitable<error_code> transportUDP(udp::socket& relay, udp::socket& peer,
                                   asio::ip::address controlPeer) {
  auto st = std::make_shared<RelayState>(relay.get_executor());
  st->controlPeer = controlPeer;
  // A direction that fails leaves the other running: the association lives on until its
  // control connection ends.
  co_return co_await runDirections(st, relayClientDatagrams(relay, peer, st),
                                   relayPeerDatagrams(relay, peer, st), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Tunnels: a UDP socket joined to a stream of framed datagrams.

namespace {

awaitable<error_code> tunnelUdpToStream(udp::socket& socket, Stream& stream, bool clientMode,
                                        std::shared_ptr<RelayState> st) {
  for (;;) {
    auto packet = co_await receivePacket(socket);
    if (st->stopped) co_return asio::error::operation_aborted;
    if (!packet) co_return packet.error();
    if (clientMode) {
      if (!acceptClientPacket(*st, packet->from)) continue;
      pellrow::MemoryInput in{{packet->buffer.data(), packet->size}};
      auto datagram = pellrow::ReadUDPDatagram(in);
      if (!datagram) co_return datagram.error();
      packet->buffer.release();
      if (!st->client) st->client = packet->from;
      // In a stream the reserved word carries the payload length; the destination stays.
      datagram->Header->Rsv = static_cast<std::uint16_t>(datagram->Data.size());
      if (auto ec = co_await datagram->Write(stream)) co_return ec;
      VLOG(4) << fmt::format("[udp-tun] {} >>> {} length: {}", localText(socket),
                             datagram->Header->Addr->String(), datagram->Data.size());
    } else {
      pellrow::UDPDatagram framed;
      framed.Header.emplace();
      framed.Header->Rsv = static_cast<std::uint16_t>(packet->size);
      framed.Header->Addr = ToSocksAddr(packet->from);
      framed.Data.assign(packet->buffer.data(), packet->buffer.data() + packet->size);
      packet->buffer.release();
      if (auto ec = co_await framed.Write(stream)) co_return ec;
      VLOG(4) << fmt::format("[udp-tun] {} <<< {} length: {}",
                             endpointText(stream.remoteEndpoint()), endpointText(packet->from),
                             packet->size);
    }
    if (st->stopped) co_return asio::error::operation_aborted;
  }
}

awaitable<error_code> tunnelStreamToUdp(udp::socket& socket, Stream& stream, bool clientMode,
                                        std::shared_ptr<RelayState> st) {
  for (;;) {
    auto datagram = co_await pellrow::ReadUDPDatagram(stream);
    if (st->stopped) co_return asio::error::operation_aborted;
    if (!datagram) co_return datagram.error();
    if (!clientMode) {
      auto to = co_await resolveUdp(*datagram->Header->Addr);
      if (st->stopped) co_return asio::error::operation_aborted;
      if (!to) continue;
      auto [ec, sent] = co_await socket.async_send_to(asio::buffer(datagram->Data),
                                                      towards(socket, *to), use_nothrow);
      if (tooLong(ec)) continue;
      if (ec) co_return ec;
      VLOG(4) << fmt::format("[udp-tun] {} >>> {} length: {}",
                             endpointText(stream.remoteEndpoint()), endpointText(*to),
                             datagram->Data.size());
      continue;
    }
    if (!st->client) continue;
    datagram->Header->Rsv = 0;
    auto buffer = udpPool().take();
    auto size = datagram->Marshal(std::span<unsigned char>(buffer.data(), buffer.size()));
    if (!size) continue;
    auto [ec, sent] = co_await socket.async_send_to(asio::buffer(buffer.data(), *size),
                                                    towards(socket, *st->client), use_nothrow);
    if (tooLong(ec)) continue;
    if (ec) co_return ec;
    VLOG(4) << fmt::format("[udp-tun] {} <<< {} length: {}", localText(socket),
                           datagram->Header->Addr->String(), datagram->Data.size());
  }
}

}  // namespace

awaitable<error_code> tunnelUDP(udp::socket& socket, Stream& stream, bool clientMode,
                                asio::ip::address controlPeer) {
  auto st = std::make_shared<RelayState>(socket.get_executor());
  st->controlPeer = controlPeer;
  auto stopOther = [&socket, &stream] {
    error_code ignored;
    socket.cancel(ignored);
    stream.cancel();
  };
  co_return co_await runDirections(st, tunnelUdpToStream(socket, stream, clientMode, st),
                                   tunnelStreamToUdp(socket, stream, clientMode, st), stopOther);
}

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

// Asks the last hop of the chain for a UDP tunnel on a port of its choice.
awaitable<error_code> openUpstreamTunnel(Stream& chained) {
  pellrow::Request request;
  request.Cmd = pellrow::CommandUDPTunnel;
  auto written = co_await timeLimited(request.Write(chained), controlDeadline);
  if (!written) co_return asio::error::timed_out;
  if (*written) co_return *written;
  auto reply = co_await timeLimited(pellrow::ReadReply(chained), controlDeadline);
  if (!reply) co_return asio::error::timed_out;
  if (!*reply) co_return reply->error();
  if ((*reply)->Rep != pellrow::ReplySucceeded) co_return SocksServerErrc::udpAssociateRefused;
  co_return error_code{};
}

}  // namespace

awaitable<error_code> socks5UDP(const pellrow::Request& req, Stream& conn) {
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
  std::shared_ptr<Background> relaying;
  if (globals().forwardArgs.empty()) {
    auto opened = openUdpSocket(exec, std::nullopt);
    if (!opened) {
      logFailure(opened.error());
      co_return opened.error();
    }
    peer.emplace(std::move(*opened));
    VLOG(3) << fmt::format("[socks5-udp] {} <-> {}", client, target);
    relaying = startBackground(exec, transportUDP(*relay, *peer, controlPeer));
  } else {
    auto hop = co_await forwardChain(globals().forwardArgs);
    if (!hop) {
      logFailure(hop.error());
      co_return hop.error();
    }
    chained = std::move(*hop);
    if (auto ec = co_await openUpstreamTunnel(*chained)) {
      if (ec != SocksServerErrc::udpAssociateRefused) logFailure(ec);
      co_return ec;
    }
    VLOG(3) << fmt::format("[socks5-udp] {} <-> {}", client, target);
    relaying = startBackground(exec, tunnelUDP(*relay, *chained, true, controlPeer));
  }

  co_await drainControl(conn);
  VLOG(3) << fmt::format("[socks5-udp] {} >-< {}", client, target);
  // The association ends with its control connection: closing the sockets and the tunnel ends
  // the relay's directions.
  if (chained) chained->close();
  if (peer) peer->close(ignored);
  relay->close(ignored);
  co_await join(*relaying);
  co_return error_code{};
}

// ---------------------------------------------------------------------------------------------
// Command 0xF3.

awaitable<error_code> socks5TunnelUDP(const pellrow::Request& req, Stream& conn) {
  auto exec = co_await asio::this_coro::executor;
  const std::string client = endpointText(conn.remoteEndpoint());
  if (!globals().forwardArgs.empty()) {
    auto chained = co_await forwardChain(globals().forwardArgs);
    if (!chained) co_return chained.error();
    pellrow::Request onward;
    onward.Cmd = req.Cmd;
    onward.Addr = req.Addr;
    if (auto ec = co_await onward.Write(**chained)) co_return ec;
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
  explicit UdpConnectState(const asio::any_io_executor& exec)
      : lock(exec), wake(exec, asio::steady_timer::time_point::max()) {}
  DatagramWriteLock lock;
  int inFlight = 0;
  bool ended = false;
  std::set<udp::socket*> sockets;
  asio::steady_timer wake;
};

// Keeps the count of datagrams in flight, and their sockets for the end of the stream.
struct InFlight {
  InFlight(UdpConnectState& st, udp::socket& socket) : st(st), socket(socket) {
    st.sockets.insert(&socket);
  }
  ~InFlight() {
    st.sockets.erase(&socket);
    if (--st.inFlight == 0) st.wake.cancel();
  }
  UdpConnectState& st;
  udp::socket& socket;
};

awaitable<void> serveUdpConnectDatagram(std::shared_ptr<UdpConnectState> st, Stream& conn,
                                        udp::endpoint target, pellrow::UDPDatagram datagram,
                                        std::string client) {
  udp::socket socket(co_await asio::this_coro::executor);
  InFlight counted(*st, socket);
  const std::string targetText = endpointText(target);
  auto logOut = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[udp] {} -> {} : {}", client, targetText, ec.message());
  };
  auto logBack = [&](const error_code& ec) {
    VLOG(2) << fmt::format("[udp] {} <- {} : {}", client, targetText, ec.message());
  };
  error_code ec;
  socket.open(target.protocol(), ec);
  if (!ec) socket.connect(target, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return logOut(ec);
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
  pellrow::UDPDatagram framed;
  framed.Header.emplace();
  framed.Header->Rsv = static_cast<std::uint16_t>(packet.size);
  framed.Header->Addr = datagram.Header->Addr;
  framed.Data.assign(packet.buffer.data(), packet.buffer.data() + packet.size);
  (*answer)->buffer.release();
  if (auto wec = co_await writeFramedDatagram(conn, st->lock, framed)) {
    if (!st->ended) logBack(wec);
  }
}

awaitable<error_code> udpConnectThroughChain(const pellrow::Request& req, Stream& conn,
                                             const std::string& client, const std::string& target) {
  auto refuse = [&](const error_code& ec) -> awaitable<error_code> {
    VLOG(3) << fmt::format("[udp] {} -> {} : {}", client, target, ec.message());
    const auto refusal = replyWithout(pellrow::ReplyGeneralFailure);
    co_await refusal.Write(conn);
    co_return ec;
  };
  auto chained = co_await forwardChain(globals().forwardArgs);
  if (!chained) co_return co_await refuse(chained.error());
  pellrow::Request onward;
  onward.Cmd = req.Cmd;
  onward.Addr = req.Addr;
  if (auto ec = co_await onward.Write(**chained)) co_return co_await refuse(ec);
  VLOG(3) << fmt::format("[udp] {} <-> {}", client, target);
  auto ec = co_await Transport(conn, **chained);
  VLOG(3) << fmt::format("[udp] {} >-< {}", client, target);
  co_return ec;
}

}  // namespace

awaitable<error_code> udpConnect(const pellrow::Request& req, Stream& conn) {
  auto exec = co_await asio::this_coro::executor;
  const std::string client = endpointText(conn.remoteEndpoint());
  const std::string requested = req.Addr->String();
  if (!globals().forwardArgs.empty()) {
    co_return co_await udpConnectThroughChain(req, conn, client, requested);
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
  error_code ended;
  for (;;) {
    auto datagram = co_await pellrow::ReadUDPDatagram(conn);
    if (!datagram) {
      ended = datagram.error();
      break;
    }
    ++st->inFlight;
    spawnTask(exec, serveUdpConnectDatagram(st, conn, *target, std::move(*datagram), client));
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
  while (st->inFlight > 0) {
    st->wake.expires_at(asio::steady_timer::time_point::max());
    co_await st->wake.async_wait(use_nothrow);
  }
  VLOG(3) << fmt::format("[udp] {} >-< {}", client, targetText);
  co_return ended;
}

}  // namespace skeinlet
