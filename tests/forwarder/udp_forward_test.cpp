// A udp node run in the test's own process, where its waits can be shortened and its back-off
// recorded: the answer wait of direct mode, and the tunnel attempts against a chain that is
// down until a forwarder comes up at its address.
#include "inbound/udp_forward.hpp"
#include "core/waiting_datagrams.hpp"
#include "forwarder.hpp"
#include "net.hpp"
#include "udp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace skeinlet {
namespace {

using namespace skeintest;

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

Args node(const std::string& text) {
  auto parsed = parseNode(text, nullptr);
  if (!parsed.node) throw std::runtime_error(parsed.error);
  return *parsed.node;
}

// The node's tasks on a thread of their own, stopped when the test ends.
class NodeThread {
 public:
  NodeThread(Args args, const Dialer& dialer, UdpForwardSettings settings) {
    asio::co_spawn(ctx_, listenAndServeUdpForward(std::move(args), dialer, std::move(settings)),
                   [this](std::exception_ptr, error_code ec) { ended_ = ec; });
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~NodeThread() {
    ctx_.stop();
    thread_.join();
  }

 private:
  asio::io_context ctx_;
  std::optional<error_code> ended_;
  std::thread thread_;
};

// Whether a local UDP socket of either family is bound to `port`, as the system lists them.
bool udpPortBound(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if ((local + " ").ends_with(wanted)) return true;
    }
  }
  return false;
}

// Polls until nothing is bound to the UDP port; false if something still is after the limit.
bool portCloses(int port, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!udpPortBound(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A target that never answers: the packet's own socket goes once the (shortened) wait is over.
TEST(UdpForwardLocal, UnansweredPacketFreesItsSocketAfterTheWait) {
  UdpAnswerer silent(UdpAnswerer::Style::silent);
  int port = freePort();
  const Dialer direct;
  // Long enough to see the packet's socket open, short enough for a test.
  NodeThread running(node("udp://" + hostPort(port) + "/" + hostPort(silent.port())), direct,
                     {.replyWait = std::chrono::milliseconds(300)});
  UdpSocket sender;
  // A silent target gives no sign that the node is up: send until a packet reaches it.
  for (int attempt = 0; attempt < 100 && silent.received() == 0; ++attempt) {
    sender.sendTo(port, dnsQuery(attempt));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(silent.received(), 0);
  const int packetSocket = silent.lastSender();
  EXPECT_TRUE(portCloses(packetSocket)) << "the packet's socket is still open";
  EXPECT_FALSE(sender.receive(100ms));
}

// A flood of packets to a target that never answers: only so many wait for an answer at once,
// each on a socket of its own; the others are dropped on arrival.
TEST(UdpForwardLocal, PacketsWaitingForAnAnswerAreCapped) {
  UdpAnswerer silent(UdpAnswerer::Style::silent);
  int port = freePort();
  const Dialer direct;
  NodeThread running(node("udp://" + hostPort(port) + "/" + hostPort(silent.port())), direct,
                     {.replyWait = std::chrono::seconds(20)});
  UdpSocket sender;
  for (int attempt = 0; attempt < 100 && silent.received() == 0; ++attempt) {
    sender.sendTo(port, dnsQuery(attempt));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(silent.received(), 0);
  const int cap = int(waitingDatagramsCap);
  const int before = silent.received();
  const int flood = cap + 500;
  // In batches that the sockets' receive buffers hold, each once the last has gone through, so
  // that only the cap drops packets.
  for (int sent = 0; sent < flood;) {
    for (int i = 0; i < 50 && sent < flood; ++i) sender.sendTo(port, dnsQuery(sent++));
    const int expected = std::min(before + sent, cap);
    for (int wait = 0; wait < 100 && silent.received() < expected; ++wait) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Settled: nothing more reaches the target.
  int last = -1;
  for (int i = 0; i < 100 && silent.received() != last; ++i) {
    last = silent.received();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(silent.received(), cap);
  EXPECT_GE(silent.received(), cap - 24);
}

// 64 senders that each wait for their answer before they ask again, as resolvers' clients do:
// every query is answered.
TEST(UdpForwardLocal, SixtyFourSendersAreNeverDropped) {
  UdpAnswerer answerer;
  int port = freePort();
  const Dialer direct;
  NodeThread running(node("udp://" + hostPort(port) + "/" + hostPort(answerer.port())), direct, {});
  constexpr int senders = 64;
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  for (int i = 0; i < senders; ++i) sockets.push_back(std::make_unique<UdpSocket>());
  // The node gives no sign that it is up: a first query is asked until it is answered, from a
  // socket of its own, as a slow node may still answer the earlier tries.
  bool up = false;
  UdpSocket probe;
  for (int attempt = 0; attempt < 100 && !up; ++attempt) {
    probe.sendTo(port, dnsQuery(attempt));
    up = probe.receive(50ms).has_value();
  }
  ASSERT_TRUE(up);
  int answered = 0;
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < senders; ++i) sockets[i]->sendTo(port, dnsQuery(round * senders + i));
    for (int i = 0; i < senders; ++i) {
      if (sockets[i]->receive(5s) == answerTo(dnsQuery(round * senders + i))) ++answered;
    }
  }
  EXPECT_EQ(answered, rounds * senders);
}

// The pauses between attempts double up to 32 s; packets sent meanwhile wait for the tunnel
// and are answered once it is up.
TEST(UdpForwardTunnel, BackoffThenQueuedPacketsGoThroughTheNewTunnel) {
  UdpAnswerer answerer;
  int back = freePort(), port = freePort();
  const Dialer chain(std::vector<Args>{node("socks5://" + hostPort(back))},
                     std::chrono::seconds(5));
  constexpr int senders = 10;
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  for (int s = 0; s < senders; ++s) sockets.push_back(std::make_unique<UdpSocket>());

  std::mutex mutex;
  std::vector<long> pauses;
  std::promise<void> sent;
  std::shared_future<void> packetsSent = sent.get_future().share();
  std::unique_ptr<Forwarder> server;
  UdpForwardSettings settings;
  settings.backoffPause = [&](std::chrono::seconds pause) -> awaitable<void> {
    std::size_t made = 0;
    {
      std::lock_guard lock(mutex);
      pauses.push_back(static_cast<long>(pause.count()));
      made = pauses.size();
    }
    // Only after the packets are on their way does the chain come back, after the 7th pause.
    if (made == 1) packetsSent.wait_for(10s);
    if (made == 7)
      server = std::make_unique<Forwarder>(
          std::vector<std::string>{"-L", "socks5://" + hostPort(back)}, back);
    co_return;
  };
  NodeThread running(node("udp://" + hostPort(port) + "/" + hostPort(answerer.port())), chain,
                     std::move(settings));
  auto firstPause = [&] {
    std::lock_guard lock(mutex);
    return !pauses.empty();
  };
  // The node's socket is bound before its first attempt; the first pause holds it until the
  // packets have been sent.
  for (int wait = 0; wait < 500 && !firstPause(); ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(firstPause());
  for (int s = 0; s < senders; ++s) sockets[s]->sendTo(port, dnsQuery(s));
  sent.set_value();
  for (int s = 0; s < senders; ++s) {
    EXPECT_EQ(sockets[s]->receive(10s).value_or("none"), answerTo(dnsQuery(s))) << "sender " << s;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 32}));
}

}  // namespace
}  // namespace skeinlet
