// Listeners, connection dispatch, the buffer pools and outbound connections.
#pragma once

#include "core/pool.hpp"
#include "core/stream.hpp"
#include "config/node.hpp"

#include <boost/system/result.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace skeinlet {

using boost::system::result;

// Buffers for stream copying and the first read of each connection, and for datagrams.
BufferPool& tcpPool();
BufferPool& udpPool();

// Start-up globals: written before the first listener task starts, read-only afterwards.
struct Globals {
  std::shared_ptr<const TlsCertificate> tlsCert;
  std::vector<Args> listenArgs;
  std::vector<Args> forwardArgs;
  // The bound of each step of reaching a hop through the chain; tests shorten it.
  std::chrono::steady_clock::duration chainStepLimit = chainDialTimeout;
};
Globals& globals();

// One io_context per thread. A connection lives on one context for its whole life, so the
// tasks that serve it need no lock.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  asio::io_context& main() { return *contexts_.front(); }
  // The context for the next accepted connection, round robin.
  asio::io_context& next();
  // Runs every context until stop(); the calling thread runs the main one.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};
Runtime& runtime();
void setRuntime(Runtime* rt);

// Spawns a task that logs an exception escaping it instead of dropping it.
void spawnTask(const asio::any_io_executor& exec, awaitable<void> task);

// Opens and serves the node's listener; returns only when it cannot be opened or has stopped.
awaitable<error_code> listenAndServe(Args node);

// Serves one accepted connection by the node's protocol; the connection is closed when it returns.
// A client that has not completed its first request within `handshakeLimit` (by default
// clientHandshakeTimeout) is closed as one whose request is bad.
awaitable<void> handleConn(StreamPtr conn, Args node);
awaitable<void> handleConn(StreamPtr conn, Args node,
                           std::chrono::steady_clock::duration handshakeLimit);

// Bounds a client's handshake: everything it sends before its first request is complete. When
// the limit passes first, the connection is closed. That ends whatever read the handshake waits
// in, in whatever layer (a TLS handshake included), so the handshake's own code fails and
// reports the error that failure() gives. `conn` is looked at only when the limit passes, so
// layers put over the connection meanwhile are closed with it; it must outlive the deadline.
class HandshakeDeadline {
 public:
  HandshakeDeadline(StreamPtr& conn, std::chrono::steady_clock::duration limit);
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
  ~HandshakeDeadline() { disarm(); }

  // The handshake is over: the connection is left alone from now on.
  void disarm();
  bool expired() const;
  // The error to report for a handshake that failed with `ec`: the time-out when the limit
  // passed, since closing the connection is what made it fail.
  error_code failure(error_code ec) const;

 private:
  struct State;
  static awaitable<void> closeWhenExpired(std::shared_ptr<State> st);
  std::shared_ptr<State> state_;
};

// A connection to host:port through the chain of upstream nodes, or directly when it is empty.
awaitable<result<StreamPtr>> Connect(std::string address);
awaitable<result<StreamPtr>> connectWithChain(std::string address, const std::vector<Args>& chain);

// A connection that has reached the chain's last hop, with that hop's layers in place (their
// handshakes done); on failure nothing stays open. The first dial and each step after it, at
// whatever layer it waits, end within `stepLimit` (`chainStepLimit` when not given).
awaitable<result<StreamPtr>> forwardChain(const std::vector<Args>& chain);
awaitable<result<StreamPtr>> forwardChain(const std::vector<Args>& chain,
                                          std::chrono::steady_clock::duration stepLimit);

// Lays a hop's transport and protocol layers over a connection that reaches it, running their
// handshakes (TLS, the SOCKS5 negotiation) at once.
awaitable<result<StreamPtr>> forward(StreamPtr conn, const Args& hop);

// Asks the hop that `conn` reaches to connect onward to addr (host:port). The connection
// comes back for the caller to go on with: bytes the hop sent behind its reply come first.
awaitable<result<StreamPtr>> establish(StreamPtr conn, const std::string& addr, const Args& hop);

// A connection through a non-empty chain, asking its last hop to connect to the address.
awaitable<result<StreamPtr>> connectThroughChain(const std::string& address,
                                                 const std::vector<Args>& chain);

// A direct TCP connection to host:port within `chainDialTimeout`, or the given limit.
awaitable<result<StreamPtr>> dialTcp(const std::string& address);
awaitable<result<StreamPtr>> dialTcp(const std::string& address,
                                     std::chrono::steady_clock::duration limit);

// Splits host:port; the host keeps no brackets.
struct HostPort {
  std::string host;
  std::string port;
};
result<HostPort> splitHostPort(const std::string& address);

}  // namespace skeinlet
