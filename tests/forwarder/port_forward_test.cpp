// Local port forwarding through the built forwarder on loopback: tcp nodes to an echo origin,
// directly and through real SOCKS5 peers (dante, a second forwarder); udp nodes to UDP
// answerers, directly and through a 0xF1 tunnel to a second forwarder or a scripted hop.
#include "dante.hpp"
#include "forwarder.hpp"
#include "net.hpp"
#include "process.hpp"
#include "udp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace skeintest;

std::string hostPort(int port, const std::string& host = "127.0.0.1") {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Log records may land a little after what the client sees.
bool eventuallyLogs(ChildProcess& p, const std::string& text,
                    std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(p.output(), text)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> verbose = {"-v", "4", "-logtostderr"};

// ---------------------------------------------------------------------------------------------
// tcp nodes.

// An origin that sends back whatever it receives until the client ends.
Origin::Handler echo() {
  return [](Socket& s) {
    for (;;) {
      std::string bytes = s.recvSome(5s);
      if (bytes.empty() || !s.sendAll(bytes)) return;
    }
  };
}

// A request long enough for several reads comes back whole through the node.
void expectEcho(int port, const std::string& label) {
  Socket c = connectTo(port);
  ASSERT_TRUE(c) << label;
  std::string request(48 * 1024, 'r');
  for (std::size_t i = 0; i < request.size(); i += 97) request[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(c.sendAll(request)) << label;
  EXPECT_TRUE(c.recvExactly(request.size()) == request) << label;
}

TEST(TcpForward, DirectAndThroughChainsOfRealPeers) {
  Origin origin(echo());
  int back = freePort();
  Forwarder server({"-L", "socks5://" + hostPort(back)}, back);
  ASSERT_TRUE(server.ready());
  std::unique_ptr<Dante> dante;
  if (haveProgram("danted")) {
    dante = std::make_unique<Dante>();
    ASSERT_TRUE(dante->ready) << dante->process->output();
  }
  struct Case {
    std::string label;
    std::string target;
    std::vector<std::string> chain;
  };
  std::vector<Case> cases = {
      {"direct", hostPort(origin.port()), {}},
      {"a name, resolved at start", "localhost:" + std::to_string(origin.port()), {}},
      {"through a second forwarder", hostPort(origin.port()), {"-F", "socks5://" + hostPort(back)}},
  };
  if (dante) {
    cases.push_back(
        {"through dante", hostPort(origin.port()), {"-F", "socks5://" + hostPort(dante->port)}});
  } else {
    ADD_FAILURE() << "dante-server is not installed";
  }
  for (const auto& c : cases) {
    int port = freePort();
    Forwarder f(joined({"-L", "tcp://" + hostPort(port) + "/" + c.target}, c.chain), port);
    ASSERT_TRUE(f.ready()) << c.label << f.output();
    expectEcho(port, c.label);
  }
}

// A node that cannot start ends alone, with its error at verbosity 1; the other node serves.
// Bytes that tell their place and their message apart, so that a lost, repeated or reordered
// span shows.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  return bytes;
}

// One tunnel carries bulk transfers and short request/answer exchanges in turn, and messages
// around a relay buffer's size: each change between moving the bytes in the kernel and copying
// them keeps every byte in its place, and a half-close after the last exchange still reaches
// the other end.
TEST(TcpForward, TunnelAlternatingBulkAndShortExchangesKeepsEveryByte) {
  Origin origin(echo());
  int port = freePort();
  Forwarder f({"-L", "tcp://" + hostPort(port) + "/" + hostPort(origin.port())}, port);
  ASSERT_TRUE(f.ready()) << f.output();
  Socket c = connectTo(port);
  ASSERT_TRUE(c);
  struct Step {
    std::string label;
    std::size_t size;
    int times;
  };
  const std::vector<Step> steps = {
      {"short exchanges", 100, 400},
      {"bulk", 8 << 20, 1},
      {"short exchanges after bulk", 100, 400},
      {"a buffer's worth and a byte", 32 * 1024 + 1, 20},
      {"a buffer's worth less a byte", 32 * 1024 - 1, 20},
      {"bulk again", 8 << 20, 1},
      {"exchanges around the small buffer", 129, 50},
  };
  unsigned seed = 0;
  for (const auto& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      const std::string message = patterned(step.size, ++seed);
      // The echo comes back while the message still goes out, so the sending has a thread.
      bool sent = false;
      std::thread sender([&] { sent = c.sendAll(message); });
      const std::string back = c.recvExactly(message.size(), 20s);
      sender.join();
      ASSERT_TRUE(sent) << step.label;
      ASSERT_EQ(back.size(), message.size()) << step.label << ", message " << i;
      ASSERT_TRUE(back == message) << step.label << ", message " << i;
    }
  }
  c.shutdownSend();
  EXPECT_TRUE(c.peerClosed());
}

TEST(TcpForward, NodeThatCannotStartEndsAlone) {
  const bool lookupsStayHere = privateNetwork();
  Origin origin(echo());
  Origin taken([](Socket&) {});
  struct Case {
    std::string label;
    int port;
    std::string target;
    std::string error;
  };
  std::vector<Case> cases = {
      {"address in use", taken.port(), hostPort(origin.port()), "Address already in use"},
  };
  if (lookupsStayHere) {
    cases.push_back(
        {"unresolvable target", freePort(), "no-such-host.invalid:80", "Host not found"});
  } else {
    std::fprintf(stderr, "no network namespace of its own: the unresolvable name is left out\n");
  }
  for (const auto& c : cases) {
    int good = freePort();
    Forwarder f(
        {"-L", "tcp://" + hostPort(c.port) + "/" + c.target, "-L",
         "tcp://" + hostPort(good) + "/" + hostPort(origin.port()), "-v", "1", "-logtostderr"},
        good);
    ASSERT_TRUE(f.ready()) << c.label << f.output();
    EXPECT_TRUE(eventuallyLogs(f.process(), c.error)) << c.label << f.output();
    expectEcho(good, c.label);
    if (c.port != taken.port()) {
      EXPECT_FALSE(connectTo(c.port)) << c.label;
    }
  }
}

TEST(TcpForward, TargetDownClosesTheClientWithoutData) {
  int port = freePort(), down = freePort();
  Forwarder f(joined({"-L", "tcp://" + hostPort(port) + "/" + hostPort(down)}, verbose), port);
  ASSERT_TRUE(f.ready());
  Socket c = connectTo(port);
  c.sendAll("hello");
  EXPECT_EQ(c.recvUntilClose(), "");
  EXPECT_TRUE(eventuallyLogs(f.process(), "-> " + hostPort(down) + " : Connection refused"))
      << f.output();
}

// ---------------------------------------------------------------------------------------------
// udp nodes.

// The forwarder serving udp nodes; a UDP port gives no sign of readiness, so the first
// exchange is retried until it is answered.
struct UdpNode {
  explicit UdpNode(const std::vector<std::string>& args)
      : process(skeinletBinary(), joined(args, verbose)) {}
  ChildProcess process;
};

// Sends `query` until an answer comes back (each wait bounded); the answer, or none.
std::optional<std::string> exchangeWhenServing(UdpSocket& sender, int port,
                                               const std::string& query, int* fromPort = nullptr) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    sender.sendTo(port, query);
    if (auto answer = sender.receive(200ms, fromPort)) return answer;
  }
  return std::nullopt;
}

