#include "inbound/udp_forward.hpp"

#include "core/net.hpp"
#include "core/task_group.hpp"
#include "core/time_limit.hpp"
#include "outbound/socks5_hop.hpp"
#include "relay/udp_relay.hpp"
#include "wire/pellrow/socks5.hpp"
#include "wire/socks_addr.hpp"

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace skeinlet {

namespace {

// Datagrams waiting between the node's socket and the tunnel, in either direction. Every
// offer is non-blocking: a full queue drops the datagram, so neither the socket nor the tunnel
// ever waits for a slow consumer.
using Datagrams = asio::experimental::channel<void(error_code, pellrow::UDPDatagram)>;
constexpr std::size_t udpQueueCapacity = 32;

// A signal of one tunnel: closed when the tunnel ends; nothing is ever sent on it.
using TunnelEnd = asio::experimental::channel<void(error_code)>;

// The addresses of a udp node, resolved once, with the texts its log records show.
struct UdpNode {
  udp::endpoint laddr;
  udp::endpoint raddr;
  std::string laddrText;
  std::string raddrText;
};

// The texts of the log records shared by several steps.
void logOut(const std::string& from, const std::string& to, const error_code& ec) {
  VLOG(2) << fmt::format("[udp] {} -> {} : {}", from, to, ec.message());
}
void logBack(const std::string& from, const std::string& to, const error_code& ec) {
  VLOG(2) << fmt::format("[udp] {} <- {} : {}", from, to, ec.message());
}

// ---------------------------------------------------------------------------------------------
// Direct mode: a task and a socket of its own for each packet.

awaitable<void> handleUdpForwardLocal(udp::socket& node, udp::endpoint sender, udp::endpoint raddr,
                                      Packet packet,
                                      std::chrono::steady_clock::duration replyWait) {
  const std::string from = endpointText(sender);
  const std::string to = endpointText(raddr);
  auto lconn = openUdpSocket(co_await asio::this_coro::executor, std::nullopt);
  if (!lconn) co_return logOut(from, to, lconn.error());
  auto [sec, sent] = co_await lconn->async_send_to(asio::buffer(packet.buffer.data(), packet.size),
                                                   towards(*lconn, raddr), use_nothrow);
  if (sec) co_return logOut(from, to, sec);
  VLOG(4) << fmt::format("[udp] {} >>> {} length {}", from, to, packet.size);
  // The packet has gone: its buffer is not held through the wait for the answer.
  packet.buffer.release();

  // The first answer, from whatever source, within the wait; later ones go with the socket.
  auto answer = co_await timeLimited(receivePacket(*lconn), replyWait);
  if (!answer) co_return logBack(from, to, asio::error::timed_out);
  if (!*answer) co_return logBack(from, to, answer->error());
  const Packet& reply = **answer;
  VLOG(4) << fmt::format("[udp] {} <<< {} length {}", from, endpointText(reply.from), reply.size);
  // Back through the node's own socket, so that it comes from the address the sender used.
  auto [bec, back] = co_await node.async_send_to(asio::buffer(reply.buffer.data(), reply.size),
                                                 sender, use_nothrow);
  if (bec) logBack(from, to, bec);
}

awaitable<void> handleUdpPacket(udp::socket& node, udp::endpoint raddr, Packet packet,
                                std::chrono::steady_clock::duration replyWait) {
  const udp::endpoint sender = packet.from;
  co_await handleUdpForwardLocal(node, sender, raddr, std::move(packet), replyWait);
}

// The next packet at the node's socket; none once the socket is closed. A failed read is logged
// and reading goes on: one transient error must not stop the node for good.
awaitable<std::optional<Packet>> nextPacket(udp::socket& socket, const UdpNode& node,
                                            RepeatedErrorPause& pause) {
  while (socket.is_open()) {
    auto packet = co_await receivePacket(socket);
    if (packet) {
      pause.succeeded();
      co_return std::move(*packet);
    }
    logOut(node.laddrText, node.raddrText, packet.error());
    co_await pause.after(packet.error());
  }
  co_return std::nullopt;
}

awaitable<void> serveDirect(udp::socket& socket, const UdpNode& node,
                            const UdpForwardSettings& settings) {
  auto exec = co_await asio::this_coro::executor;
  RepeatedErrorPause pause;
  while (auto packet = co_await nextPacket(socket, node, pause)) {
    spawnTask(exec, handleUdpPacket(socket, node.raddr, std::move(*packet), settings.replyWait));
  }
}

// ---------------------------------------------------------------------------------------------
// Tunnel mode: the packets of every local sender through one tunnel at a time.

// Local packets into `rChan`, each named by its sender.
awaitable<void> readUdpForwardPackets(udp::socket& socket, const UdpNode& node, Datagrams& rChan) {
  RepeatedErrorPause pause;
  while (auto packet = co_await nextPacket(socket, node, pause)) {
    // The record keeps a buffer of the packet's own size, not a pooled one: it may wait in
    // the queue for a tunnel a long while.
    pellrow::UDPDatagram datagram;
    datagram.Header.emplace();
    datagram.Header->Rsv = static_cast<std::uint16_t>(packet->size);
    datagram.Header->Addr = socksAddrInFamily(packet->from.address(), packet->from.port());
    datagram.Data.assign(packet->buffer.data(), packet->buffer.data() + packet->size);
    packet->buffer.release();
    (void)rChan.try_send(error_code{}, std::move(datagram));
  }
}

// The local sender a datagram from the tunnel names. Only an IP address names one: the far end
// returns the address that went with the request, and a name is never looked up here.
result<udp::endpoint> localSender(const pellrow::UDPDatagram& datagram) {
  if (!datagram.Header || !datagram.Header->Addr) return error_code(asio::error::invalid_argument);
  const pellrow::Addr& addr = *datagram.Header->Addr;
  error_code ec;
  auto ip = asio::ip::make_address(addr.Host, ec);
  if (ec) return ec;
  return udp::endpoint(ip, addr.Port);
}

// Replies from `wChan` to their local senders. A failed send drops that reply alone.
awaitable<void> writeUdpForwardReplies(Datagrams& wChan, const UdpNode& node, udp::socket& socket) {
  RepeatedErrorPause pause;
  for (;;) {
    auto [ec, datagram] = co_await wChan.async_receive(use_nothrow);
    if (ec) co_return;
    auto to = localSender(datagram);
    if (!to) {
      logBack(node.laddrText, node.raddrText, to.error());
      continue;
    }
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(datagram.Data),
                                                     towards(socket, *to), use_nothrow);
    if (sec) {
      logBack(node.laddrText, node.raddrText, sec);
      co_await pause.after(sec);
      continue;
    }
    pause.succeeded();
  }
}

// A tunnel through the chain whose last hop carries datagrams to and from `raddr` (0xF1).
awaitable<result<StreamPtr>> prepareUdpConnectTunnel(const udp::endpoint& raddr,
                                                     const Dialer& dialer) {
  auto tun = co_await dialer.forwardChain();
  if (!tun) co_return tun.error();
  // The target by its exact address: an IPv6 one too, which the far end reads like any other.
  if (auto ec =
          co_await openUdpConnectTunnel(**tun, socksAddrInFamily(raddr.address(), raddr.port())))
    co_return ec;
  co_return std::move(*tun);
}

// `rChan` into the tunnel until the tunnel ends or a write fails.
awaitable<error_code> sendTunnelDatagrams(Datagrams& rChan, Stream& tun, const UdpNode& node,
                                          TunnelEnd& rExit) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto next = co_await (rChan.async_receive(use_nothrow) || rExit.async_receive(use_nothrow));
    if (next.index() == 1) co_return asio::error::operation_aborted;
    auto [ec, datagram] = std::get<0>(std::move(next));
    if (ec) co_return ec;
    if (auto wec = co_await datagram.Write(tun)) {
      if (rExit.is_open()) logOut(node.laddrText, node.raddrText, wec);
      co_return wec;
    }
    VLOG(4) << fmt::format("[udp-tun] {} >>> {} length: {}", node.laddrText, node.raddrText,
                           datagram.Data.size());
  }
}

