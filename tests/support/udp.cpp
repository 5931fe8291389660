/*
 * Provides a UDP socket with bounded receives, helpers that build small DNS messages, and a server
 * thread that answers packets in a chosen style. The server's loop receives on one socket, records
 * the sender and replies from that socket or from a second one. Its counters are atomic because
 * the test reads them from another thread.
 */
#include "udp.hpp"

#include "net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skeintest {

UdpSocket::UdpSocket(const std::string& ip)
    : ip_(ip),
      fd_(::socket(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)) {
  socklen_t len = 0;
  sockaddr_storage a = loopbackAddress(ip, 0, len);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
  // A larger receive buffer is requested so that a burst is less likely to be dropped before the
  // test reads it.
  int size = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
}

int UdpSocket::port() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

void UdpSocket::sendTo(int port, const std::string& bytes) {
  sendTo(ip_, port, bytes);
}

void UdpSocket::sendTo(const std::string& ip, int port, const std::string& bytes) {
  socklen_t len = 0;
  sockaddr_storage a = loopbackAddress(ip, port, len);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
}

std::optional<std::string> UdpSocket::receive(std::chrono::milliseconds limit, int* fromPort) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // Larger than the biggest UDP payload, so no packet is cut. An empty packet gives an empty
  // string, a time-out nullopt.
  std::string buf(70000, '\0');
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  if (fromPort) {
    *fromPort = from.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string answerTo(std::string query) {
  // Byte 2 follows the two-byte id, and its top bit marks a response. Shorter packets come back
  // unchanged.
  if (query.size() > 2) query[2] = static_cast<char>(query[2] | 0x80);
  return query;
}

std::string dnsQuery(int id) {
  // The id goes high byte first: 0x1234 becomes 0x12, 0x34. The closing 7 is the length of the
  // label "example".
  std::string out = {
      static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7};
  out += "example";
  out += '\3';
  out += "com";
  // A zero ends the name; type 1 (A) and class 1 (IN) follow.
  out += std::string{0, 0, 1, 0, 1};
  return out;
}

// thread_ is declared last, so the sockets and atomics exist before serve() uses them.
UdpAnswerer::UdpAnswerer(Style style, const std::string& ip)
    : style_(style), socket_(ip), other_(ip), thread_([this] { serve(); }) {}

UdpAnswerer::~UdpAnswerer() {
  stop_ = true;
  thread_.join();
}

void UdpAnswerer::serve() {
  while (!stop_) {
    int from = 0;
    auto packet = socket_.receive(100ms, &from);
    if (!packet) continue;
    // Recorded before any answer leaves, so a test holding its answer finds that packet counted.
    lastSender_ = from;
    ++received_;
    switch (style_) {
      case Style::once:
        socket_.sendTo(from, answerTo(*packet));
        break;
      case Style::twice:
        socket_.sendTo(from, answerTo(*packet));
        socket_.sendTo(from, answerTo(*packet) + "again");
        break;
      case Style::elsewhere:
        other_.sendTo(from, answerTo(*packet));
        break;
      case Style::silent:
        break;
    }
  }
}

}  // namespace skeintest