std::string udpNode(int port, const std::string& target, const std::string& host = "127.0.0.1") {
  return "udp://" + hostPort(port, host) + "/" + target;
}

// Every sender sends all its queries at once, each sender's next to the others', and must get
// the answers to its own queries, and only those.
void expectEachSenderGetsItsOwnAnswers(int port, int senders, int queries) {
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  for (int s = 0; s < senders; ++s) sockets.push_back(std::make_unique<UdpSocket>());
  for (int q = 0; q < queries; ++q) {
    for (int s = 0; s < senders; ++s) sockets[s]->sendTo(port, dnsQuery(s * 100 + q + 1));
  }
  for (int s = 0; s < senders; ++s) {
    std::vector<std::string> got;
    for (int q = 0; q < queries; ++q) got.push_back(hex(sockets[s]->receive().value_or("none")));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int q = 0; q < queries; ++q) want.push_back(hex(answerTo(dnsQuery(s * 100 + q + 1))));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "sender " << s;
  }
}

TEST(UdpForwardDirect, DnsExchangeAndTheLongestDatagrams) {
  UdpAnswerer answerer;
  int port = freePort();
  UdpNode node({"-L", udpNode(port, hostPort(answerer.port()))});
  UdpSocket sender;
  auto first = exchangeWhenServing(sender, port, dnsQuery(0x1234));
  ASSERT_TRUE(first) << node.process.output();
  EXPECT_EQ(hex(*first), hex(answerTo(dnsQuery(0x1234))));
  // Longer than 32 KiB: it goes and comes back whole.
  std::string big(65000, 'z');
  sender.sendTo(port, big);
  auto answer = sender.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), big.size());
  EXPECT_TRUE(*answer == answerTo(big));
}

