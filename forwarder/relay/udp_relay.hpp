// UDP relays: a client's relay socket joined to a peer socket (UDP ASSOCIATE), and a UDP socket
// joined to a stream of framed datagrams (the 0xF1 and 0xF3 tunnels), with the small parts they
// and their servers share.
//
// Every task of one relay runs on the executor of the connection it serves, one thread, so the
// state its directions share (the client address of a relay) needs no lock.
#pragma once

#include "core/pool.hpp"
#include "core/stream.hpp"
#include "wire/pellrow/socks5.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace skeinlet {

using boost::system::result;

// Serializes the framed datagrams that several tasks write into one stream, so that a header
// is never parted from its payload. All its users run on the stream's executor.
class DatagramWriteLock {
 public:
  explicit DatagramWriteLock(const asio::any_io_executor& exec) : slot_(exec, 1) {}
  // Waits until the lock is free and takes it; false if the wait was cancelled.
  awaitable<bool> lock();
  void unlock();
  // Ends the lock's use: waiting and later lock() calls return false.
  void close() { slot_.close(); }

 private:
  asio::experimental::channel<void(error_code)> slot_;
};

// Writes one framed datagram under the stream's lock within `controlDeadline`. A write that fails
// or passes the limit closes `out`, which the other users share.
awaitable<error_code> writeFramedDatagram(Stream& out, DatagramWriteLock& lock,
                                          const pellrow::UDPDatagram& datagram);

// Relays a direct UDP ASSOCIATE between the client's relay socket and the peer socket until both
// directions have ended (the caller closes the sockets to end them); the first error of either.
// Only packets from `controlPeer`, the IP address of the control connection's client, reach
// the relay.
awaitable<error_code> transportUDP(udp::socket& relay, udp::socket& peer,
                                   asio::ip::address controlPeer);

// Joins a UDP socket to a stream of framed datagrams. In client mode the socket is a SOCKS5
// client's relay socket, which takes packets only from `controlPeer`; otherwise it is the port
// bound for 0xF3. Returns at the first error of either direction, once the other has stopped.
awaitable<error_code> tunnelUDP(udp::socket& socket, Stream& stream, bool clientMode,
                                asio::ip::address controlPeer = {});

// A UDP socket bound to `at`; none, or an unspecified host, means every local address, and
// none, or port 0, a port the system chooses.
result<udp::socket> openUdpSocket(const asio::any_io_executor& exec,
                                  const std::optional<udp::endpoint>& at);

// A UDP socket connected to `target`, so that it receives packets from the target alone.
result<udp::socket> openConnectedUdpSocket(const asio::any_io_executor& exec,
                                           const udp::endpoint& target);

// The first address of a SOCKS5 address resolved for UDP.
awaitable<result<udp::endpoint>> resolveUdp(const pellrow::Addr& addr);

// One packet from a UDP socket into a pooled buffer, `offset` bytes in. The buffer is taken
// only once the packet is there, so an idle relay holds none.
struct Packet {
  BufferPool::Buffer buffer;
  std::size_t size = 0;
  udp::endpoint from;
};
awaitable<result<Packet>> receivePacket(udp::socket& socket, std::size_t offset = 0);

// A target's answer to a datagram that came through a UDP tunnel, framed for the way back: it
// names the address that datagram named, so the far end knows whose answer it is. The packet's
// buffer goes back to its pool at once.
pellrow::UDPDatagram framedAnswer(const std::optional<pellrow::Addr>& addressed, Packet& packet);

// The form of `to` that `socket` sends to: an IPv4 address as IPv4-mapped on a dual-stack
// socket, an IPv4-mapped address as plain IPv4 on an IPv4 socket.
udp::endpoint towards(const udp::socket& socket, const udp::endpoint& to);

// The local address of a UDP socket as text.
std::string localText(const udp::socket& socket);

}  // namespace skeinlet
