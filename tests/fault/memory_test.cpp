// What connections that have sent nothing, or not enough, cost the forwarder while they wait,
// and what it gives back once a burst of them is gone.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace faulttest {
namespace {

// Waits until `holds` is true of the forwarder's figures, sampling them every 20 ms; the last
// figures either way.
template <typename Condition>
ProcessFigures waitForFigures(const Forwarder& fwd, Condition holds,
                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessFigures now = fwd.figures();
  while (!holds(now) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = fwd.figures();
  }
  return now;
}

// The forwarder's figures once `clients` more connections than when idle have reached it and
// it has served each up to its wait: its memory has stopped growing (the same over 100 ms).
ProcessFigures heldFigures(const Forwarder& fwd, const ProcessFigures& idle, int clients) {
  auto held = waitForFigures(
      fwd, [&](const ProcessFigures& f) { return f.descriptors >= idle.descriptors + clients; },
      10s);
  long last = -1;
  for (int i = 0; i < 100 && held.rssKiB != last; ++i) {
    last = held.rssKiB;
    std::this_thread::sleep_for(100ms);
    held = fwd.figures();
  }
  return held;
}

// Opens `count` connections to `port` that each send `bytes` (perhaps none) and then wait.
std::vector<tcp::socket> openWaiting(asio::io_context& ctx, unsigned short port, int count,
                                     const std::string& bytes) {
  std::vector<tcp::socket> sockets;
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    tcp::socket socket(ctx);
    error_code ec;
    socket.connect(to, ec);
    if (ec) break;
    if (!bytes.empty()) asio::write(socket, asio::buffer(bytes), ec);
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

// The first bytes of a TLS client's handshake: a record header and a handshake header that
// promise a ClientHello of 508 bytes, of which none follows.
const std::string unfinishedClientHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9);

TEST(SilentConnections, CostAFewKiBOnEveryNode) {
  raiseDescriptorLimit(65536);
  constexpr int clients = 2000;
  struct Node {
    const char* name;
    std::string scheme;  // the node's URL up to the address
  } nodes[] = {
      {"auto", ""},
      {"http", "http://"},
      {"socks5", "socks5://"},
      {"ws", "socks5+ws://"},
      {"ss", "ss://aes-256-cfb:secret@"},
      {"tls", "tls://"},
      {"wss", "socks5+wss://"},
  };
  asio::io_context ctx;
  for (const auto& node : nodes) {
    const unsigned short port = freeLoopbackPort();
    Forwarder fwd(
        Forwarder::Options{.extraArgs = {"-L", node.scheme + "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(fwd.started()) << fwd.stderrText();
    const auto idle = fwd.figures();
    auto silent = openWaiting(ctx, port, clients, "");
    ASSERT_EQ(int(silent.size()), clients) << node.name;
    const auto held = heldFigures(fwd, idle, clients);
    const double perConnection = double(held.rssKiB - idle.rssKiB) / clients;
    std::printf("silent connections, %-6s node: %.1f KiB each (RSS %ld -> %ld KiB, %d clients)\n",
                node.name, perConnection, idle.rssKiB, held.rssKiB, clients);
    EXPECT_GE(held.descriptors, idle.descriptors + clients) << node.name;
    if (!sanitized) {
      EXPECT_LE(perConnection, 8.0) << node.name;
    }
    silent.clear();
    EXPECT_TRUE(fwd.waitForDescriptorsAtMost(fwd.idleDescriptors(), 20s)) << node.name;
  }
}

// Clients that stop 60,000 bytes into their request head: each costs about the head's bytes,
// held once, besides its connection (and, shared by all, the idle buffers each thread's pool
// keeps).
TEST(SilentConnections, UnfinishedHeadsCostAboutTheirSize) {
  raiseDescriptorLimit(65536);
  constexpr int clients = 2000;
  const std::string unfinished =
      "GET http://127.0.0.1:1/ HTTP/1.1\r\nX-Long: " + std::string(60000 - 45, 'a') + "\r\n";
  asio::io_context ctx;
  for (const char* scheme : {"", "http://"}) {
    const unsigned short port = freeLoopbackPort();
    Forwarder fwd(Forwarder::Options{
        .extraArgs = {"-L", std::string(scheme) + "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(fwd.started()) << fwd.stderrText();
    const auto idle = fwd.figures();
    auto waiting = openWaiting(ctx, port, clients, unfinished);
    ASSERT_EQ(int(waiting.size()), clients);
    // Every head has been read as far as it goes.
    const auto held = heldFigures(fwd, idle, clients);
    const double perClient = double(held.rssKiB - idle.rssKiB) / clients;
    std::printf("unfinished heads of %zu bytes, %-6s node: %.1f KiB each\n", unfinished.size(),
                *scheme ? "http" : "auto", perClient);
    if (!sanitized) {
      EXPECT_LE(perClient, 96.0) << scheme;
    }
  }
}

// 2,000 TLS clients that stop in the middle of their handshake, then go: the process gives the
// memory they held back, instead of staying at its peak.
TEST(SilentConnections, MemoryIsGivenBackAfterABurst) {
  raiseDescriptorLimit(65536);
  constexpr int clients = 2000;
  asio::io_context ctx;
  const unsigned short port = freeLoopbackPort();
  Forwarder fwd(Forwarder::Options{.extraArgs = {"-L", "tls://127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  const auto idle = fwd.figures();
  auto halfOpen = openWaiting(ctx, port, clients, unfinishedClientHello);
  ASSERT_EQ(int(halfOpen.size()), clients);
  const auto peak = heldFigures(fwd, idle, clients);
  halfOpen.clear();
  ASSERT_TRUE(fwd.waitForDescriptorsAtMost(fwd.idleDescriptors(), 20s));
  const auto start = std::chrono::steady_clock::now();
  const auto after = waitForFigures(
      fwd, [&](const ProcessFigures& f) { return sanitized || f.rssKiB <= 2 * idle.rssKiB; }, 15s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "burst of %d half-open TLS clients: RSS idle %ld KiB, peak %ld KiB, %ld KiB %.1f s "
      "after the last one went\n",
      clients, idle.rssKiB, peak.rssKiB, after.rssKiB, seconds);
  if (!sanitized) {
    EXPECT_LE(after.rssKiB, 2 * idle.rssKiB);
  }
}

}  // namespace
}  // namespace faulttest
