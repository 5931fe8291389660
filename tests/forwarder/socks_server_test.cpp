// The SOCKS5 server of the built forwarder against real clients on loopback: curl, raw clients
// that check replies byte for byte, the forwarder's own chain client, BIND peers, and UDP
// clients of the relay and of the two commands that carry datagrams in the connection.
#include "forwarder.hpp"
#include "net.hpp"
#include "process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

namespace {

using namespace skeintest;

std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int v : bytes) out += static_cast<char>(v);
  return out;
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

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string port16(int port) {
  return b({(port >> 8) & 0xff, port & 0xff});
}

// A SOCKS5 address of type 1.
std::string ipv4Addr(const std::string& ip, int port) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return b({1}) + std::string(reinterpret_cast<const char*>(&a), 4) + port16(port);
}

std::string domainAddr(const std::string& host, int port) {
  return b({3, static_cast<int>(host.size())}) + host + port16(port);
}

const std::string replyOk = b({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string replyFailure = b({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string replyUnreachable = b({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});

int replyPort(const std::string& reply) {
  return static_cast<unsigned char>(reply[8]) << 8 | static_cast<unsigned char>(reply[9]);
}

std::string replyHost(const std::string& reply) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, reply.data() + 4, text, sizeof text);
  return text;
}

// A connection that has offered no authentication and had it accepted.
Socket negotiated(int port) {
  Socket s = connectTo(port);
  s.sendAll(b({5, 1, 0}));
  std::string choice = s.recvExactly(2);
  if (choice != b({5, 0})) ADD_FAILURE() << "method choice " << hex(choice);
  return s;
}

Socket requested(int port, int cmd, const std::string& addr, std::string* reply) {
  Socket s = negotiated(port);
  s.sendAll(b({5, cmd, 0}) + addr);
  *reply = s.recvExactly(10);
  return s;
}

// A whole framed datagram from a stream: its address part and its payload.
struct Framed {
  std::string addr;
  std::string payload;
};

std::optional<Framed> readFramed(Socket& s) {
  std::string head = s.recvExactly(5);
  if (head.size() < 5) return std::nullopt;
  std::size_t length =
      static_cast<unsigned char>(head[0]) << 8 | static_cast<unsigned char>(head[1]);
  std::size_t rest = head[3] == 1 ? 5 : head[3] == 4 ? 17 : static_cast<unsigned char>(head[4]) + 2;
  std::string tail = s.recvExactly(rest);
  std::string payload = s.recvExactly(length);
  if (tail.size() < rest || payload.size() < length) return std::nullopt;
  return Framed{head.substr(3) + tail, payload};
}

std::string framed(const std::string& addr, const std::string& payload) {
  return port16(static_cast<int>(payload.size())) + b({0}) + addr + payload;
}

// A UDP socket on a loopback address.
class Udp {
 public:
  explicit Udp(const std::string& ip = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = address(ip, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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
  void sendTo(int port, const std::string& bytes, const std::string& ip = "127.0.0.1") {
    sockaddr_in a = address(ip, port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One packet within the limit, and the port it came from.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 3s,
                                     int* fromPort = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buf(70000, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (fromPort) *fromPort = ntohs(from.sin_port);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  static sockaddr_in address(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  int fd_;
};

// A DNS-style answer: the query with the response bit of its flags set.
std::string answerTo(std::string query) {
  if (query.size() > 2) query[2] = static_cast<char>(query[2] | 0x80);
  return query;
}

// A UDP server that answers every packet DNS-style, and counts them.
class UdpAnswerer {
 public:
  UdpAnswerer() : thread_([this] { serve(); }) {}
  ~UdpAnswerer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return socket_.port(); }
  int received() const { return received_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int from = 0;
      auto packet = socket_.receive(100ms, &from);
      if (!packet) continue;
      ++received_;
      // "big?" asks for an answer too long to go back behind a SOCKS5 header over IPv4.
      socket_.sendTo(from, *packet == "big?" ? std::string(65500, 'b') : answerTo(*packet));
    }
  }
  Udp socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A DNS query of the usual shape: id, flags, one question for example.com A.
std::string dnsQuery(int id) {
  return b({id >> 8, id & 0xff, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7}) + "example" + b({3}) +
         "com" + b({0, 0, 1, 0, 1});
}

// A UDP packet to a SOCKS5 relay: RSV 0, FRAG 0, destination, payload.
std::string udpPacket(const std::string& addr, const std::string& payload) {
  return b({0, 0, 0}) + addr + payload;
}

const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

Origin::Handler answerOk() {
  return [](Socket& s) {
    s.recvHead();
    s.sendAll(okReply);
  };
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Log records may land a little after what the client sees; a slow (sanitized) build needs
// a moment more.
bool eventuallyLogs(Forwarder& f, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (contains(f.output(), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls until the port refuses connections; false if it still accepts after the limit.
bool stopsListening(int port, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!connectTo(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// CONNECT with curl and raw clients.

TEST(SocksConnect, CurlThroughSocksAndAutoNodes) {
  Origin origin(answerOk());
  struct Node {
    std::string prefix;
    std::string credentials;
  } nodes[] = {{"socks5://", ""},
               {"socks://", ""},
               {"", ""},
               {"socks5://alice:s3cret@", "alice:s3cret@"},
               {"alice:s3cret@", "alice:s3cret@"}};
  for (const auto& node : nodes) {
    int port = freePort();
    Forwarder f({"-L", node.prefix + hostPort(port)}, port);
    ASSERT_TRUE(f.ready()) << node.prefix;
    for (std::string option : {"--socks5", "--socks5-hostname"}) {
      std::string host = option == "--socks5" ? "127.0.0.1" : "localhost";
      auto got =
          runToEnd("curl", {"-s", "--max-time", "10", option, node.credentials + hostPort(port),
                            "http://" + host + ":" + std::to_string(origin.port()) + "/x"});
      EXPECT_EQ(got.output, "ok") << node.prefix << " " << option;
    }
  }
}

TEST(SocksConnect, WrongCredentialsGetExactly0101AndAClose) {
  for (std::string prefix : {"socks5://alice:s3cret@", "alice:s3cret@"}) {
    int port = freePort();
    Forwarder f({"-L", prefix + hostPort(port)}, port);
    ASSERT_TRUE(f.ready());
    Socket s = connectTo(port);
    s.sendAll(b({5, 1, 2}));
    ASSERT_EQ(s.recvExactly(2), b({5, 2})) << prefix;
    s.sendAll(b({1, 5}) + "alice" + b({5}) + "wrong");
    EXPECT_EQ(hex(s.recvUntilClose()), hex(b({1, 1}))) << prefix;
  }
}

TEST(SocksConnect, RepliesAreExact) {
  int closed = freePort();
  Origin banner([](Socket& s) {
    s.sendAll("banner");
    s.recvUntilClose(2s);
  });
  for (std::string prefix : {"socks5://", ""}) {
    int port = freePort();
    Forwarder f({"-L", prefix + hostPort(port)}, port);
    ASSERT_TRUE(f.ready());
    std::string reply;
    Socket refused = requested(port, 1, ipv4Addr("127.0.0.1", closed), &reply);
    EXPECT_EQ(hex(reply), hex(replyUnreachable)) << prefix;
    EXPECT_TRUE(refused.peerClosed()) << prefix;
    // A target that speaks first: the success reply comes before its bytes.
    Socket s = requested(port, 1, ipv4Addr("127.0.0.1", banner.port()), &reply);
    EXPECT_EQ(hex(reply), hex(replyOk)) << prefix;
    EXPECT_EQ(s.recvExactly(6), "banner") << prefix;
  }
}

TEST(SocksNegotiation, OffersOnAutoAndSocksNodes) {
  int autoPort = freePort(), socksPort = freePort();
  Forwarder autoNode({"-L", hostPort(autoPort)}, autoPort);
  Forwarder socksNode({"-L", "socks5://" + hostPort(socksPort)}, socksPort);
  ASSERT_TRUE(autoNode.ready() && socksNode.ready());

  // An empty offer: the auto node still chooses, a socks node refuses without a word.
  Socket empty = connectTo(autoPort);
  empty.sendAll(b({5, 0}));
  EXPECT_EQ(hex(empty.recvExactly(2)), hex(b({5, 0})));
  Socket refused = connectTo(socksPort);
  refused.sendAll(b({5, 0}));
  EXPECT_EQ(refused.recvUntilClose(), "");

  // An offer split over two packets is read whole before the choice goes out.
  Socket split = connectTo(autoPort);
  split.sendAll(b({5, 2, 0}));
  EXPECT_EQ(split.recvSome(300ms), "");
  split.sendAll(b({0x80 - 0x7e}));
  EXPECT_EQ(hex(split.recvExactly(2)), hex(b({5, 0})));

  // An unknown command gets no reply.
  for (int port : {autoPort, socksPort}) {
    Socket s = negotiated(port);
    s.sendAll(b({5, 4, 0}) + ipv4Addr("127.0.0.1", 80));
    EXPECT_EQ(s.recvUntilClose(), "") << port;
  }
}

// Clients that do not wait for each answer send the method offer, the user/password step and
// the request in one packet: nothing of it may be lost, on auto and socks nodes alike.
TEST(SocksNegotiation, PipelinedOfferAndRequest) {
  // Speaks first, then echoes.
  Origin banner([](Socket& s) {
    s.sendAll("banner");
    for (std::string got = s.recvSome(); !got.empty(); got = s.recvSome()) s.sendAll(got);
  });
  const std::string request = b({5, 1, 0}) + ipv4Addr("127.0.0.1", banner.port());
  const std::string password = b({1, 5}) + "alice" + b({6}) + "s3cret";
  struct Case {
    std::string prefix;
    std::string sent;
    std::string answers;  // everything before the target's bytes
    std::string early;    // data sent right behind the request
  } cases[] = {
      {"", b({5, 1, 0}) + request, b({5, 0}) + replyOk, ""},
      {"socks5://", b({5, 1, 0}) + request, b({5, 0}) + replyOk, ""},
      {"alice:s3cret@", b({5, 1, 2}) + password + request, b({5, 2, 1, 0}) + replyOk, ""},
      {"socks5://alice:s3cret@", b({5, 1, 2}) + password + request, b({5, 2, 1, 0}) + replyOk, ""},
      {"", b({5, 2, 0, 2}) + request, b({5, 0}) + replyOk, "early"},
      {"socks5://", b({5, 2, 0, 2}) + request, b({5, 0}) + replyOk, "early"},
  };
  for (const auto& c : cases) {
    int port = freePort();
    Forwarder f({"-L", c.prefix + hostPort(port)}, port);
    ASSERT_TRUE(f.ready()) << c.prefix;
    Socket s = connectTo(port);
    s.sendAll(c.sent + c.early);
    EXPECT_EQ(hex(s.recvExactly(c.answers.size())), hex(c.answers)) << c.prefix;
    EXPECT_EQ(s.recvExactly(6 + c.early.size()), "banner" + c.early) << c.prefix;
  }
}

// A domain name of length 0 would reach this machine itself: it counts as unreachable.
TEST(SocksConnect, EmptyDomainNameIsUnreachable) {
  Origin local([](Socket& s) { s.sendAll("local"); });
  for (std::string prefix : {"socks5://", ""}) {
    int port = freePort();
    Forwarder f({"-L", prefix + hostPort(port)}, port);
    ASSERT_TRUE(f.ready());
    std::string reply;
    Socket s = requested(port, 1, domainAddr("", local.port()), &reply);
    EXPECT_EQ(hex(reply), hex(replyUnreachable)) << prefix;
    EXPECT_TRUE(s.peerClosed()) << prefix;
  }
  EXPECT_EQ(local.accepted(), 0);
}

// The end of the client's stream before a message starts reads "EOF" in the log.
TEST(SocksNegotiation, EndOfStreamIsLoggedAsEOF) {
  struct Case {
    std::string prefix;
    std::string sent;
    std::string log;
  } cases[] = {
      {"socks5://", "", "[socks5] EOF\n"},
      {"socks5://", b({5, 1, 0}), "[socks5] EOF\n"},
      {"", b({5, 1, 0}), "[socks5] request: EOF\n"},
      {"alice:s3cret@", b({5, 1, 2}), "[socks5-auth] EOF\n"},
  };
  for (const auto& c : cases) {
    int port = freePort();
    Forwarder f({"-L", c.prefix + hostPort(port), "-v", "2", "-logtostderr"}, port);
    ASSERT_TRUE(f.ready());
    Socket s = connectTo(port);
    s.sendAll(c.sent);
    s.shutdownSend();
    s.recvUntilClose();
    EXPECT_TRUE(eventuallyLogs(f, c.log)) << c.prefix << "\n" << f.output();
  }
}

// ---------------------------------------------------------------------------------------------
// TLS methods: the forwarder's own chain client against its own server.

TEST(SocksTls, ChainClientAgainstOwnServer) {
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/tls";
  struct Case {
    std::string back;    // the SOCKS5 server's node, before its address
    std::string front;   // the hop as the chain client names it
    std::string method;  // the method the server's log shows as chosen
  } cases[] = {
      {"socks5://", "socks5://", "] 5 128\n"},
      {"", "socks5://", "] 5 128\n"},
      {"socks5://u:p@", "socks5://u:p@", "] 5 130\n"},
      {"u:p@", "socks5://u:p@", "] 5 130\n"},
      {"socks5+tls://u:p@", "socks5+tls://u:p@", "] 5 2\n"},
  };
  for (const auto& c : cases) {
    int back = freePort(), front = freePort();
    Forwarder server({"-L", c.back + hostPort(back), "-v", "4", "-logtostderr"}, back);
    Forwarder client({"-L", "http://" + hostPort(front), "-F", c.front + hostPort(back)}, front);
    ASSERT_TRUE(server.ready() && client.ready());
    auto plain =
        runToEnd("curl", {"-s", "--max-time", "10", "-x", "http://" + hostPort(front), url});
    EXPECT_EQ(plain.output, "ok") << c.back;
    auto tunnel =
        runToEnd("curl", {"-s", "--max-time", "10", "-p", "-x", "http://" + hostPort(front), url});
    EXPECT_EQ(tunnel.output, "ok") << c.back;
    EXPECT_TRUE(eventuallyLogs(server, c.method)) << c.back << "\n" << server.output();
  }
}

TEST(SocksTls, WrongCredentialsThroughTheChainFailTheRequest) {
  int back = freePort(), front = freePort();
  Forwarder server({"-L", "socks5://u:p@" + hostPort(back)}, back);
  Forwarder client({"-L", "http://" + hostPort(front), "-F", "socks5://u:bad@" + hostPort(back)},
                   front);
  ASSERT_TRUE(server.ready() && client.ready());
  auto code = runToEnd("curl", {"-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                "-x", "http://" + hostPort(front), "http://127.0.0.1:1/"});
  EXPECT_EQ(code.output, "503");
}

TEST(SocksTls, HandshakeFailureClosesTheConnection) {
  struct Case {
    std::string node;
    int offered;
    int chosen;
    std::string log;
  } cases[] = {
      {"", 0x80, 0x80, "[socks5] request: "},
      {"socks5://", 0x80, 0x80, "[socks5] "},
      {"u:p@", 0x80, 0x82, "[socks5] onselected: "},
  };
  for (const auto& c : cases) {
    int port = freePort();
    Forwarder f({"-L", c.node + hostPort(port), "-v", "2", "-logtostderr"}, port);
    ASSERT_TRUE(f.ready());
    Socket s = connectTo(port);
    s.sendAll(b({5, 1, c.offered}));
    ASSERT_EQ(hex(s.recvExactly(2)), hex(b({5, c.chosen}))) << c.node;
    // Not a TLS client hello.
    s.sendAll(b({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}) + std::string(300, 'x'));
    EXPECT_TRUE(s.peerClosed()) << c.node;
    EXPECT_TRUE(eventuallyLogs(f, c.log)) << c.node << "\n" << f.output();
  }
}

// ---------------------------------------------------------------------------------------------
// BIND.

struct BindStart {
  Socket client;
  std::string first;
};

BindStart startBind(int port) {
  BindStart out;
  out.client = requested(port, 2, ipv4Addr("0.0.0.0", 0), &out.first);
  return out;
}

// The peer connects to the announced address; the second reply names it; bytes flow both ways.
void expectBindRelay(BindStart& bind) {
  ASSERT_EQ(bind.first.size(), 10u);
  EXPECT_EQ(hex(bind.first.substr(0, 4)), "05 00 00 01");
  EXPECT_EQ(replyHost(bind.first), "127.0.0.1");
  int announced = replyPort(bind.first);
  ASSERT_NE(announced, 0);
  Socket peer = connectTo(announced);
  ASSERT_TRUE(peer);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  std::string second = bind.client.recvExactly(10);
  EXPECT_EQ(hex(second), hex(b({5, 0, 0}) + ipv4Addr("127.0.0.1", ntohs(local.sin_port))));
  peer.sendAll("from-peer");
  EXPECT_EQ(bind.client.recvExactly(9), "from-peer");
  bind.client.sendAll("from-client");
  EXPECT_EQ(peer.recvExactly(11), "from-client");
  // One peer only: the listener closed once the first came.
  EXPECT_FALSE(connectTo(announced));
}

TEST(SocksBind, PeerConnectsToTheAnnouncedAddress) {
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  BindStart bind = startBind(port);
  expectBindRelay(bind);
}

TEST(SocksBind, ThroughTheChain) {
  // The last hop answers both replies; the peer connects to the address it announced.
  int back = freePort(), front = freePort();
  Forwarder server({"-L", "socks5://" + hostPort(back)}, back);
  Forwarder client({"-L", hostPort(front), "-F", "socks5://" + hostPort(back)}, front);
  ASSERT_TRUE(server.ready() && client.ready());
  BindStart bind = startBind(front);
  expectBindRelay(bind);
}

TEST(SocksBind, ClientClosingWhileWaitingEndsIt) {
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port), "-v", "2", "-logtostderr"}, port);
  ASSERT_TRUE(f.ready());
  BindStart bind = startBind(port);
  int announced = replyPort(bind.first);
  bind.client.close();
  // The end is looked for before the port: a probe of the port that came before the close was
  // seen would be accepted as the awaited peer.
  EXPECT_TRUE(eventuallyLogs(f, "[socks5-bind] ")) << f.output();
  EXPECT_TRUE(stopsListening(announced));
}

TEST(SocksBind, BytesBeforeThePeerEndIt) {
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port), "-v", "2", "-logtostderr"}, port);
  ASSERT_TRUE(f.ready());
  BindStart bind = startBind(port);
  int announced = replyPort(bind.first);
  bind.client.sendAll("early");
  // No second reply: the connection closes.
  EXPECT_EQ(bind.client.recvUntilClose(), "");
  EXPECT_TRUE(stopsListening(announced));
  EXPECT_TRUE(eventuallyLogs(f, "Oops, some mysterious error!")) << f.output();
}

// ---------------------------------------------------------------------------------------------
// UDP ASSOCIATE.

struct Association {
  Socket control;
  int relayPort = 0;
};

Association associate(int port) {
  Association a;
  std::string reply;
  a.control = requested(port, 3, ipv4Addr("0.0.0.0", 0), &reply);
  EXPECT_EQ(hex(reply.substr(0, 8)), "05 00 00 01 7F 00 00 01");
  a.relayPort = replyPort(reply);
  return a;
}

// The relay's answer to a client: a header naming the answerer, then the answer.
std::string fromAnswerer(const UdpAnswerer& answerer, const std::string& payload) {
  return udpPacket(ipv4Addr("127.0.0.1", answerer.port()), answerTo(payload));
}

TEST(SocksUdpAssociate, DnsStyleExchangeAndALongDatagram) {
  UdpAnswerer answerer;
  for (std::string prefix : {"socks5://", ""}) {
    int port = freePort();
    Forwarder f({"-L", prefix + hostPort(port)}, port);
    ASSERT_TRUE(f.ready());
    Association a = associate(port);
    Udp client;
    std::string to = ipv4Addr("127.0.0.1", answerer.port());
    client.sendTo(a.relayPort, udpPacket(to, dnsQuery(0x1234)));
    EXPECT_EQ(hex(client.receive().value_or("none")), hex(fromAnswerer(answerer, dnsQuery(0x1234))))
        << prefix;
    // Longer than the relay's former 32768-byte buffers: it arrives whole, both ways.
    std::string big(40000, 'z');
    client.sendTo(a.relayPort, udpPacket(to, big));
    auto answer = client.receive();
    ASSERT_TRUE(answer) << prefix;
    EXPECT_EQ(answer->size(), 10 + big.size()) << prefix;
    EXPECT_TRUE(*answer == fromAnswerer(answerer, big)) << prefix;
  }
}

TEST(SocksUdpAssociate, OnlyTheControlHostMayUseTheRelay) {
  UdpAnswerer answerer;
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  Association a = associate(port);
  std::string to = ipv4Addr("127.0.0.1", answerer.port());

  // Another host's packet, even the very first one, is dropped and fixes nothing.
  Udp stranger("127.0.0.2");
  stranger.sendTo(a.relayPort, udpPacket(to, dnsQuery(1)));
  EXPECT_FALSE(stranger.receive(500ms));
  EXPECT_EQ(answerer.received(), 0);

  Udp client;
  client.sendTo(a.relayPort, udpPacket(to, dnsQuery(2)));
  EXPECT_EQ(hex(client.receive().value_or("none")), hex(fromAnswerer(answerer, dnsQuery(2))));

  stranger.sendTo(a.relayPort, udpPacket(to, dnsQuery(3)));
  EXPECT_FALSE(stranger.receive(500ms));
  EXPECT_EQ(answerer.received(), 1);

  // Another port of the client's host is relayed, but answers go to the first source.
  Udp samehost;
  samehost.sendTo(a.relayPort, udpPacket(to, dnsQuery(4)));
  EXPECT_EQ(hex(client.receive().value_or("none")), hex(fromAnswerer(answerer, dnsQuery(4))));
  EXPECT_FALSE(samehost.receive(300ms));
}

TEST(SocksUdpAssociate, DropRules) {
  const bool lookupsStayHere = privateNetwork();
  UdpAnswerer answerer;
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  Association a = associate(port);
  Udp client;
  std::string to = ipv4Addr("127.0.0.1", answerer.port());

  // A destination that does not resolve: dropped, and the next packet still goes.
  if (lookupsStayHere) {
    client.sendTo(a.relayPort, udpPacket(domainAddr("no-such-host.invalid", 53), dnsQuery(5)));
    EXPECT_FALSE(client.receive(500ms));
  }
  client.sendTo(a.relayPort, udpPacket(to, dnsQuery(6)));
  EXPECT_EQ(hex(client.receive().value_or("none")), hex(fromAnswerer(answerer, dnsQuery(6))));

  // A malformed header ends the client direction; the control connection stays.
  client.sendTo(a.relayPort, b({0, 0, 0, 2, 1, 2, 3}));
  std::this_thread::sleep_for(200ms);
  client.sendTo(a.relayPort, udpPacket(to, dnsQuery(7)));
  EXPECT_FALSE(client.receive(500ms));
  EXPECT_EQ(answerer.received(), 1);
  EXPECT_FALSE(a.control.peerClosed(300ms));
}

TEST(SocksUdpAssociate, AnAnswerTooLongToRelayIsDroppedAlone) {
  UdpAnswerer answerer;
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  Association a = associate(port);
  Udp client;
  std::string to = ipv4Addr("127.0.0.1", answerer.port());
  client.sendTo(a.relayPort, udpPacket(to, "big?"));
  EXPECT_FALSE(client.receive(500ms));
  EXPECT_EQ(answerer.received(), 1);
  // The answers after it still come back.
  client.sendTo(a.relayPort, udpPacket(to, dnsQuery(13)));
  EXPECT_EQ(hex(client.receive().value_or("none")), hex(fromAnswerer(answerer, dnsQuery(13))));
}

TEST(SocksUdpAssociate, ClosingTheControlConnectionEndsIt) {
  UdpAnswerer answerer;
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  Association a = associate(port);
  Udp client;
  std::string to = ipv4Addr("127.0.0.1", answerer.port());
  client.sendTo(a.relayPort, udpPacket(to, dnsQuery(8)));
  ASSERT_TRUE(client.receive());
  a.control.close();
  std::this_thread::sleep_for(300ms);
  client.sendTo(a.relayPort, udpPacket(to, dnsQuery(9)));
  EXPECT_FALSE(client.receive(500ms));
  EXPECT_EQ(answerer.received(), 1);
}

TEST(SocksUdpAssociate, ThroughTwoForwarders) {
  // The front carries the association over a 0xF3 tunnel to the last hop.
  UdpAnswerer answerer;
  int back = freePort(), front = freePort();
  Forwarder server({"-L", "socks5://" + hostPort(back)}, back);
  Forwarder client({"-L", "socks5://" + hostPort(front), "-F", "socks5://" + hostPort(back)},
                   front);
  ASSERT_TRUE(server.ready() && client.ready());
  Association a = associate(front);
  Udp udp;
  std::string to = ipv4Addr("127.0.0.1", answerer.port());
  for (int id : {10, 11, 12}) {
    udp.sendTo(a.relayPort, udpPacket(to, dnsQuery(id)));
    EXPECT_EQ(hex(udp.receive().value_or("none")), hex(fromAnswerer(answerer, dnsQuery(id))));
  }
  std::string big(40000, 'q');
  udp.sendTo(a.relayPort, udpPacket(to, big));
  auto answer = udp.receive();
  EXPECT_TRUE(answer && *answer == fromAnswerer(answerer, big));
}

TEST(SocksUdpAssociate, UpstreamThatRefusesTheTunnel) {
  SKEIN_REQUIRE_PEER(haveProgram("microsocks"), "microsocks is not installed");
  int hop = freePort(), front = freePort();
  ChildProcess microsocks("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(hop)});
  ASSERT_TRUE(waitListening(hop));
  Forwarder client({"-L", "socks5://" + hostPort(front), "-F", "socks5://" + hostPort(hop)}, front);
  ASSERT_TRUE(client.ready());
  // Success first, then the connection closes once the hop has refused 0xF3.
  Association a = associate(front);
  EXPECT_NE(a.relayPort, 0);
  EXPECT_TRUE(a.control.peerClosed());
}

// ---------------------------------------------------------------------------------------------
// Commands 0xF1 and 0xF3: datagrams framed in the connection.

// Many datagrams at once, long enough to need several writes each: every answer comes whole,
// with the address of the datagram it answers.
void expectWholeAnswers(Socket& s) {
  constexpr int count = 16;
  std::string burst;
  for (int i = 0; i < count; ++i) {
    burst += framed(ipv4Addr("10.0.0." + std::to_string(i + 1), 1000 + i),
                    std::string(20000 + i, static_cast<char>('a' + i)));
  }
  s.sendAll(burst);
  std::map<int, bool> seen;
  for (int n = 0; n < count; ++n) {
    auto answer = readFramed(s);
    ASSERT_TRUE(answer) << n;
    int i = static_cast<unsigned char>(answer->addr[4]) - 1;
    ASSERT_TRUE(i >= 0 && i < count) << hex(answer->addr);
    EXPECT_EQ(answer->addr, ipv4Addr("10.0.0." + std::to_string(i + 1), 1000 + i));
    EXPECT_TRUE(answer->payload == answerTo(std::string(20000 + i, static_cast<char>('a' + i))))
        << "answer " << i << " is not whole";
    seen[i] = true;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST(SocksUdpOverStream, FramedExchangeDirectAndThroughTheChain) {
  UdpAnswerer answerer;
  int back = freePort(), front = freePort();
  Forwarder server({"-L", "socks5://" + hostPort(back)}, back);
  Forwarder client({"-L", hostPort(front), "-F", "socks5://" + hostPort(back)}, front);
  ASSERT_TRUE(server.ready() && client.ready());
  for (int port : {back, front}) {
    std::string reply;
    Socket s = requested(port, 0xF1, ipv4Addr("127.0.0.1", answerer.port()), &reply);
    ASSERT_EQ(hex(reply), hex(replyOk)) << port;
    // The header's address is the sender's own; the answer carries it back.
    std::string sender = ipv4Addr("192.0.2.7", 5353);
    s.sendAll(framed(sender, dnsQuery(0x4242)));
    auto answer = readFramed(s);
    ASSERT_TRUE(answer) << port;
    EXPECT_EQ(hex(answer->addr), hex(sender));
    EXPECT_EQ(hex(answer->payload), hex(answerTo(dnsQuery(0x4242))));
    expectWholeAnswers(s);
  }
}

TEST(SocksUdpOverStream, ClosingWithDatagramsInFlight) {
  // Datagrams still waiting for an answer end with the stream; the forwarder serves on.
  Udp silent;
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  for (int round = 0; round < 3; ++round) {
    std::string reply;
    Socket s = requested(port, 0xF1, ipv4Addr("127.0.0.1", silent.port()), &reply);
    ASSERT_EQ(hex(reply), hex(replyOk));
    for (int i = 0; i < 5; ++i) s.sendAll(framed(ipv4Addr("192.0.2.1", 1), dnsQuery(i)));
    ASSERT_TRUE(silent.receive());
    s.close();
  }
  UdpAnswerer answerer;
  std::string reply;
  Socket s = requested(port, 0xF1, ipv4Addr("127.0.0.1", answerer.port()), &reply);
  ASSERT_EQ(hex(reply), hex(replyOk));
  s.sendAll(framed(ipv4Addr("192.0.2.1", 1), dnsQuery(99)));
  auto answer = readFramed(s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex(answer->payload), hex(answerTo(dnsQuery(99))));
}

TEST(SocksUdpOverStream, UnresolvableTargetIsRefused) {
  SKEIN_REQUIRE_PEER(privateNetwork(), "no network namespace of its own for the lookup (unshare)");
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  std::string reply;
  Socket s = requested(port, 0xF1, domainAddr("no-such-host.invalid", 53), &reply);
  EXPECT_EQ(hex(reply), hex(replyFailure));
}

TEST(SocksUdpTunnel, BoundPortDirectAndThroughTheChain) {
  UdpAnswerer answerer;
  int back = freePort(), front = freePort();
  Forwarder server({"-L", "socks5://" + hostPort(back)}, back);
  Forwarder client({"-L", hostPort(front), "-F", "socks5://" + hostPort(back)}, front);
  ASSERT_TRUE(server.ready() && client.ready());
  for (int port : {back, front}) {
    std::string reply;
    Socket s = requested(port, 0xF3, ipv4Addr("0.0.0.0", 0), &reply);
    ASSERT_EQ(hex(reply.substr(0, 8)), "05 00 00 01 7F 00 00 01") << port;
    int bound = replyPort(reply);
    // Out through the bound port to the destination the header names; its answer comes back
    // framed with its source.
    s.sendAll(framed(ipv4Addr("127.0.0.1", answerer.port()), dnsQuery(0x77)));
    auto answer = readFramed(s);
    ASSERT_TRUE(answer) << port;
    EXPECT_EQ(hex(answer->addr), hex(ipv4Addr("127.0.0.1", answerer.port())));
    EXPECT_EQ(hex(answer->payload), hex(answerTo(dnsQuery(0x77))));
    // Anyone may send to the bound port.
    Udp outsider;
    outsider.sendTo(bound, "hello");
    auto pushed = readFramed(s);
    ASSERT_TRUE(pushed) << port;
    EXPECT_EQ(hex(pushed->addr), hex(ipv4Addr("127.0.0.1", outsider.port())));
    EXPECT_EQ(pushed->payload, "hello");
  }
}

TEST(SocksUdpTunnel, SetUpFailureIsAnswered) {
  // 192.0.2.1 is no local address: the port cannot be bound.
  int port = freePort();
  Forwarder f({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  std::string reply;
  Socket s = requested(port, 0xF3, ipv4Addr("192.0.2.1", 0), &reply);
  EXPECT_EQ(hex(reply), hex(replyFailure));
  EXPECT_TRUE(s.peerClosed());
}

}  // namespace
