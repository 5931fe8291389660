// The origin server of the benchmark: the far end of every tunnel.
//
// The first byte a client sends picks what the origin does with the connection:
//   'S'  source: sends bytes as fast as the path takes them, until the client goes away;
//   'E'  echo: reads a message of echoMessageSize bytes (the 'E' included), sends it back and
//        closes first, so the TIME_WAIT of the exchange sits on the server side and the
//        client's ports stay free;
//   'I'  idle: answers one byte (idleAck) so the client knows the path is open end to end,
//        then only waits for the client to close;
//   'G'  HTTP: the connection carries GET requests (in origin or absolute form, from an HTTP
//        load generator such as wrk); each gets a short answer, and the connection stays open
//        for the next one.
#pragma once

#include "contexts.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace loadgen {

namespace originMode {
inline constexpr char source = 'S';
inline constexpr char echo = 'E';
inline constexpr char idle = 'I';
inline constexpr char http = 'G';
}  // namespace originMode

inline constexpr std::size_t echoMessageSize = 64;
inline constexpr char idleAck = 'i';

// Accepts on `acceptor` (run on the first context) and serves each connection on the next
// context, round robin. Returns when the acceptor is closed.
asio::awaitable<void> serveOrigin(asio::ip::tcp::acceptor& acceptor, Contexts& contexts);

}  // namespace loadgen
