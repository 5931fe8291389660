// Remote port forwarding against a second forwarder as the far end: rtcp nodes over its SOCKS5
// BIND, rudp nodes over its UDP tunnel (0xF3). The nodes run in this process, with short
// pauses, so that the tests can follow their records; the command-line cases run the binary.
#include "inbound/remote_forward.hpp"
#include "config/node.hpp"
#include "dante.hpp"
#include "forwarder.hpp"
#include "log_capture.hpp"
#include "net.hpp"
#include "outbound/dialer.hpp"
#include "outbound/socks5_hop.hpp"
#include "process.hpp"
#include "udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace skeinlet {
namespace {

using namespace skeintest;
using std::chrono::milliseconds;

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

Args nodeOf(const std::string& url) {
  auto parsed = parseNode(url, nullptr);
  if (!parsed.node) throw std::runtime_error(parsed.error);
  return *parsed.node;
}

// The pauses of a test: short, so that a retry comes soon.
RemoteForwardSettings shortSettings() {
  RemoteForwardSettings settings;
  settings.retryPause = milliseconds(200);
  settings.replyLimit = std::chrono::seconds(5);
  settings.peerDialLimit = std::chrono::seconds(5);
  settings.udpReplyWait = milliseconds(300);
  return settings;
}

// A context on a thread of its own for the node under test, while the test talks to the far
// end with blocking sockets. Declared after the Dialer that its tasks use, so that it goes
// first.
class Background {
 public:
  Background() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Background() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& context() { return ctx_; }

  // Runs a task here; its result, once it has one.
  template <typename T>
  std::future<T> run(awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(ctx_, std::move(task), [done](std::exception_ptr e, T value) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value(std::move(value));
      }
    });
    return result;
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A far end: a forwarder whose SOCKS5 node serves BIND and the UDP tunnel.
struct FarEnd {
  FarEnd() : port(freePort()), process({"-L", "socks5://" + hostPort(port)}, port) {}
  int port;
  Forwarder process;
};

// A target that greets, then echoes what it got once the peer has finished sending, and ends.
Origin::Handler greetThenEcho() {
  return [](Socket& s) {
    s.sendAll("hello from the target\n");
    std::string got = s.recvUntilClose(10s);
    s.sendAll(got);
  };
}

const std::string greeting = "hello from the target\n";

// Connects a peer to the far end's bound port, which a BIND has announced.
Socket peerAt(int port) {
  Socket s = connectTo(port);
  if (!s) ADD_FAILURE() << "nothing listens at the far end's port " << port;
  return s;
}

// ---------------------------------------------------------------------------------------------
// rtcp.

TEST(RemoteTcp, PeersReachTheTargetBothWaysOneBindEach) {
  LogCapture log(3);
  FarEnd far;
  Origin target(greetThenEcho());
  const int bound = freePort();
  Dialer dialer({nodeOf("socks5://" + hostPort(far.port))});
  Background bg;
  bg.run(serveRTcpForward(nodeOf("rtcp://" + hostPort(bound) + "/" + hostPort(target.port())),
                          dialer, shortSettings()));

  const std::string bindOk =
      fmt::format("[rtcp] {} - {} BIND ON", hostPort(bound), hostPort(target.port()));
  ASSERT_TRUE(log.waitFor(bindOk)) << log.text();
  Socket first = peerAt(bound);
  EXPECT_EQ(first.recvExactly(greeting.size()), greeting);
  // The first peer holds its relay; the next BIND serves the second one meanwhile.
  ASSERT_TRUE(log.waitFor(bindOk, 2)) << log.text();
  Socket second = peerAt(bound);
  EXPECT_EQ(second.recvExactly(greeting.size()), greeting);

  for (Socket* peer : {&first, &second}) {
    const std::string data = randomBytes(512 * 1024, peer == &first ? 1 : 2);
    ASSERT_TRUE(peer->sendAll(data));
    // Half-close: the target answers only once it has seen the end of the peer's bytes.
    peer->shutdownSend();
    EXPECT_EQ(peer->recvUntilClose(10s), data);
  }
  EXPECT_TRUE(log.waitFor(">-< " + hostPort(target.port()), 2)) << log.text();
  EXPECT_NE(log.text().find("PEER 127.0.0.1:"), std::string::npos) << log.text();
}

// The error of one BIND exchange over a fresh chain connection.
awaitable<std::string> bindOnceError(const Dialer& dialer, std::string laddrText,
                                     std::string raddrText) {
  auto conn = co_await dialer.forwardChain();
  if (!conn) co_return conn.error().message();
  auto laddr = co_await resolveFarAddress<tcp>(laddrText);
  auto raddr = co_await resolveTarget<tcp>(raddrText);
  if (!laddr || !raddr) co_return std::string("unresolved");
  auto ended = co_await connectRTcpForward(std::move(*conn), *laddr, *raddr, shortSettings());
  co_return ended.text;
}

TEST(RemoteTcp, ARefusedBindIsAskedForAgainAfterThePause) {
  LogCapture log(2);
  FarEnd far;
  Origin target(greetThenEcho());
  const int bound = freePort();
  // The far end cannot bind a port on which something listens already.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(bound));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  Dialer dialer({nodeOf("socks5://" + hostPort(far.port))});
  Background bg;
  const std::string every = ":" + std::to_string(bound);
  const std::string remote = hostPort(target.port());
  // One exchange on its own: the error names the address that was asked for.
  auto once = bg.run(bindOnceError(dialer, every, remote));
  EXPECT_EQ(once.get(), "Bind on " + every + " failure");

  const auto settings = shortSettings();
  bg.run(serveRTcpForward(nodeOf("rtcp://" + every + "/" + remote), dialer, settings));
  const std::string refused =
      fmt::format("[rtcp] {} -> {} : bind on {} failure", every, remote, every);
  ASSERT_TRUE(log.waitFor(refused, 2)) << log.text();
  const auto firstRefusal = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.waitFor(refused, 3)) << log.text();
  EXPECT_GE(std::chrono::steady_clock::now() - firstRefusal, settings.retryPause);