TEST(UdpForwardDirect, OnlyTheFirstAnswerIsRelayed) {
  UdpAnswerer answerer(UdpAnswerer::Style::twice);
  int port = freePort();
  UdpNode node({"-L", udpNode(port, hostPort(answerer.port()))});
  UdpSocket sender;
  ASSERT_TRUE(exchangeWhenServing(sender, port, dnsQuery(1))) << node.process.output();
  // The next packet that arrives answers the next query: the second answers went nowhere.
  for (int id = 2; id < 5; ++id) {
    sender.sendTo(port, dnsQuery(id));
    EXPECT_EQ(hex(sender.receive().value_or("none")), hex(answerTo(dnsQuery(id))));
  }
}

// Packets that arrive together are served side by side, on whichever threads the node uses;
// each answer still goes back to its own sender.
TEST(UdpForwardDirect, BurstsFromManySendersReachTheirOwnSenders) {
  UdpAnswerer answerer;
  int port = freePort();
  UdpNode node({"-L", udpNode(port, hostPort(answerer.port()))});
  UdpSocket first;
  ASSERT_TRUE(exchangeWhenServing(first, port, dnsQuery(0))) << node.process.output();
  expectEachSenderGetsItsOwnAnswers(port, 16, 4);
}

TEST(UdpForwardDirect, AnswerFromAnotherAddressComesFromTheNode) {
  UdpAnswerer answerer(UdpAnswerer::Style::elsewhere);
  int port = freePort();
  UdpNode node({"-L", udpNode(port, hostPort(answerer.port()))});
  UdpSocket sender;
  int from = 0;
  auto answer = exchangeWhenServing(sender, port, dnsQuery(7), &from);
  ASSERT_TRUE(answer) << node.process.output();
  EXPECT_EQ(hex(*answer), hex(answerTo(dnsQuery(7))));
  EXPECT_EQ(from, port);
}

// ---------------------------------------------------------------------------------------------
// udp nodes through the chain.

TEST(UdpForwardTunnel, ManySendersShareOneTunnel) {
  UdpAnswerer answerer;
  int back = freePort(), port = freePort();
  Forwarder server({"-L", "socks5://" + hostPort(back)}, back);
  ASSERT_TRUE(server.ready());
  UdpNode node(
      {"-L", udpNode(port, hostPort(answerer.port())), "-F", "socks5://" + hostPort(back)});
  UdpSocket first;
  ASSERT_TRUE(exchangeWhenServing(first, port, dnsQuery(0))) << node.process.output();
  expectEachSenderGetsItsOwnAnswers(port, 8, 4);
  EXPECT_EQ(count(node.process.output(), "[udp] " + hostPort(port) + " <-> "), 1u)
      << node.process.output();
}

