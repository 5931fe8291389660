/*
 * Measures UDP round trips with blocking sockets on plain threads. On the origin side, all threads
 * receive from one shared socket and send each datagram back to its source. On the client side,
 * each sender has its own socket and keeps one request in flight, counting the outcome in atomics
 * that the calling thread reads when the time is up.
 */
#include "udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace loadgen {

namespace {

constexpr std::size_t requestSize = 64;

int boundSocket(const udp::endpoint& at) {
  int fd = ::socket(at.protocol().family(), SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    ::close(fd);
    // The descriptor is closed before the throw because nothing else owns it yet.
    throw std::runtime_error("bind " + at.address().to_string());
  }
  return fd;
}

}  // namespace

int runUdpEchoOrigin(const udp::endpoint& listen, std::size_t threads) {
  int fd = boundSocket(listen);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < threads; ++i) {
    workers.emplace_back([fd] {
      // Larger than the biggest UDP payload, so no datagram is cut short.
      char buf[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The worker loops have no exit, so with at least one thread this blocks until the process is
  // ended.
  for (auto& w : workers) w.join();
  return 0;
}

UdpFigures runUdpExchanges(const udp::endpoint& target, std::size_t senders, double seconds) {
  std::atomic<std::uint64_t> completed{0}, lost{0};
  std::atomic<bool> stop{false};
  // Port 0 lets the system pick a free port for each sender, in the target's address family.
  udp::endpoint any(target.address().is_v4() ? udp::endpoint(udp::v4(), 0)
                                             : udp::endpoint(udp::v6(), 0));
  std::vector<std::thread> loops;
  for (std::size_t i = 0; i < senders; ++i) {
    loops.emplace_back([&, i] {
      int fd = boundSocket(any);
      // One second without a datagram makes recv fail, which counts the request as lost.
      timeval wait{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      ::connect(fd, target.data(), static_cast<socklen_t>(target.size()));
      char request[requestSize] = {};
      char reply[65536];
      // The sender's index sits above bit 40, so senders number their requests from separate
      // ranges: sender 1 begins at 2^40 + 1.
      std::uint64_t sequence = i << 40;
      while (!stop.load(std::memory_order_relaxed)) {
        ++sequence;
        std::memcpy(request, &sequence, sizeof sequence);
        if (::send(fd, request, sizeof request, 0) < 0) {
          ++lost;
          continue;
        }
        // A late echo of an earlier request is passed over.
        for (;;) {
          ssize_t n = ::recv(fd, reply, sizeof reply, 0);
          if (n < 0) {
            ++lost;
            break;
          }
          // The first 8 bytes hold the sequence number, which ties a reply to the current request.
          if (n == static_cast<ssize_t>(requestSize) && std::memcmp(reply, request, 8) == 0) {
            ++completed;
            break;
          }
        }
      }
      ::close(fd);
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  UdpFigures figures;
  // Counters are read before stop is set, so exchanges that finish while the threads wind down are
  // left out.
  figures.completed = completed.load();
  figures.lost = lost.load();
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& l : loops) l.join();
  return figures;
}

}  // namespace loadgen