// The tunnel into `wChan` until a read fails.
awaitable<error_code> receiveTunnelDatagrams(Stream& tun, const UdpNode& node, Datagrams& wChan,
                                             TunnelEnd& rExit) {
  for (;;) {
    auto datagram = co_await pellrow::ReadUDPDatagram(tun);
    if (!datagram) {
      if (rExit.is_open()) logBack(node.laddrText, node.raddrText, datagram.error());
      co_return datagram.error();
    }
    const std::size_t size = datagram->Data.size();
    if (wChan.try_send(error_code{}, std::move(*datagram))) {
      VLOG(4) << fmt::format("[udp-tun] {} <<< {} length: {}", node.laddrText, node.raddrText,
                             size);
    }
  }
}

// Opens one tunnel, pausing by the back-off after each failed attempt, and runs it until its
// sender or its receiver stops.
awaitable<void> handleUdpForwardTunnel(const UdpNode& node, Datagrams& rChan, Datagrams& wChan,
                                       const Dialer& dialer, const UdpForwardSettings& settings) {
  ChainBackoff backoff(settings.backoffPause);
  StreamPtr tun;
  for (;;) {
    auto made = co_await prepareUdpConnectTunnel(node.raddr, dialer);
    if (made) {
      tun = std::move(*made);
      break;
    }
    logOut(node.laddrText, node.raddrText, made.error());
    co_await backoff.afterFailure();
  }
  VLOG(3) << fmt::format("[udp] {} <-> {}", node.laddrText, node.raddrText);

  auto exec = co_await asio::this_coro::executor;
  TunnelEnd rExit(exec);
  // The first of the two to stop ends the tunnel: closing it fails the other's read or write,
  // and closing rExit ends the sender's wait for a datagram.
  auto stopTunnel = [&tun, &rExit](std::exception_ptr, error_code) {
    if (!rExit.is_open()) return;
    rExit.close();
    tun->close();
  };
  TaskGroup directions(exec);
  directions.spawn(sendTunnelDatagrams(rChan, *tun, node, rExit), stopTunnel);
  directions.spawn(receiveTunnelDatagrams(*tun, node, wChan, rExit), stopTunnel);
  co_await directions.join();
  VLOG(3) << fmt::format("[udp] {} >-< {}", node.laddrText, node.raddrText);
}

