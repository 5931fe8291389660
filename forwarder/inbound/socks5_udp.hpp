// UDP through the SOCKS5 server: UDP ASSOCIATE (0x03), UDP to one target framed in the
// connection (0xF1), and a bound UDP port carried framed in the connection (0xF3).
#pragma once

#include "wire/pellrow/socks5.hpp"
#include "core/stream.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <chrono>
#include <optional>

namespace skeinlet {

using boost::system::result;

// The wait for one answer to a 0xF1 datagram.
inline constexpr std::chrono::seconds udpReplyTimeout{60};
// Set-up exchanges of tunnels, and each framed answer written on a shared stream.
inline constexpr std::chrono::seconds controlDeadline{90};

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

// Writes one framed datagram under the stream's lock within `controlDeadline`.
awaitable<error_code> writeFramedDatagram(Stream& out, DatagramWriteLock& lock,
                                          const pellrow::UDPDatagram& datagram);

// Command 0x03. Lives until the client's control connection fails or closes.
awaitable<error_code> socks5UDP(const pellrow::Request& req, Stream& conn);
// Command 0xF1: every framed datagram goes to the request's one target.
awaitable<error_code> udpConnect(const pellrow::Request& req, Stream& conn);
// Command 0xF3. An error means the tunnel could not be set up: the caller answers it.
awaitable<error_code> socks5TunnelUDP(const pellrow::Request& req, Stream& conn);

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

// The first address of a SOCKS5 address resolved for UDP.
awaitable<result<udp::endpoint>> resolveUdp(const pellrow::Addr& addr);

// Two IP addresses compared as IPv4 when either is an IPv4-mapped IPv6 address.
bool sameHost(const asio::ip::address& a, const asio::ip::address& b);

}  // namespace skeinlet
