// Loopback sockets for tests: blocking, every wait bounded.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace skeintest {

using namespace std::chrono_literals;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();
  void shutdownSend();
  // Closes with a reset instead of an orderly end.
  void reset();

  bool sendAll(std::string_view bytes);
  // Whatever arrives within the limit (empty on end of stream or time-out).
  std::string recvSome(std::chrono::milliseconds limit = 5s);
  // Exactly n bytes, or fewer if the stream ends or the limit passes.
  std::string recvExactly(std::size_t n, std::chrono::milliseconds limit = 5s);
  // Everything until the peer ends its sending direction (or the limit passes).
  std::string recvUntilClose(std::chrono::milliseconds limit = 5s);
  // How the peer's sending ends: in order, with a reset, or not within the limit.
  enum class End { orderly, reset, none };
  // Everything until the peer's sending ends, and how it ended.
  std::pair<std::string, End> recvUntilEnd(std::chrono::milliseconds limit = 10s);
  // Bytes up to and including the first "\r\n\r\n".
  std::string recvHead(std::chrono::milliseconds limit = 5s);
  // True when the peer ended or reset the connection within the limit (no bytes arrive).
  bool peerClosed(std::chrono::milliseconds limit = 5s);

 private:
  int fd_ = -1;
};

// The socket address of an IP literal (IPv6 when it holds a colon) and a port; `len` gets its
// size.
sockaddr_storage loopbackAddress(const std::string& host, int port, socklen_t& len);

// Moves the calling process into a network namespace of its own with loopback up, so that a
// name lookup by it or by the programs it starts cannot leave the machine; false where that is
// not allowed (the caller then leaves such lookups out).
bool privateNetwork();

// `size` bytes of a transfer, the same for the same seed, so that what arrived can be compared.
std::string randomBytes(std::size_t size, unsigned seed);

// A loopback port, TCP and UDP, that nothing uses at the moment of the call and that no other
// test process is handed while this one runs.
int freePort();
Socket connectTo(int port, const std::string& host = "127.0.0.1");
// Waits until something accepts connections on the port.
bool waitListening(int port, std::chrono::milliseconds limit = 10s,
                   const std::string& host = "127.0.0.1");

// A TCP server on a loopback port; each accepted connection is served by `handler` on a thread
// of its own. Ends its threads when destroyed.
class Origin {
 public:
  using Handler = std::function<void(Socket&)>;
  explicit Origin(Handler handler, const std::string& host = "127.0.0.1");
  ~Origin();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> openFds_;
  std::thread acceptThread_;
};

}  // namespace skeintest