  // Once the port is free, the next attempt binds it and a peer gets through.
  ::close(blocker);
  std::optional<Socket> peer;
  for (int attempt = 0; attempt < 200 && !peer; ++attempt) {
    Socket s = connectTo(bound);
    if (s) {
      peer.emplace(std::move(s));
    } else {
      std::this_thread::sleep_for(milliseconds(25));
    }
  }
  ASSERT_TRUE(peer) << log.text();
  EXPECT_EQ(peer->recvExactly(greeting.size()), greeting);
}

TEST(RemoteTcp, PeersAreClosedWhileTheTargetIsDownAndBindingGoesOn) {
  LogCapture log(3);
  FarEnd far;
  const int down = freePort();
  const int bound = freePort();
  Dialer dialer({nodeOf("socks5://" + hostPort(far.port))});
  Background bg;
  bg.run(serveRTcpForward(nodeOf("rtcp://" + hostPort(bound) + "/" + hostPort(down)), dialer,
                          shortSettings()));
  const std::string bindOk = "BIND ON";
  for (std::size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(log.waitFor(bindOk, round)) << log.text();
    Socket peer = peerAt(bound);
    EXPECT_TRUE(peer.peerClosed(10s));
  }
  EXPECT_TRUE(log.waitFor(hostPort(down) + " : Connection refused", 2)) << log.text();
  EXPECT_TRUE(log.waitFor(bindOk, 3)) << log.text();
}

