// The forwarder's version and the time and size limits that several layers share, one value
// each wherever they are used.
#pragma once

#include <chrono>
#include <cstddef>

namespace skeinlet {

inline constexpr const char* programVersion = "2.1";
inline constexpr std::chrono::seconds keepAlivePeriod{180};
inline constexpr std::chrono::seconds chainDialTimeout{90};
inline constexpr std::size_t relayBufferSize = 32768;
// A relay through a layer that transforms every byte (a cipher) moves larger spans: the layer's
// cost per call and the system calls per byte both shrink.
inline constexpr std::size_t largeRelayBufferSize = 262144;
inline constexpr std::size_t httpReaderSize = 4096;
// Room for any UDP payload (at most 65535 bytes) with the longest SOCKS5 header (262 bytes) in
// front, so that no datagram is ever cut short by the read.
inline constexpr std::size_t udpBufferSize = 65536 + 262;
// How long a client may take from connecting to its first complete request: the HTTP request
// head, or the SOCKS5 method offer, user/password step and request (for the listeners still to
// come, the shadowsocks header or the websocket upgrade). Generous, as in common proxies: it
// only ends connections that hold resources and never get to the point.
inline constexpr std::chrono::minutes clientHandshakeTimeout{5};
// The wait for one answer to a 0xF1 datagram.
inline constexpr std::chrono::seconds udpReplyTimeout{60};
// Set-up exchanges of tunnels, and each framed answer written on a shared stream.
inline constexpr std::chrono::seconds controlDeadline{90};

}  // namespace skeinlet
