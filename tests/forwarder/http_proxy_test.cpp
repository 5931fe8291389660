// The HTTP proxy with real clients on loopback: curl and raw sockets against local origins.
#include "forwarder.hpp"
#include "net.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace skeintest {
namespace {

const std::string tunnelOpen =
    "HTTP/1.1 200 Connection established\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";
const std::string unreachable =
    "HTTP/1.1 503 Service unavailable\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";
const std::string refused =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"skeinlet\"\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";
const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += i + 1 < in.size() ? a[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? a[v & 63] : '=';
  }
  return out;
}

// An origin that keeps every byte it received on each connection and answers okReply once
// it has a whole head.
class RecordingOrigin {
 public:
  RecordingOrigin()
      : origin_([this](Socket& s) {
          std::string head = s.recvHead();
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
          }
          s.sendAll(okReply);
          // Keep what else arrives, for pipelining checks.
          std::string rest = s.recvUntilClose(1s);
          std::lock_guard lock(mutex_);
          rests_.push_back(rest);
        }) {}
  int port() const { return origin_.port(); }
  std::string head(std::size_t i = 0) {
    for (int n = 0; n < 200; ++n) {
      {
        std::lock_guard lock(mutex_);
        if (heads_.size() > i) return heads_[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return heads_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<std::string> rests_;
  Origin origin_;
};

// An origin that echoes everything until the client ends its sending direction, then adds a
// trailer and closes: it shows whether a half-close travels through the relay.
Origin::Handler echoThenTrailer() {
  return [](Socket& s) {
    std::string all = s.recvUntilClose(5s);
    s.sendAll(all + "|end");
  };
}

// An origin that echoes what it reads as it reads it, and adds a trailer once the client has
// ended its sending direction.
Origin::Handler streamingEcho() {
  return [](Socket& s) {
    for (;;) {
      std::string some = s.recvSome(10s);
      if (some.empty()) break;
      if (!s.sendAll(some)) return;
    }
    s.sendAll("|end");
  };
}

// Bytes that show any loss, repeat or reordering of a stretch.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

// The local port of a connected socket.
int localPort(const Socket& s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// The timer the kernel runs on the IPv4 connection from `localPort` to `remotePort`, as
// /proc/net/tcp shows it (0 none, 1 retransmit, 2 keep-alive), or -1 when there is no such
// connection.
int connectionTimer(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    auto portOf = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (portOf(local) == localPort && portOf(remote) == remotePort) {
      return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    }
  }
  return -1;
}

class HttpProxy : public ::testing::Test {
 protected:
  void start(const std::string& node) {
    port_ = freePort();
    std::string text = node;
    auto at = text.find("PORT");
    text.replace(at, 4, std::to_string(port_));
    forwarder_ = std::make_unique<Forwarder>(std::vector<std::string>{"-L", text}, port_);
    ASSERT_TRUE(forwarder_->ready()) << forwarder_->output();
  }
  Socket client() {
    Socket s = connectTo(port_);
    EXPECT_TRUE(s);
    return s;
  }
  std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  int port_ = 0;
  std::unique_ptr<Forwarder> forwarder_;
};

TEST_F(HttpProxy, AbsoluteFormRequestReachesOriginRewritten) {
  start("127.0.0.1:PORT");
  RecordingOrigin origin;
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  Socket s = client();
  s.sendAll("GET http://" + host +
            "/a?b HTTP/1.0\r\nHost: elsewhere\r\n"
            "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic " +
            base64("u:p") + "\r\nx-b: 2\r\nConnection: close\r\nX-a: 1\r\nuser-agent: t\r\n\r\n");
  EXPECT_EQ(s.recvUntilClose(), okReply);
  EXPECT_EQ(origin.head(), "GET /a?b HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: close\r\nUser-Agent: t\r\nX-A: 1\r\n"
                               "X-B: 2\r\n\r\n");
}

TEST_F(HttpProxy, AbsoluteFormWithoutPathGetsSlash) {
  start("http://127.0.0.1:PORT");
  RecordingOrigin origin;
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  Socket s = client();
  s.sendAll("GET http://" + host + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.recvUntilClose(), okReply);
  EXPECT_EQ(origin.head(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// A connection to a target carries the client's first request alone: a request that comes
// behind it on the same client connection, for another host or the same one, never reaches
// that target, even one that would keep its connection open; the target hears the end of the
// request side instead, and the client sees the connection end after the first answer.
TEST_F(HttpProxy, LaterRequestsNeverReachTheFirstTarget) {
  start("127.0.0.1:PORT");
  std::mutex m;
  std::string seen;
  Origin first([&](Socket& s) {
    std::string head = s.recvHead();
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    std::string rest = s.recvUntilClose(3s);
    std::lock_guard lock(m);
    seen += head + rest;
  });
  RecordingOrigin other;
  const std::string host = "127.0.0.1:" + std::to_string(first.port());
  const std::string onward = "GET /one HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  const std::string firstAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  for (const std::string& next :
       {"GET http://127.0.0.1:" + std::to_string(other.port()) + "/two HTTP/1.1\r\n\r\n",
        "GET http://" + host + "/again HTTP/1.1\r\n\r\n"}) {
    for (const bool pipelined : {true, false}) {
      SCOPED_TRACE(next + (pipelined ? " pipelined" : " after the answer"));
      {
        std::lock_guard lock(m);
        seen.clear();
      }
      Socket s = client();
      s.sendAll("GET http://" + host + "/one HTTP/1.1\r\n\r\n" + (pipelined ? next : ""));
      EXPECT_EQ(s.recvExactly(firstAnswer.size()), firstAnswer);
      if (!pipelined) s.sendAll(next);
      EXPECT_EQ(s.recvUntilClose(5s), "");
      bool done = false;
      for (int i = 0; i < 500 && !done; ++i) {
        {
          std::lock_guard lock(m);
          done = !seen.empty();
        }
        if (!done) std::this_thread::sleep_for(10ms);
      }
      std::lock_guard lock(m);
      EXPECT_EQ(seen, onward);
    }
  }
  EXPECT_EQ(other.connections(), 0u);
}

// curl reuses its connection to the proxy for a second host: each request is answered by its
// own origin.
TEST_F(HttpProxy, CurlReusingItsConnectionForTwoHosts) {
  SKEIN_REQUIRE_PEER(haveProgram("curl"), "curl is not installed");
  start("127.0.0.1:PORT");
  // An HTTP/1.1 origin that keeps its connections unless asked to close them.
  auto origin = [](std::string name) {
    return [name](Socket& s) {
      for (;;) {
        std::string head = s.recvHead();
        if (head.empty()) return;
        const std::string body = name + ":" + head.substr(4, head.find(' ', 4) - 4);
        s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
        if (head.find("Connection: close") != std::string::npos) return;
      }
    };
  };
  Origin one(origin("one"));
  Origin two(origin("two"));
  auto result = runToEnd(
      "curl", {"-s", "-x", proxyUrl(), "http://127.0.0.1:" + std::to_string(one.port()) + "/first",
               "http://127.0.0.1:" + std::to_string(two.port()) + "/second"});
  EXPECT_EQ(result.output, "one:/firsttwo:/second");
}

TEST_F(HttpProxy, BytesBehindTheFirstRequestAreNotLost) {
  start("127.0.0.1:PORT");
  Origin echo(echoThenTrailer());
  std::string host = "127.0.0.1:" + std::to_string(echo.port());
  // Data sent right behind a CONNECT, without waiting for the 200, in the same packet.
  {
    Socket s = client();
    s.sendAll("CONNECT " + host + " HTTP/1.1\r\n\r\nearly-bytes");
    EXPECT_EQ(s.recvExactly(tunnelOpen.size()), tunnelOpen);
    s.sendAll("+later");
    s.shutdownSend();
    EXPECT_EQ(s.recvUntilClose(), "early-bytes+later|end");
  }
  // A body and a pipelined request behind a plain request: the body arrives whole.
  {
    Socket s = client();
    s.sendAll("POST http://" + host +
              "/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
              "GET /next HTTP/1.1\r\n\r\n");
    s.shutdownSend();
    // The pipelined request is not the target's: it ends the request side instead.
    EXPECT_EQ(s.recvUntilClose(), "POST /p HTTP/1.1\r\nHost: " + host +
                                      "\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"
                                      "|end");
  }
}

TEST_F(HttpProxy, HalfCloseKeepsTheOtherDirection) {
  start("127.0.0.1:PORT");
  Origin echo(echoThenTrailer());
  Socket s = client();
  s.sendAll("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(s.recvExactly(tunnelOpen.size()), tunnelOpen);
  std::string big(300000, 'x');
  s.sendAll(big);
  s.shutdownSend();
  EXPECT_EQ(s.recvUntilClose(10s), big + "|end");
}

// How the receiving direction of a connection ends, once everything before the end was read.
enum class End { orderly, reset, none };

End howItEnds(const Socket& s, std::chrono::milliseconds limit = 5s) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return End::none;
  char c;
  ssize_t n = ::recv(s.fd(), &c, 1, MSG_DONTWAIT);
  if (n == 0) return End::orderly;
  return n < 0 && errno == ECONNRESET ? End::reset : End::none;
}

// When one side of a tunnel has ended and then the other, the proxy closes both connections at
// once. The side that ended first still hears the other's end as an orderly one, never a reset,
// whichever side it is.
TEST_F(HttpProxy, BothEndsOfATunnelArriveOrderlyWhicheverSideEndsFirst) {
  start("127.0.0.1:PORT");
  for (const bool targetFirst : {true, false}) {
    SCOPED_TRACE(targetFirst ? "the target ends first" : "the client ends first");
    auto targetHeard = std::make_shared<std::promise<End>>();
    Origin origin([targetFirst, targetHeard](Socket& s) {
      if (targetFirst) {
        if (s.recvExactly(5) != "hello") return;
        s.sendAll("world");
        s.shutdownSend();
        targetHeard->set_value(howItEnds(s));
      } else {
        if (s.recvUntilClose() != "hello") return;
        s.sendAll("world");
        s.shutdownSend();
        // Open until the client has heard the end.
        howItEnds(s);
      }
    });
    Socket s = client();
    s.sendAll("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(s.recvExactly(tunnelOpen.size()), tunnelOpen);
    s.sendAll("hello");
    if (targetFirst) {
      EXPECT_EQ(s.recvExactly(5), "world");
      EXPECT_EQ(howItEnds(s), End::orderly);
      s.shutdownSend();
      auto heard = targetHeard->get_future();
      ASSERT_EQ(heard.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(heard.get(), End::orderly);
    } else {
      s.shutdownSend();
      EXPECT_EQ(s.recvExactly(5), "world");
      EXPECT_EQ(howItEnds(s), End::orderly);
    }
  }
}

// A tunnel that begins with short exchanges and then carries a bulk transfer both ways, the
// relay changing how it moves bytes on the way, delivers every byte in order.
TEST_F(HttpProxy, ATunnelThatGrowsFromShortExchangesToBulkKeepsEveryByte) {
  start("127.0.0.1:PORT");
  Origin echo(streamingEcho());
  Socket s = client();
  s.sendAll("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(s.recvExactly(tunnelOpen.size()), tunnelOpen);
  for (unsigned i = 0; i < 3; ++i) {
    std::string shortOne = patterned(31 + i, i);
    s.sendAll(shortOne);
    EXPECT_EQ(s.recvExactly(shortOne.size()), shortOne);
  }
  const std::string bulk = patterned(3 << 20, 5);
  std::thread sender([&] {
    s.sendAll(bulk);
    s.shutdownSend();
  });
  std::string back = s.recvUntilClose(30s);
  sender.join();
  EXPECT_EQ(back.size(), bulk.size() + 4);
  EXPECT_TRUE(back == bulk + "|end");
}

// Accepted connections of a plain node are kept alive; a node whose transport has a server side
// (TLS) leaves its TCP connection without, as before.
TEST_F(HttpProxy, KeepAliveOnAcceptedConnectionsOfPlainNodes) {
  struct Case {
    std::string node;
    int timer;
  };
  for (const Case& c : {Case{"http://127.0.0.1:PORT", 2}, Case{"tls://127.0.0.1:PORT", 0}}) {
    SCOPED_TRACE(c.node);
    start(c.node);
    Socket s = client();
    ASSERT_TRUE(s);
    // The connection is idle once the proxy has it: only its keep-alive timer, if any, runs.
    int timer = -1;
    for (int i = 0; i < 500 && timer != c.timer; ++i) {
      timer = connectionTimer(port_, localPort(s));
      if (timer != c.timer) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(timer, c.timer);
    forwarder_.reset();
  }
}

TEST_F(HttpProxy, UnreachableTargetGets503AndClose) {
  start("127.0.0.1:PORT");
  int closedPort = freePort();
  for (std::string request :
       {"CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1:" + std::to_string(closedPort) + "/ HTTP/1.1\r\n\r\n"}) {
    Socket s = client();
    s.sendAll(request);
    EXPECT_EQ(s.recvUntilClose(), unreachable) << request;
  }
}

TEST_F(HttpProxy, CredentialsAreCheckedAgainstTheNode) {
  RecordingOrigin origin;
  std::string target = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    std::string node;
    std::string authorization;  // empty: no header
    bool passes;
  } cases[] = {
      {"http://u:p@127.0.0.1:PORT", "Basic " + base64("u:p"), true},
      {"http://u:p@127.0.0.1:PORT", "basic " + base64("u:p"), false},
      {"http://u:p@127.0.0.1:PORT", "Basic  " + base64("u:p"), false},
      {"http://u:p@127.0.0.1:PORT", "Basic !!!!", false},
      {"http://u:p@127.0.0.1:PORT", "Basic " + base64("up"), false},
      {"http://u:p@127.0.0.1:PORT", "Basic " + base64("u:q"), false},
      {"http://u:p@127.0.0.1:PORT", "", false},
      {"http://u@127.0.0.1:PORT", "Basic " + base64("u:anything"), true},
      {"http://u@127.0.0.1:PORT", "Basic " + base64("v:anything"), false},
      {"http://:p@127.0.0.1:PORT", "Basic " + base64("anyone:p"), true},
      {"http://127.0.0.1:PORT", "Basic " + base64("x:y"), true},
      {"http://127.0.0.1:PORT", "", true},
      {"u:p@127.0.0.1:PORT", "Basic " + base64("u:p:x"), false},
  };
  for (const auto& c : cases) {
    start(c.node);
    Socket s = client();
    std::string head = "GET http://" + target + "/ HTTP/1.1\r\n";
    if (!c.authorization.empty()) head += "Proxy-Authorization: " + c.authorization + "\r\n";
    s.sendAll(head + "\r\n");
    std::string reply = s.recvUntilClose();
    EXPECT_EQ(reply, c.passes ? okReply : refused) << c.node << " " << c.authorization;
  }
}

TEST_F(HttpProxy, CurlThroughThePlainAndTlsListeners) {
  SKEIN_REQUIRE_PEER(haveProgram("curl"), "curl is not installed");
  RecordingOrigin origin;
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/c";

  start("127.0.0.1:PORT");
  auto plain = runToEnd("curl", {"-s", "-x", proxyUrl(), url});
  EXPECT_EQ(plain.output, "ok");
  auto tunnel = runToEnd("curl", {"-s", "-p", "-x", proxyUrl(), url});
  EXPECT_EQ(tunnel.output, "ok");

  start("tls://127.0.0.1:PORT");
  std::string https = "https://127.0.0.1:" + std::to_string(port_);
  auto overTls = runToEnd("curl", {"-s", "--proxy-insecure", "-x", https, url});
  EXPECT_EQ(overTls.output, "ok");
}

TEST_F(HttpProxy, CurlConnectToATlsOrigin) {
  SKEIN_REQUIRE_PEER(haveProgram("curl") && haveProgram("openssl"),
                     "curl or openssl is not installed");
  auto dir = std::filesystem::temp_directory_path() / ("skein-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto made = runToEnd("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                                   "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_EQ(made.status, 0) << made.output;
  int originPort = freePort();
  ChildProcess server("openssl",
                      {"s_server", "-quiet", "-www", "-accept", std::to_string(originPort), "-cert",
                       (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()});
  ASSERT_TRUE(waitListening(originPort));
  start("127.0.0.1:PORT");
  auto r = runToEnd("curl", {"-s", "-k", "-x", proxyUrl(),
                             "https://127.0.0.1:" + std::to_string(originPort) + "/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("<HTML>"), std::string::npos) << r.output.substr(0, 200);
  server.kill();
  std::filesystem::remove_all(dir);
}

TEST_F(HttpProxy, DetectionEdgeCases) {
  start("127.0.0.1:PORT");
  RecordingOrigin origin;
  // A single byte, then the client leaves: nothing is sent back.
  {
    Socket s = client();
    s.sendAll("G");
    s.shutdownSend();
    EXPECT_EQ(s.recvUntilClose(), "");
  }
  // A SOCKS4 request is read as HTTP, which it is not: closed without a reply.
  {
    Socket s = client();
    s.sendAll(std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9));
    s.shutdownSend();
    EXPECT_EQ(s.recvUntilClose(), "");
  }
  // A head that arrives in pieces, the first read holding only part of it.
  {
    Socket s = client();
    std::string head = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                       "/split HTTP/1.1\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n";
    for (std::size_t i = 0; i < head.size(); i += 1000) {
      s.sendAll(head.substr(i, 1000));
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(s.recvUntilClose(), okReply);
  }
}

// A head the reader cannot take ends only its own connection, on every kind of HTTP node and
// before any credential check; a head within the limit still passes.
TEST_F(HttpProxy, OverlongHeadsEndOnlyTheirConnection) {
  RecordingOrigin origin;
  const std::string requestLine =
      "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n";
  std::string shortLines;
  for (int i = 0; i < 20000; ++i) shortLines += "a:\r\n";
  struct Case {
    std::string name;
    std::string headers;
    bool passes;
  } cases[] = {
      {"long value", "X: " + std::string(65534, 'a') + "\r\n", false},
      {"long name", std::string(65534, 'a') + ": v\r\n", false},
      {"many short lines", shortLines, false},
      {"two headers just over the limit together",
       "X-A: " + std::string(33000, 'a') + "\r\nX-B: " + std::string(33000, 'b') + "\r\n", false},
      {"a long head within the limit", "X-A: " + std::string(60000, 'a') + "\r\n", true},
  };
  for (std::string node :
       {"127.0.0.1:PORT", "http://127.0.0.1:PORT", "http://u:p@127.0.0.1:PORT"}) {
    start(node);
    const std::string credentials = "Proxy-Authorization: Basic " + base64("u:p") + "\r\n";
    for (const auto& c : cases) {
      Socket s = client();
      s.sendAll(requestLine + credentials + c.headers + "\r\n");
      EXPECT_EQ(s.recvUntilClose(), c.passes ? okReply : "") << node << ": " << c.name;
      ASSERT_TRUE(forwarder_->process().running()) << node << ": " << c.name;
    }
    Socket after = client();
    after.sendAll(requestLine + credentials + "\r\n");
    EXPECT_EQ(after.recvUntilClose(), okReply) << node;
  }
}

// An empty host would reach this machine itself: it is refused as an unreachable target.
TEST_F(HttpProxy, EmptyTargetHostGets503) {
  start("127.0.0.1:PORT");
  Origin local([](Socket& s) { s.sendAll(okReply); });
  const std::string port = std::to_string(local.port());
  for (std::string request :
       {"CONNECT :" + port + " HTTP/1.1\r\n\r\n", "GET http://:" + port + "/ HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: :" + port + "\r\n\r\n"}) {
    Socket s = client();
    s.sendAll(request);
    EXPECT_EQ(s.recvUntilClose(), unreachable) << request;
  }
  EXPECT_EQ(local.accepted(), 0);
}

TEST(HttpProxyListeners, ATakenAddressDoesNotStopTheOtherNode) {
  Origin taken([](Socket&) {});
  RecordingOrigin origin;
  int port = freePort();
  Forwarder f({"-L", "127.0.0.1:" + std::to_string(taken.port()), "-L",
               "127.0.0.1:" + std::to_string(port)},
              port);
  ASSERT_TRUE(f.ready());
  Socket s = connectTo(port);
  s.sendAll("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.recvUntilClose(), okReply);
  EXPECT_TRUE(f.process().running());
}

}  // namespace
}  // namespace skeintest
