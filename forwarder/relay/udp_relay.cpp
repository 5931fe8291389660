#include "relay/udp_relay.hpp"

#include "core/constants.hpp"
#include "core/net.hpp"
#include "core/task_group.hpp"
#include "core/time_limit.hpp"
#include "wire/socks_addr.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <functional>

namespace skeinlet {

static_assert(udpBufferSize >= pellrow::DatagramBufferSize,
              "a pooled buffer holds any datagram with its SOCKS5 header");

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
  error_code ec = written ? *written : error_code(asio::error::timed_out);
  // A write that failed or was cut short may have left part of a frame behind it, and every
  // frame after it would be misread: the stream ends instead.
  if (ec) out.close();
  co_return ec;
}

result<udp::socket> openUdpSocket(const asio::any_io_executor& exec,
                                  const std::optional<udp::endpoint>& at) {
  udp::socket socket(exec);
  if (auto ec = openDualStack(socket, everyAddressOr(at))) return ec;
  error_code ignored;
  socket.non_blocking(true, ignored);
  return socket;
}

result<udp::socket> openConnectedUdpSocket(const asio::any_io_executor& exec,
                                           const udp::endpoint& target) {
  udp::socket socket(exec);
  error_code ec;
  socket.open(target.protocol(), ec);
  if (!ec) socket.connect(target, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return ec;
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

std::string localText(const udp::socket& socket) {
  error_code ignored;
  return endpointText(socket.local_endpoint(ignored));
}

awaitable<result<Packet>> receivePacket(udp::socket& socket, std::size_t offset) {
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

// A dual-stack socket reaches IPv4 hosts at their IPv4-mapped addresses.
udp::endpoint towards(const udp::socket& socket, const udp::endpoint& to) {
  error_code ignored;
  const bool socketV6 = socket.local_endpoint(ignored).address().is_v6();
  const auto ip = to.address();
  if (socketV6 && ip.is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()), to.port()};
  }
  if (!socketV6) return {unmapped(ip), to.port()};
  return to;
}

namespace {

// A datagram too long for the path cannot go, but the ones after it can.
bool tooLong(const error_code& ec) {
  return ec == asio::error::message_size;
}

// A send of the bound port that failed for its one destination (too long, unreachable, an
// address the socket cannot send to): that datagram is dropped, the port serves on. Only a
// socket that has been closed or cancelled ends the tunnel.
bool notForThisAddress(const error_code& ec) {
  return ec && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor;
}

// The two directions of one relay or tunnel, and what they share.
struct RelayState {
  // The source of the first accepted client packet; set once, by the client direction.
  std::optional<udp::endpoint> client;
  asio::ip::address controlPeer;
  // Set when the first direction to end stops the other.
  bool stopped = false;
  std::optional<error_code> first;
};

// Runs both directions to their end; `stopOther`, when given, runs once the first has ended.
awaitable<error_code> runDirections(std::shared_ptr<RelayState> st, awaitable<error_code> a,
                                    awaitable<error_code> b, std::function<void()> stopOther) {
  auto finish = [&st, &stopOther](std::exception_ptr e, error_code ec) {
    if (e) ec = asio::error::fault;
    if (st->first) return;
    st->first = ec;
    if (stopOther) {
      st->stopped = true;
      stopOther();
    }
  };
  TaskGroup directions(co_await asio::this_coro::executor);
  directions.spawn(std::move(a), finish);
  directions.spawn(std::move(b), finish);
  co_await directions.join();
  co_return st->first.value_or(error_code{});
}

// Whether a client packet may enter: only from the control connection's host, and once the
// client address is known, only from its host.
bool acceptClientPacket(RelayState& st, const udp::endpoint& from) {
  if (!sameHost(from.address(), st.controlPeer)) return false;
  return !st.client || sameHost(from.address(), st.client->address());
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
  auto st = std::make_shared<RelayState>();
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
      // An IPv6 sender as type 4, whole: the answer must find its way back to it.
      framed.Header->Addr = socksAddrInFamily(packet->from.address(), packet->from.port());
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
      if (st->stopped) co_return asio::error::operation_aborted;
      if (notForThisAddress(ec)) {
        VLOG(2) << fmt::format("[udp-tun] {} -> {} : {}", endpointText(stream.remoteEndpoint()),
                               endpointText(*to), ec.message());
        continue;
      }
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
  auto st = std::make_shared<RelayState>();
  st->controlPeer = controlPeer;
  auto stopOther = [&socket, &stream] {
    error_code ignored;
    socket.cancel(ignored);
    stream.cancel();
  };
  co_return co_await runDirections(st, tunnelUdpToStream(socket, stream, clientMode, st),
                                   tunnelStreamToUdp(socket, stream, clientMode, st), stopOther);
}

pellrow::UDPDatagram framedAnswer(const std::optional<pellrow::Addr>& addressed, Packet& packet) {
  pellrow::UDPDatagram framed;
  framed.Header.emplace();
  framed.Header->Rsv = static_cast<std::uint16_t>(packet.size);
  framed.Header->Addr = addressed;
  framed.Data.assign(packet.buffer.data(), packet.buffer.data() + packet.size);
  packet.buffer.release();
  return framed;
}

}  // namespace skeinlet
