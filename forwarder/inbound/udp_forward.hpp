// Local UDP forwarding: a "udp" node relays every packet sent to its address to the node's one
// target and sends the target's answers back from the node's own address. Without a chain each
// packet goes out from a socket of its own; with one, the packets of every local sender travel
// through one tunnel at a time, a connection through the chain on which the last hop, a SOCKS5
// server, carries framed datagrams to and from the target (command 0xF1).
#pragma once

#include "config/node.hpp"
#include "core/backoff.hpp"
#include "core/constants.hpp"
#include "core/stream.hpp"
#include "outbound/dialer.hpp"

#include <chrono>
#include <functional>

namespace skeinlet {

// The waits of a udp node, which tests shorten.
struct UdpForwardSettings {
  // How long a packet waits for the target's answer (without a chain).
  std::chrono::steady_clock::duration replyWait = udpReplyTimeout;
  // How the back-off between failed tunnel attempts is waited out.
  ChainBackoff::Pause backoffPause = ChainBackoff::sleep;
  // The executor that the task of each packet runs on (without a chain); none keeps the tasks
  // on the node's own.
  std::function<asio::any_io_executor()> placePacket;
};

// Serves a udp node; returns only when it cannot start (an address that does not resolve, a
// socket that cannot be bound). `dialer` must outlive the node.
awaitable<error_code> listenAndServeUdpForward(Args node, const Dialer& dialer,
                                               UdpForwardSettings settings);
awaitable<error_code> listenAndServeUdpForward(Args node, const Dialer& dialer);

}  // namespace skeinlet
