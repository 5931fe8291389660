#include "inbound/udp_forward.hpp"

#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/task_group.hpp"
#include "core/waiting_datagrams.hpp"
#include "outbound/socks5_hop.hpp"
#include "relay/udp_relay.hpp"
#include "wire/pellrow/socks5.hpp"
#include "wire/socks_addr.hpp"

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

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
// The same for a packet's addresses, put into words only when the record is written.
void logOut(const udp::endpoint& from, const udp::endpoint& to, const error_code& ec) {
  if (VLOG_IS_ON(2)) logOut(endpointText(from), endpointText(to), ec);
}
void logBack(const udp::endpoint& from, const udp::endpoint& to, const error_code& ec) {
  if (VLOG_IS_ON(2)) logBack(endpointText(from), endpointText(to), ec);
}

// ---------------------------------------------------------------------------------------------
// Direct mode: a task and a socket of its own for each packet.

// The node's socket as the packets' tasks reach it from whatever thread they run on: a
// descriptor of its own for the same socket, so that a reply leaves from the address the sender
// used. It is never registered with an io_context, so its sends take no lock and wake no
// thread, and it lives as long as the last task that holds it.
class ReplySocket {
 public:
  static result<std::shared_ptr<const ReplySocket>> of(udp::socket& node) {
    const int fd = ::fcntl(node.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return error_code(errno, boost::system::system_category());
    return std::make_shared<const ReplySocket>(fd);
  }
  explicit ReplySocket(int fd) : fd_(fd) {}
  ReplySocket(const ReplySocket&) = delete;
  ReplySocket& operator=(const ReplySocket&) = delete;
  ~ReplySocket() { ::close(fd_); }

  // Sends without waiting: a send buffer too full to take the reply drops it, as the network
  // may drop any datagram.
  error_code sendTo(const void* data, std::size_t size, const udp::endpoint& to) const {
    if (::sendto(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size()) < 0)
      return error_code(errno, boost::system::system_category());
    return {};
  }

 private:
  int fd_;
};

// A socket of the target's family on a port the system chooses at the first send.
result<udp::socket> openPacketSocket(const asio::any_io_executor& exec, const udp::endpoint& to) {
  udp::socket socket(exec);
  error_code ec;
  socket.open(to.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return ec;
  return socket;
}

// The first packet to reach `socket` within `wait`: its bytes and source. The buffer is taken
// only once the packet is there, so a datagram that waits for its answer holds none.
struct Answer {
  BufferPool::Buffer buffer;
  std::size_t size = 0;
  udp::endpoint from;
};
awaitable<result<Answer>> firstAnswer(udp::socket& socket,
                                      std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(socket.get_executor(), wait);
  for (;;) {
    // The readiness wait and the timer race as plain operations: no task is started for either.
    auto [order, rec, tec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(udp::socket::wait_read, asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return error_code(asio::error::timed_out);
    if (rec) co_return rec;
    Answer answer{udpPool().take()};
    error_code ec;
    answer.size = socket.receive_from(answer.buffer.buffer(), answer.from, 0, ec);
    if (ec == asio::error::would_block) continue;
    if (ec) co_return ec;
    co_return answer;
  }
}

awaitable<void> handleUdpForwardLocal(const ReplySocket& node, udp::endpoint sender,
                                      udp::endpoint raddr, std::span<const unsigned char> payload,
                                      std::chrono::steady_clock::duration replyWait) {
  auto lconn = openPacketSocket(co_await asio::this_coro::executor, raddr);
  if (!lconn) co_return logOut(sender, raddr, lconn.error());
  error_code sec;
  lconn->send_to(asio::buffer(payload.data(), payload.size()), raddr, 0, sec);
  if (sec == asio::error::would_block) {
    std::tie(sec, std::ignore) = co_await lconn->async_send_to(
        asio::buffer(payload.data(), payload.size()), raddr, use_nothrow);
  }
  if (sec) co_return logOut(sender, raddr, sec);
  VLOG(4) << fmt::format("[udp] {} >>> {} length {}", endpointText(sender), endpointText(raddr),
                         payload.size());

  // The first answer, from whatever source, within the wait; later ones go with the socket.
  auto answer = co_await firstAnswer(*lconn, replyWait);
  if (!answer) co_return logBack(sender, raddr, answer.error());
  VLOG(4) << fmt::format("[udp] {} <<< {} length {}", endpointText(sender),
                         endpointText(answer->from), answer->size);
  // Back through the node's own socket, so that it comes from the address the sender used.
  if (auto bec = node.sendTo(answer->buffer.data(), answer->size, sender)) {
    logBack(sender, raddr, bec);
  }
}

// The task of one packet, on whichever thread the node placed it. It holds the node's reply
// socket, its slot among the node's waiting datagrams and a copy of the payload of the packet's
// own size, so that the node's receive buffer is free for the next packet at once.
awaitable<void> handleUdpPacket(std::shared_ptr<const ReplySocket> node,
                                WaitingDatagrams::Slot slot, udp::endpoint sender,
                                udp::endpoint raddr, std::vector<unsigned char> payload,
                                std::chrono::steady_clock::duration replyWait) {
  co_await handleUdpForwardLocal(*node, sender, raddr, payload, replyWait);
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

// A packet read from the node's socket whose task has not started yet.
struct HeldPacket {
  udp::endpoint sender;
  std::vector<unsigned char> payload;
};

// Reads the node's socket while packets are there and only then waits for it to become readable,
// handing each packet to a task of its own. A packet that has others behind it goes to the
// executor the settings place it on; the last one before the socket runs dry is served on the
// node's own, which is otherwise idle then, so that a lone sender's exchanges cross no thread.
// After a batch the loop lets the other tasks of its executor run.
awaitable<error_code> serveDirect(udp::socket& socket, const UdpNode& node,
                                  const UdpForwardSettings& settings) {
  auto exec = co_await asio::this_coro::executor;
  auto replies = ReplySocket::of(socket);
  if (!replies) {
    logOut(node.laddrText, node.raddrText, replies.error());
    co_return replies.error();
  }
  const auto waiting = WaitingDatagrams::make();
  auto start = [&](const asio::any_io_executor& place, HeldPacket packet) {
    auto slot = waiting->admit();
    if (!slot) return logOut(packet.sender, node.raddr, Errc::tooManyWaitingDatagrams);
    spawnTask(place, handleUdpPacket(*replies, std::move(*slot), packet.sender, node.raddr,
                                     std::move(packet.payload), settings.replyWait));
  };
  constexpr int batch = 64;
  const auto buffer = udpPool().take();
  std::optional<HeldPacket> held;
  RepeatedErrorPause pause;
  int read = 0;
  while (socket.is_open()) {
    udp::endpoint sender;
    error_code ec;
    const std::size_t size = socket.receive_from(buffer.buffer(), sender, 0, ec);
    if (ec == asio::error::would_block) {
      if (held) start(exec, std::move(*std::exchange(held, std::nullopt)));
      read = 0;
      std::tie(ec) = co_await socket.async_wait(udp::socket::wait_read, use_nothrow);
      if (!ec) continue;
    }
    if (!socket.is_open()) break;
    if (ec) {
      logOut(node.laddrText, node.raddrText, ec);
      co_await pause.after(ec);
      continue;
    }
    pause.succeeded();
    if (held) start(settings.placePacket ? settings.placePacket() : exec, std::move(*held));
    held = HeldPacket{sender, {buffer.data(), buffer.data() + size}};
    if (++read == batch) {
      start(exec, std::move(*std::exchange(held, std::nullopt)));
      read = 0;
      co_await asio::post(exec, asio::use_awaitable);
    }
  }
  co_return error_code{};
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
    co_return co_await serveDirect(*socket, addresses, settings);
  } else {
    co_await serveThroughTunnels(*socket, addresses, dialer, settings);
  }
  co_return error_code{};
}

awaitable<error_code> listenAndServeUdpForward(Args node, const Dialer& dialer) {
  co_return co_await listenAndServeUdpForward(std::move(node), dialer, UdpForwardSettings{});
}

}  // namespace skeinlet
