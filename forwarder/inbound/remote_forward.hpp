// Remote port forwarding: "rtcp" and "rudp" nodes. Nothing listens here: the chain's last hop, a
// SOCKS5 server, is asked to bind the node's Addr, and what arrives there comes back through the
// chain to the node's Remote, which this side reaches. rtcp keeps one BIND (0x02) open at the
// far end at a time and hands each peer that it brings to a task of its own; rudp keeps one UDP
// tunnel (0xF3) open and answers each datagram that it carries from a socket of its own.
#pragma once

#include "config/node.hpp"
#include "core/backoff.hpp"
#include "core/constants.hpp"
#include "core/stream.hpp"
#include "outbound/dialer.hpp"
#include "wire/pellrow/socks5.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace skeinlet {

using boost::system::result;

// After a failed exchange with the far end, the next attempt waits this long.
inline constexpr std::chrono::seconds retryPause{6};
// The dial of the local target for a peer that came through a BIND.
inline constexpr std::chrono::seconds peerDialTimeout{180};

enum class RemoteForwardErrc {
  rtcpWithoutChain = 1,
  rudpWithoutChain,
  bindRefused,
  peerConnectFailure,
};
const boost::system::error_category& remoteForwardCategory();
inline error_code make_error_code(RemoteForwardErrc e) {
  return {static_cast<int>(e), remoteForwardCategory()};
}

// The time limits of a remote forwarder, and where its connections live. Tests shorten them.
struct RemoteForwardSettings {
  using duration = std::chrono::steady_clock::duration;
  duration retryPause = skeinlet::retryPause;
  // How the pauses of the chain back-off are waited out.
  ChainBackoff::Pause chainPause = ChainBackoff::sleep;
  // The wait for the far end's (first) reply, and for rudp the write of its request.
  duration replyLimit = controlDeadline;
  duration peerDialLimit = peerDialTimeout;
  // How long an rudp datagram waits for the target's answer.
  duration udpReplyWait = udpReplyTimeout;
  // The executor that each chain connection runs on, and with it an rtcp peer's relay or an
  // rudp tunnel's datagram tasks; none keeps them on the listener's.
  std::function<asio::any_io_executor()> placeConnection;
};

// The address that the far end is asked to bind: a host, or none for every address of the far
// end, and a port. Its text is host:port, or :port without a host.
struct FarAddress {
  std::optional<asio::ip::address> host;
  std::uint16_t port = 0;
  std::string text() const;
};

// How one exchange with the far end ended. No error once a peer has been handed over; a refusal
// names the address that it asked for.
struct ExchangeError {
  ExchangeError() = default;
  ExchangeError(error_code ec) : code(ec), text(ec ? ec.message() : std::string()) {}
  ExchangeError(error_code ec, std::string what) : code(ec), text(std::move(what)) {}
  explicit operator bool() const { return static_cast<bool>(code); }
  error_code code;
  std::string text;
};

// The rtcp listener: returns only when it cannot start (no chain, an address that does not
// resolve). `dialer` must outlive it.
awaitable<error_code> serveRTcpForward(Args node, const Dialer& dialer,
                                       RemoteForwardSettings settings = {});
// One BIND exchange over a connection that has reached the last hop. Once a peer has come, a
// task of its own relays it to `raddr` and owns the connection.
awaitable<ExchangeError> connectRTcpForward(StreamPtr conn, const FarAddress& laddr,
                                            const tcp::endpoint& raddr,
                                            const RemoteForwardSettings& settings);

// The rudp listener, as serveRTcpForward.
awaitable<error_code> serveRUdpForward(Args node, const Dialer& dialer,
                                       RemoteForwardSettings settings = {});
// One tunnel exchange: carries datagrams until the tunnel fails, and returns why.
awaitable<ExchangeError> connectRUdpForward(StreamPtr conn, const FarAddress& laddr,
                                            const udp::endpoint& raddr,
                                            const RemoteForwardSettings& settings);

// The node's Addr and Remote, resolved once as the forwarder starts. An IPv4 address is
// preferred where a name has both.
template <typename Protocol>
awaitable<result<FarAddress>> resolveFarAddress(const std::string& addr);
template <typename Protocol>
awaitable<result<typename Protocol::endpoint>> resolveTarget(const std::string& addr);

}  // namespace skeinlet

template <>
struct boost::system::is_error_code_enum<skeinlet::RemoteForwardErrc> : std::true_type {};