TEST(RemoteTcp, ChainAttemptsBackOffFromOneToThirtyTwoSeconds) {
  // Nothing listens at the hop: every attempt fails, and the pauses are recorded, not waited.
  std::mutex mutex;
  std::vector<std::chrono::seconds> pauses;
  auto settings = shortSettings();
  settings.chainPause = [&](std::chrono::seconds pause) -> awaitable<void> {
    std::size_t seen;
    {
      std::lock_guard lock(mutex);
      pauses.push_back(pause);
      seen = pauses.size();
    }
    if (seen >= 8) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(use_nothrow);
    }
  };
  LogCapture log(2);
  Dialer dialer({nodeOf("socks5://" + hostPort(freePort()))});
  Background bg;
  bg.run(serveRTcpForward(nodeOf("rtcp://:2222/127.0.0.1:22"), dialer, settings));
  ASSERT_TRUE(log.waitFor("[rtcp] :2222 - 127.0.0.1:22 : Connection refused", 8)) << log.text();
  // An attempt's failure is logged before its pause is taken.
  auto recorded = [&] {
    std::lock_guard lock(mutex);
    return pauses.size();
  };
  for (int i = 0; i < 1000 && recorded() < 8; ++i) std::this_thread::sleep_for(10ms);
  using std::chrono::seconds;
  std::lock_guard lock(mutex);
  EXPECT_EQ(pauses, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                          seconds(16), seconds(32), seconds(32), seconds(32)}));
}

TEST(RemoteTcp, DanteAsTheFarEnd) {
  SKEIN_REQUIRE_PEER(haveProgram("danted"), "dante-server is not installed");
  Dante dante("bind");
  ASSERT_TRUE(dante.ready) << dante.process->output();
  LogCapture log(3);
  Origin target(greetThenEcho());
  const int bound = freePort();
  const std::string every = ":" + std::to_string(bound);
  Dialer dialer({nodeOf("socks5://" + hostPort(dante.port))});
  Background bg;
  bg.run(serveRTcpForward(nodeOf("rtcp://" + every + "/" + hostPort(target.port())), dialer,
                          shortSettings()));
  ASSERT_TRUE(log.waitFor(fmt::format("BIND ON 127.0.0.1:{} OK", bound))) << log.text();
  Socket peer = peerAt(bound);
  EXPECT_EQ(peer.recvExactly(greeting.size()), greeting);
  // While the peer holds the port, dante binds another one for the next BIND: nobody would
  // find it there, so it counts as a refusal and the port is asked for again later.
  EXPECT_TRUE(log.waitFor(fmt::format("bind on {} failure", every))) << log.text();
  const std::string data = randomBytes(256 * 1024, 4);
  ASSERT_TRUE(peer.sendAll(data));
  peer.shutdownSend();
  EXPECT_EQ(peer.recvUntilClose(10s), data);
}

TEST(RemoteForward, BindRequestKeepsTheFamilyOfTheAskedHost) {
  // An IPv6 host goes as an IPv6 address: 0.0.0.0 would ask for every address of the far end.
  struct Case {
    std::string addr;
    std::uint8_t type;
    std::string host;
  } cases[] = {
      {":2222", pellrow::AddrTypeIPv4, "0.0.0.0"},
      {"127.0.0.1:2222", pellrow::AddrTypeIPv4, "127.0.0.1"},
      {"[::1]:2222", pellrow::AddrTypeIPv6, "::1"},
      {"[::ffff:10.1.2.3]:2222", pellrow::AddrTypeIPv4, "10.1.2.3"},
  };
  Background bg;
  for (const auto& c : cases) {
    auto laddr = bg.run(resolveFarAddress<tcp>(c.addr)).get();
    ASSERT_TRUE(laddr) << c.addr << ": " << laddr.error().message();
    for (auto command : {pellrow::CommandBind, pellrow::CommandUDPTunnel}) {
      const auto request = hopBindRequest(command, laddr->host, laddr->port);
      EXPECT_EQ(request.Cmd, command);
      ASSERT_TRUE(request.Addr);
      EXPECT_EQ(request.Addr->Type, c.type) << c.addr;
      EXPECT_EQ(request.Addr->Host, c.host) << c.addr;
      EXPECT_EQ(request.Addr->Port, 2222) << c.addr;
    }
    EXPECT_EQ(laddr->text(), c.addr == "[::ffff:10.1.2.3]:2222" ? "10.1.2.3:2222" : c.addr);
  }
}