// Both mends of IPv6 in the tunnel: the request names an IPv6 target by its own address, and
// an IPv6 sender's datagrams name it, so that its answers find it.
TEST(UdpForwardTunnel, Ipv6SenderAndTarget) {
  UdpSocket probe("::1");
  if (probe.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  UdpAnswerer answerer(UdpAnswerer::Style::once, "::1");
  int back = freePort(), port = freePort();
  Forwarder server({"-L", "socks5://" + hostPort(back)}, back);
  ASSERT_TRUE(server.ready());
  UdpNode node({"-L", udpNode(port, hostPort(answerer.port(), "::1"), "::1"), "-F",
                "socks5://" + hostPort(back)});
  UdpSocket sender("::1");
  auto answer = exchangeWhenServing(sender, port, dnsQuery(0x0666));
  ASSERT_TRUE(answer) << node.process.output() << server.output();
  EXPECT_EQ(hex(*answer), hex(answerTo(dnsQuery(0x0666))));
}

// A SOCKS5 hop that accepts no authentication, records the request it receives and answers
// it with `rep`.
struct ScriptedSocksHop {
  explicit ScriptedSocksHop(int rep)
      : origin([this, rep](Socket& s) {
          std::string offer = s.recvExactly(2);
          if (offer.size() < 2 || offer[0] != 5) return;
          s.recvExactly(static_cast<unsigned char>(offer[1]));
          s.sendAll(std::string{5, 0});
          std::string head = s.recvExactly(4);
          if (head.size() < 4) return;
          std::string rest = s.recvExactly(head[3] == 4 ? 18 : 6);
          {
            std::lock_guard lock(mutex);
            request = head + rest;
          }
          s.sendAll(std::string{5, static_cast<char>(rep), 0, 1, 0, 0, 0, 0, 0, 0});
          s.recvUntilClose(2s);
        }) {}
  std::string received() {
    std::lock_guard lock(mutex);
    return request;
  }
  std::mutex mutex;
  std::string request;
  Origin origin;
};

TEST(UdpForwardTunnel, RequestNamesTheTargetAndARefusalIsAFailure) {
  struct Case {
    std::string target;
    std::string request;
  };
  const Case cases[] = {
      {"127.0.0.1:53", "05 F1 00 01 7F 00 00 01 00 35"},
      {"[::1]:53", "05 F1 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35"},
  };
  for (const auto& c : cases) {
    ScriptedSocksHop hop(1);
    int port = freePort();
    UdpNode node({"-L", udpNode(port, c.target), "-F", "socks5://" + hostPort(hop.origin.port())});
    EXPECT_TRUE(
        eventuallyLogs(node.process, "[udp] " + hostPort(port) + " -> " + c.target + " : failure"))
        << node.process.output();
    EXPECT_EQ(hex(hop.received()), c.request) << c.target;
  }
}

// A 0xF1 hop that answers each datagram twice: first to an address the node cannot send to
// (the broadcast address, refused without permission), then to the sender it named.
Origin::Handler answerFirstToBroadcast() {
  return [](Socket& s) {
    std::string offer = s.recvExactly(2);
    if (offer.size() < 2) return;
    s.recvExactly(static_cast<unsigned char>(offer[1]));
    s.sendAll(std::string{5, 0});
    s.recvExactly(10);
    s.sendAll(std::string{5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    const std::string broadcast = std::string{1, '\xff', '\xff', '\xff', '\xff', 0, 9};
    for (;;) {
      std::string head = s.recvExactly(3 + 7);
      if (head.size() < 10 || head[3] != 1) return;
      std::size_t length =
          static_cast<unsigned char>(head[0]) << 8 | static_cast<unsigned char>(head[1]);
      std::string payload = answerTo(s.recvExactly(length));
      std::string sender = head.substr(3);
      for (const std::string& to : {broadcast, sender}) {
        s.sendAll(std::string{static_cast<char>(payload.size() >> 8),
                              static_cast<char>(payload.size() & 0xff), 0} +
                  to + payload);
      }
    }
  };
}

// A reply that cannot be sent is dropped alone: the next ones still reach their senders.
TEST(UdpForwardTunnel, FailedSendToASenderDropsThatReplyAlone) {
  Origin hop(answerFirstToBroadcast());
  int port = freePort();
  UdpNode node({"-L", udpNode(port, "127.0.0.1:53"), "-F", "socks5://" + hostPort(hop.port())});
  UdpSocket sender;
  ASSERT_TRUE(exchangeWhenServing(sender, port, dnsQuery(1))) << node.process.output();
  for (int id = 2; id < 5; ++id) {
    sender.sendTo(port, dnsQuery(id));
    auto answer = sender.receive();
    while (answer && *answer == answerTo(dnsQuery(1))) answer = sender.receive();
    EXPECT_EQ(hex(answer.value_or("none")), hex(answerTo(dnsQuery(id))));
  }
  EXPECT_TRUE(eventuallyLogs(node.process,
                             "[udp] " + hostPort(port) + " <- 127.0.0.1:53 : Permission denied"))
      << node.process.output();
}

TEST(UdpForwardTunnel, BrokenTunnelIsMadeAgain) {
  UdpAnswerer answerer;
  int back = freePort(), port = freePort();
  auto server = std::make_unique<Forwarder>(
      std::vector<std::string>{"-L", "socks5://" + hostPort(back)}, back);
  ASSERT_TRUE(server->ready());
  UdpNode node(
      {"-L", udpNode(port, hostPort(answerer.port())), "-F", "socks5://" + hostPort(back)});
  UdpSocket sender;
  ASSERT_TRUE(exchangeWhenServing(sender, port, dnsQuery(1))) << node.process.output();
  server.reset();
  ASSERT_TRUE(eventuallyLogs(node.process, "[udp] " + hostPort(port) + " >-< "))
      << node.process.output();
  server = std::make_unique<Forwarder>(std::vector<std::string>{"-L", "socks5://" + hostPort(back)},
                                       back);
  ASSERT_TRUE(server->ready());
  auto answer = exchangeWhenServing(sender, port, dnsQuery(2));
  ASSERT_TRUE(answer) << node.process.output();
  // Answers to the packets sent while no tunnel was up may come first.
  while (answer && *answer != answerTo(dnsQuery(2))) answer = sender.receive();
  EXPECT_TRUE(answer) << node.process.output();
  EXPECT_EQ(count(node.process.output(), "[udp] " + hostPort(port) + " <-> "), 2u)
      << node.process.output();
}

}  // namespace