awaitable<void> serveThroughTunnels(udp::socket& socket, const UdpNode& node, const Dialer& dialer,
                                    const UdpForwardSettings& settings) {
  auto exec = co_await asio::this_coro::executor;
  // Both queues outlive each tunnel: packets that arrive while none is up wait for the next.
  Datagrams rChan(exec, udpQueueCapacity);
  Datagrams wChan(exec, udpQueueCapacity);
  TaskGroup sides(exec);
  sides.spawn(readUdpForwardPackets(socket, node, rChan));
  sides.spawn(writeUdpForwardReplies(wChan, node, socket));
  while (socket.is_open()) co_await handleUdpForwardTunnel(node, rChan, wChan, dialer, settings);
  rChan.close();
  wChan.close();
  co_await sides.join();
}

}  // namespace

awaitable<error_code> listenAndServeUdpForward(Args node, const Dialer& dialer,
                                               UdpForwardSettings settings) {
  auto laddr = co_await resolveUdpAddr(node.Addr);
  if (!laddr) co_return laddr.error();
  auto raddr = co_await resolveUdpAddr(node.Remote);
  if (!raddr) co_return raddr.error();
  const UdpNode addresses{*laddr, *raddr, endpointText(*laddr), endpointText(*raddr)};
  auto socket = openUdpSocket(co_await asio::this_coro::executor, *laddr);
  if (!socket) {
    logOut(addresses.laddrText, addresses.raddrText, socket.error());
    co_return socket.error();
  }
  if (dialer.direct()) {
    co_await serveDirect(*socket, addresses, settings);
  } else {
    co_await serveThroughTunnels(*socket, addresses, dialer, settings);
  }
  co_return error_code{};
}

awaitable<error_code> listenAndServeUdpForward(Args node, const Dialer& dialer) {
  co_return co_await listenAndServeUdpForward(std::move(node), dialer, UdpForwardSettings{});
}

}  // namespace skeinlet
