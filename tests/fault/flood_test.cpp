// Floods that one unauthenticated peer can send: datagrams to a udp node whose target never
// answers, and frames on one SOCKS5 stream that carries datagrams (0xF1). Each datagram waits
// for its answer on a socket of its own; the forwarder must keep their number bounded, so that
// the process keeps descriptors for its other nodes and serves their clients at once.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace faulttest {
namespace {

using udp = asio::ip::udp;

// A UDP port on 127.0.0.1 that takes datagrams and never answers them.
class SilentTarget {
 public:
  explicit SilentTarget(asio::io_context& ctx)
      : socket_(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  unsigned short port() const { return socket_.local_endpoint().port(); }

 private:
  udp::socket socket_;
};

// Sends `perSender` datagrams of 32 bytes from each of `senders` source ports to `port`.
void floodUdp(unsigned short port, int senders, int perSender) {
  std::vector<int> sockets;
  for (int i = 0; i < senders; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) sockets.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string bytes(32, 'q');
  int sent = 0;
  for (int round = 0; round < perSender; ++round) {
    for (int fd : sockets) {
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Loopback drops what the node's receive buffer cannot take: about 10,000 a second.
      if (++sent % 100 == 0) std::this_thread::sleep_for(10ms);
    }
  }
  for (int fd : sockets) ::close(fd);
}

// One SOCKS5 stream that asks for datagrams to 127.0.0.1:`target` (0xF1) and then sends
// `frames` one-byte datagrams on it. The stream stays open until the socket goes.
awaitable<bool> floodUdpTunnel(tcp::socket& socket, unsigned short proxyPort, unsigned short target,
                               int frames) {
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort), use_nothrow);
  if (cec) co_return false;
  const unsigned char greeting[] = {0x05, 0x01, 0x00};
  co_await asio::async_write(socket, asio::buffer(greeting), use_nothrow);
  unsigned char method[2];
  auto [mec, m] = co_await asio::async_read(socket, asio::buffer(method), use_nothrow);
  if (mec || method[1] != 0x00) co_return false;
  const unsigned char request[] = {0x05,
                                   0xF1,
                                   0x00,
                                   0x01,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(target >> 8),
                                   static_cast<unsigned char>(target & 0xFF)};
  co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
  unsigned char reply[10];
  auto [rec, r] = co_await asio::async_read(socket, asio::buffer(reply), use_nothrow);
  if (rec || reply[1] != 0x00) co_return false;
  // Length 1, no fragment, from 10.0.0.9:12345, one byte.
  const unsigned char frame[] = {0x00, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x09, 0x30, 0x39, 0x71};
  std::string frames_;
  for (int i = 0; i < frames; ++i)
    frames_.append(reinterpret_cast<const char*>(frame), sizeof frame);
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(frames_), use_nothrow);
  co_return !wec;
}

TEST(UdpFlood, LeavesDescriptorsAndServesOtherNodes) {
  raiseDescriptorLimit(65536);
  asio::io_context ctx;
  Origin echo(ctx, Origin::Mode::echo);
  SilentTarget silent(ctx);
  const unsigned short udpPort = freeLoopbackPort();
  const std::string udpNode =
      "udp://127.0.0.1:" + std::to_string(udpPort) + "/127.0.0.1:" + std::to_string(silent.port());
  Forwarder fwd(Forwarder::Options{.extraArgs = {"-L", udpNode}});
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  const auto idle = fwd.figures();

  // Both floods at once: 26,000 datagrams from 2,000 ports, and 30,000 frames on one stream.
  std::atomic<bool> flooding{true};
  std::thread udpFlood([&] {
    floodUdp(udpPort, 2000, 13);
    flooding = false;
  });
  tcp::socket tunnel(ctx);
  auto tunnelFlooded = runFor(ctx, floodUdpTunnel(tunnel, fwd.port(), silent.port(), 30000), 10s);
  EXPECT_TRUE(tunnelFlooded && *tunnelFlooded) << "the SOCKS5 stream was not taken";

  // A client of the other node is served at once while the datagrams wait for their answers
  // (within a second; a sanitized build is given more).
  const std::chrono::milliseconds servedWithin = sanitized ? 10s : 1s;
  int peak = 0;
  int servedInTime = 0;
  int clients = 0;
  auto sample = [&] { peak = std::max(peak, fwd.figures().descriptors); };
  while (flooding) {
    sample();
    auto served = runFor(ctx, tunnelWorks(fwd.port(), echo.address(), 1000, clients), servedWithin);
    ++clients;
    if (served && *served) ++servedInTime;
  }
  udpFlood.join();
  for (int i = 0; i < 5; ++i) {
    sample();
    auto served = runFor(ctx, tunnelWorks(fwd.port(), echo.address(), 1000, clients), servedWithin);
    ++clients;
    if (served && *served) ++servedInTime;
  }
  sample();
  const auto flooded = fwd.figures();
  std::printf(
      "udp floods: descriptors idle %d, peak %d, after %d; RSS idle %ld KiB, after %ld KiB;"
      " clients of another node served within %lld ms: %d of %d\n",
      idle.descriptors, peak, flooded.descriptors, idle.rssKiB, flooded.rssKiB,
      static_cast<long long>(servedWithin.count()), servedInTime, clients);
  ::testing::Test::RecordProperty("descriptors_peak", std::to_string(peak));
  EXPECT_LT(peak, idle.descriptors + 3000);
  EXPECT_EQ(servedInTime, clients);

  // The stream's datagrams go with the stream.
  error_code ignored;
  tunnel.close(ignored);
  EXPECT_TRUE(fwd.running());
}

}  // namespace
}  // namespace faulttest
