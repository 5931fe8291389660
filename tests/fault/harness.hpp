// Helpers for tests that run the built forwarder as a process on loopback and push it around:
// the process itself with its descriptor, memory and CPU figures from /proc, and coroutine
// clients and origins that run on one io_context in the test process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <boost/asio.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace faulttest {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;
using tcp = asio::ip::tcp;
template <typename T>
using awaitable = asio::awaitable<T>;
using namespace std::chrono_literals;
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Sanitizers keep freed memory in quarantine and add their own mappings, so resident memory
// says nothing about leaks there; descriptors still do.
#if defined(__SANITIZE_THREAD__)
#define SKEIN_FAULT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKEIN_FAULT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SKEIN_FAULT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKEIN_FAULT_ASAN 1
#endif
#endif
#if defined(SKEIN_FAULT_TSAN)
inline constexpr bool threadSanitized = true;
#else
inline constexpr bool threadSanitized = false;
#endif
#if defined(SKEIN_FAULT_TSAN) || defined(SKEIN_FAULT_ASAN)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Raises this process's descriptor limit towards `wanted` (the hard limit too, where the
// process may); returns the soft limit now in force.
rlim_t raiseDescriptorLimit(rlim_t wanted);

// A port on 127.0.0.1 that nothing listened on a moment ago.
unsigned short freeLoopbackPort();

struct ProcessFigures {
  int descriptors = -1;
  long rssKiB = -1;
  double cpuSeconds = -1;  // user and system time so far
};
ProcessFigures figuresOf(pid_t pid);

// The built forwarder with one automatic-detection listener on 127.0.0.1. The process is
// killed when the object goes away.
class Forwarder {
 public:
  struct Options {
    rlim_t descriptorLimit = 0;  // soft and hard limit of the child; 0 keeps the test's own
    std::vector<std::string> extraArgs;
  };
  Forwarder() : Forwarder(Options{}) {}
  explicit Forwarder(Options options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // False when the process did not come up listening within the time limit.
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool running();
  void kill();
  ProcessFigures figures() const { return figuresOf(pid_); }
  // Waits until the process holds at most `count` descriptors; false when it still holds
  // more after `limit`.
  bool waitForDescriptorsAtMost(int count, std::chrono::milliseconds limit) const;
  // Descriptors once the process is idle: measured after start, once stable.
  int idleDescriptors() const { return idleDescriptors_; }
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  bool started_ = false;
  int idleDescriptors_ = -1;
  std::string stderrPath_;
};

// Runs `task` on `ctx` until it finishes or `limit` passes; nothing when it did not finish.
template <typename T>
std::optional<T> runFor(asio::io_context& ctx, awaitable<T> task, std::chrono::milliseconds limit) {
  std::optional<T> outcome;
  bool done = false;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    done = true;
    if (!e) outcome = std::move(value);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  ctx.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_until(deadline);
  }
  return outcome;
}

// Deterministic bytes for a connection, and a digest to compare what arrived with them.
std::string payload(std::size_t size, std::uint32_t seed);
std::uint64_t digest(std::string_view bytes);

// A local target on 127.0.0.1 that serves every connection the same way.
class Origin {
 public:
  enum class Mode {
    echo,   // sends back everything, half-closes after the peer did
    reset,  // reads the first bytes, then resets the connection
    stall,  // accepts and then neither reads nor writes, until released
  };
  Origin(asio::io_context& ctx, Mode mode);
  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const { return accepted_; }
  // Closes every connection a stalling origin holds.
  void release();

 private:
  awaitable<void> acceptLoop();
  awaitable<void> serve(tcp::socket socket);
  tcp::acceptor acceptor_;
  Mode mode_;
  unsigned short port_ = 0;
  std::size_t accepted_ = 0;
  std::vector<tcp::socket> held_;
};

// A connection to the proxy that asked for a tunnel with CONNECT and got the 200 reply.
awaitable<result<tcp::socket>> openTunnel(unsigned short proxyPort, std::string target);

// The proxy's reply to a CONNECT request for `target`, as received until the proxy closed or
// the head ended; the socket is closed afterwards.
awaitable<std::string> connectReply(unsigned short proxyPort, std::string target);

// Sends `bytes` through an echoing tunnel while reading the echo; true when exactly the same
// bytes came back. The sending direction is half-closed at the end.
awaitable<bool> echoThrough(tcp::socket& socket, std::string bytes);

// A tunnel through the proxy to the origin that carries `size` bytes both ways intact.
awaitable<bool> tunnelWorks(unsigned short proxyPort, std::string target, std::size_t size,
                            std::uint32_t seed);

// Closes with a reset instead of an orderly end.
void resetConnection(tcp::socket& socket);

// Waits until the peer ends the connection (end of stream or reset), draining what arrives.
awaitable<bool> waitForEnd(tcp::socket& socket);

}  // namespace faulttest