TEST(RemoteTcp, AnIpv6HostIsBoundAtThatAddressOnly) {
  LogCapture log(3);
  FarEnd far;
  Origin target(greetThenEcho());
  const int bound = freePort();
  Dialer dialer({nodeOf("socks5://" + hostPort(far.port))});
  Background bg;
  bg.run(serveRTcpForward(
      nodeOf("rtcp://[::1]:" + std::to_string(bound) + "/" + hostPort(target.port())), dialer,
      shortSettings()));
  ASSERT_TRUE(log.waitFor("BIND ON")) << log.text();
  EXPECT_FALSE(connectTo(bound, "127.0.0.1"));
  Socket peer = connectTo(bound, "::1");
  ASSERT_TRUE(peer) << log.text();
  EXPECT_EQ(peer.recvExactly(greeting.size()), greeting);
  // The far end names the IPv6 peer whole in its second reply.
  EXPECT_TRUE(log.waitFor("PEER [::1]:")) << log.text();
}

TEST(RemoteForward, WithoutAChainTheNodeEndsAndTheProcessWithIt) {
  for (const std::string kind : {"rtcp", "rudp"}) {
    auto r = runToEnd(skeinletBinary(),
                      {"-L", kind + "://:2222/127.0.0.1:22", "-logtostderr", "-v", "1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(kind + ": at least one -F must be assigned"), std::string::npos)
        << r.output;
  }
}

TEST(RemoteTcp, ThroughATlsHopThenTheFarEnd) {
  // The whole binary: the node's listener row, a TLS hop, then the far end's SOCKS5.
  FarEnd far;
  const int tlsHop = freePort();
  Forwarder hop({"-L", "tls://" + hostPort(tlsHop)}, tlsHop);
  Origin target(greetThenEcho());
  const int bound = freePort();
  ChildProcess node(skeinletBinary(),
                    {"-L", "rtcp://" + hostPort(bound) + "/" + hostPort(target.port()), "-F",
                     "tls://" + hostPort(tlsHop), "-F", "socks5://" + hostPort(far.port)});
  ASSERT_TRUE(hop.ready() && far.process.ready());
  // The port opens at the far end once the BIND is there; the first connection is its peer.
  std::optional<Socket> peer;
  for (int attempt = 0; attempt < 400 && !peer; ++attempt) {
    Socket s = connectTo(bound);
    if (s) {
      peer.emplace(std::move(s));
    } else {
      std::this_thread::sleep_for(milliseconds(25));
    }
  }
  ASSERT_TRUE(peer) << node.output();
  EXPECT_EQ(peer->recvExactly(greeting.size()), greeting);
  const std::string data = randomBytes(64 * 1024, 3);
  ASSERT_TRUE(peer->sendAll(data));
  peer->shutdownSend();
  EXPECT_EQ(peer->recvUntilClose(10s), data);
}

// ---------------------------------------------------------------------------------------------
// rudp.

// A UDP socket on 127.0.0.1.
class Udp {
 public:
  Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = address(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void sendTo(int port, const std::string& payload) const {
    sockaddr_in a = address(port);
    ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  struct Received {
    std::string payload;
    int fromPort = 0;
  };
  std::optional<Received> receive(milliseconds limit = milliseconds(5000)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return Received{buf, ntohs(from.sin_port)};
  }

 private:
  static sockaddr_in address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_;
};

// The local target of an rudp node: a thread that answers each packet as `answer` says.
class UdpTarget {
 public:
  // Gets a packet and the port it came from; answers through `reply` (any number of times).
  using Answer = std::function<void(const std::string& payload, int from, const Udp& socket)>;
  explicit UdpTarget(Answer answer)
      : answer_(std::move(answer)), thread_([this] {
          while (!stopping_) {
            auto got = socket_.receive(milliseconds(50));
            if (got) answer_(got->payload, got->fromPort, socket_);
          }
        }) {}
  ~UdpTarget() {
    stopping_ = true;
    thread_.join();
  }
  int port() const { return socket_.port(); }

 private:
  Udp socket_;
  Answer answer_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// An rudp node towards `target` with the far end's port `bound`, up and bound.
struct RudpNode {
  RudpNode(LogCapture& log, int farPort, int targetPort, RemoteForwardSettings settings)
      : bound(freePort()), dialer({nodeOf("socks5://" + hostPort(farPort))}) {
    bg.emplace();
    bg->run(serveRUdpForward(nodeOf("rudp://" + hostPort(bound) + "/" + hostPort(targetPort)),
                             dialer, settings));
    up = log.waitFor("BIND ON");
  }
  int bound;
  Dialer dialer;
  std::optional<Background> bg;
  bool up = false;
};

TEST(RemoteUdp, AnswersReachTheirOwnSendersAndOnlyTheTargetAnswers) {
  LogCapture log(4);
  FarEnd far;
  Udp stranger;
  std::string held;
  int heldFrom = 0;
  UdpTarget target([&](const std::string& payload, int from, const Udp& socket) {
    if (payload == "late") {
      held = payload;
      heldFrom = from;
      return;
    }
    if (payload == "release") {
      // The late answer comes after the node has given up waiting for it.
      socket.sendTo(heldFrom, "answer to " + held);
    }
    if (payload == "stranger") {
      // A packet from another source comes first; only the target's own may pass.
      stranger.sendTo(from, "from a stranger");
    }
    socket.sendTo(from, "answer to " + payload);
  });
  RudpNode node(log, far.port, target.port(), shortSettings());
  ASSERT_TRUE(node.up) << log.text();

  Udp a, b;
  a.sendTo(node.bound, "from a");
  b.sendTo(node.bound, "from b");
  auto toA = a.receive();
  auto toB = b.receive();
  ASSERT_TRUE(toA && toB) << log.text();
  EXPECT_EQ(toA->payload, "answer to from a");
  EXPECT_EQ(toB->payload, "answer to from b");
  EXPECT_EQ(toA->fromPort, node.bound);

  a.sendTo(node.bound, "stranger");
  auto answer = a.receive();
  ASSERT_TRUE(answer) << log.text();
  EXPECT_EQ(answer->payload, "answer to stranger");

  a.sendTo(node.bound, "late");
  const std::string gaveUp =
      fmt::format("[rudp] {} <- {} : ", hostPort(node.bound), hostPort(target.port()));
  ASSERT_TRUE(log.waitFor(gaveUp)) << log.text();
  a.sendTo(node.bound, "release");
  answer = a.receive();
  ASSERT_TRUE(answer) << log.text();
  EXPECT_EQ(answer->payload, "answer to release");
  EXPECT_NE(log.text().find(fmt::format("[rudp] {} >>> {} length: 6", hostPort(node.bound),
                                        hostPort(target.port()))),
            std::string::npos)
      << log.text();
}

TEST(RemoteUdp, TwoAnswersAtOnceArriveWhole) {
  LogCapture log(3);
  FarEnd far;
  // The target holds the first packet until the second is there, then answers both at once,
  // each answer long enough to be written in more than one piece.
  std::vector<std::pair<std::string, int>> got;
  UdpTarget target([&](const std::string& payload, int from, const Udp& socket) {
    got.emplace_back(payload, from);
    if (got.size() < 2) return;
    for (const auto& [p, f] : got) socket.sendTo(f, std::string(30000, p[0]));
    got.clear();
  });
  RudpNode node(log, far.port, target.port(), shortSettings());
  ASSERT_TRUE(node.up) << log.text();
  Udp a, b;
  a.sendTo(node.bound, "a");
  b.sendTo(node.bound, "b");
  auto toA = a.receive();
  auto toB = b.receive();
  ASSERT_TRUE(toA && toB) << log.text();
  EXPECT_EQ(toA->payload, std::string(30000, 'a'));
  EXPECT_EQ(toB->payload, std::string(30000, 'b'));
}

TEST(RemoteUdp, AClosedTunnelIsOpenedAgain) {
  LogCapture log(3);
  std::optional<FarEnd> far(std::in_place);
  const int farPort = far->port;
  UdpTarget target([](const std::string& payload, int from, const Udp& socket) {
    socket.sendTo(from, "answer to " + payload);
  });
  RudpNode node(log, farPort, target.port(), shortSettings());
  ASSERT_TRUE(node.up) << log.text();
  Udp a;
  a.sendTo(node.bound, "one");
  auto answer = a.receive();
  ASSERT_TRUE(answer) << log.text();

  // The far end goes, which closes the tunnel; a new one comes at the same port.
  far.reset();
  ASSERT_TRUE(
      log.waitFor(fmt::format("[rudp] {} <- {} : ", hostPort(node.bound), hostPort(target.port()))))
      << log.text();
  Forwarder again({"-L", "socks5://" + hostPort(farPort)}, farPort);
  ASSERT_TRUE(again.ready());
  ASSERT_TRUE(log.waitFor("BIND ON", 2, milliseconds(60000))) << log.text();
  a.sendTo(node.bound, "two");
  answer = a.receive();
  ASSERT_TRUE(answer) << log.text();
  EXPECT_EQ(answer->payload, "answer to two");
}

// Senders on ::1 at a port bound on ::1: each gets its own answer, on the one tunnel, which
// no datagram ends; an answer for an address that cannot be reached is dropped alone.
TEST(RemoteUdp, Ipv6SendersKeepTheTunnel) {
  LogCapture log(3);
  FarEnd far;
  UdpTarget target([](const std::string& payload, int from, const Udp& socket) {
    socket.sendTo(from, "answer to " + payload);
  });
  const int bound = freePort();
  Dialer dialer({nodeOf("socks5://" + hostPort(far.port))});
  std::optional<Background> bg(std::in_place);
  bg->run(serveRUdpForward(
      nodeOf("rudp://[::1]:" + std::to_string(bound) + "/" + hostPort(target.port())), dialer,
      shortSettings()));
  ASSERT_TRUE(log.waitFor("BIND ON")) << log.text();
  for (int round = 0; round < 3; ++round) {
    UdpSocket a("::1"), b("::1");
    a.sendTo("::1", bound, "a" + std::to_string(round));
    b.sendTo("::1", bound, "b" + std::to_string(round));
    EXPECT_EQ(a.receive(), "answer to a" + std::to_string(round)) << log.text();
    EXPECT_EQ(b.receive(), "answer to b" + std::to_string(round)) << log.text();
  }
  bg.reset();
  // One tunnel served every round: none ended and was bound again.
  EXPECT_EQ(log.count("BIND ON"), 1u) << log.text();
}

// A framed datagram of the UDP tunnel: length, fragment 0, the address's type and bytes, port.
std::string framedTo(char type, const std::string& ip, int port, const std::string& data) {
  std::string frame;
  frame += static_cast<char>(data.size() >> 8);
  frame += static_cast<char>(data.size() & 0xFF);
  frame += '\0';
  frame += type;
  frame += ip;
  frame += static_cast<char>(port >> 8);
  frame += static_cast<char>(port & 0xFF);
  return frame + data;
}

// The far end's bound port sends each datagram of the tunnel on its own: one that cannot reach
// its address (an IPv6 one from a port bound on 127.0.0.1) is dropped, and the next one
// still goes.
TEST(RemoteUdp, ADatagramThatCannotBeSentIsDroppedAlone) {
  FarEnd far;
  ASSERT_TRUE(far.process.ready());
  UdpTarget target([](const std::string& payload, int from, const Udp& socket) {
    socket.sendTo(from, "answer to " + payload);
  });
  Socket s = connectTo(far.port);
  ASSERT_TRUE(s);
  s.sendAll(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(s.recvExactly(2), std::string("\x05\x00", 2));
  // 0xF3 on 127.0.0.1, a port the far end chooses.
  s.sendAll(std::string("\x05\xF3\x00\x01\x7F\x00\x00\x01\x00\x00", 10));
  const std::string reply = s.recvExactly(10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], '\0');
  const std::string ipv6Loopback = std::string(15, '\0') + '\x01';
  const std::string ipv4Loopback("\x7F\x00\x00\x01", 4);
  s.sendAll(framedTo('\x04', ipv6Loopback, 9, "lost") +
            framedTo('\x01', ipv4Loopback, target.port(), "kept"));
  // The answer comes back framed, naming the target: a 10-byte header, then the payload.
  const std::string answer = "answer to kept";
  const std::string framed = s.recvExactly(10 + answer.size());
  ASSERT_EQ(framed.size(), 10 + answer.size()) << far.process.output();
  EXPECT_EQ(framed.substr(10), answer);
}

}  // namespace
}  // namespace skeinlet
