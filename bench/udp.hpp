// UDP request/reply load for port forwarders: an echo origin, and senders that each send a
// small request and wait for its echo, again and again.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>

namespace loadgen {

using udp = boost::asio::ip::udp;

// Echoes every packet to its sender with `threads` threads sharing one socket; runs until the
// process is signalled.
int runUdpEchoOrigin(const udp::endpoint& listen, std::size_t threads);

struct UdpFigures {
  std::uint64_t completed = 0;  // request/reply exchanges
  std::uint64_t lost = 0;       // requests without an echo within a second
  double seconds = 0;
};
// `senders` loops, each a socket and a thread of its own, exchanging 64-byte requests with
// `target` for `seconds`.
UdpFigures runUdpExchanges(const udp::endpoint& target, std::size_t senders, double seconds);

}  // namespace loadgen
