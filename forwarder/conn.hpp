// Listeners, connection dispatch, the buffer pools and outbound connections.
#pragma once

#include "pool.hpp"
#include "stream.hpp"
#include "util.hpp"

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
awaitable<void> handleConn(StreamPtr conn, Args node);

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
