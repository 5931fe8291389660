// Outbound connections through a chain of upstream proxies: scripted raw hops in process,
// and real peers (tinyproxy, the project's own forwarders, a TLS hop) through the binary; TLS
// sessions that hops hand out, resumed.
#include "outbound/chain.hpp"
#include "config/certificate.hpp"
#include "core/errors.hpp"
#include "dante.hpp"
#include "forwarder.hpp"
#include "inbound/http_server.hpp"
#include "inbound/socks5_server.hpp"
#include "net.hpp"
#include "outbound/dial.hpp"
#include "outbound/dialer.hpp"
#include "process.hpp"
#include "run_task.hpp"
#include "transport/tls.hpp"
#include "wire/base64.hpp"
#include "wire/pellrow/socks5.hpp"
#include "wire/socks_addr.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace skeinlet {
namespace {

using namespace skeintest;

// A hop that records the request head it receives and answers with a fixed text.
struct ScriptedHop {
  explicit ScriptedHop(std::string answer)
      : origin([this, answer](Socket& s) {
          std::string head = s.recvHead(2s);
          {
            std::lock_guard lock(mutex);
            received = head;
          }
          if (!answer.empty()) s.sendAll(answer);
          s.recvUntilClose(2s);
        }) {}
  std::string request() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(origin.port()); }
  std::mutex mutex;
  std::string received;
  Origin origin;
};

TEST(ChainHttpHop, SendsConnectWithSortedHeadersAndCredentials) {
  ScriptedHop hopServer("HTTP/1.1 200 Connection established\r\n\r\n");
  auto chain = std::vector<Args>{hop("http://a%2Fb:c%3Ad@" + hopServer.addr())};
  auto conn = runTask(connectWithChain("example.com:443", chain));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(hopServer.request(),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
            "User-Agent: skeinlet/2.1\r\nProxy-Authorization: Basic " +
                base64Encode("a/b:c:d") + "\r\nProxy-Connection: keep-alive\r\n\r\n");
}

TEST(ChainHttpHop, RefusalCarriesTheStatusText) {
  // The code and the reason as the hop sent them, not the standard phrase of the code.
  struct Case {
    std::string statusLine;
    std::string text;
  } cases[] = {
      {"407 Proxy Authentication Required", "407 Proxy Authentication Required"},
      {"407 Go Away Now", "407 Go Away Now"},
      {"403 \xe6\x8b\x92\xe7\xbb\x9d", "403 \xe6\x8b\x92\xe7\xbb\x9d"},
  };
  for (const auto& c : cases) {
    ScriptedHop hopServer("HTTP/1.1 " + c.statusLine + "\r\nContent-Length: 0\r\n\r\n");
    auto conn = runTask(connectWithChain("h:80", {hop("http://" + hopServer.addr())}));
    ASSERT_FALSE(conn) << c.statusLine;
    EXPECT_EQ(conn.error().message(), c.text);
  }
}

TEST(ChainHttpHop, AnOversizedReplyHeadFailsThatConnectionOnly) {
  // Fields too long for the parser's store, and a head past every limit, are errors of the
  // connection; none of them may end the process.
  const std::string longText(65534, 'a');
  for (std::string field :
       {"X: " + longText, longText + ": v", "X: " + std::string(1 << 20, 'b')}) {
    ScriptedHop hopServer("HTTP/1.1 200 OK\r\n" + field + "\r\n\r\n");
    auto conn = runTask(connectWithChain("h:80", {hop("http://" + hopServer.addr())}));
    ASSERT_FALSE(conn) << field.size();
    EXPECT_EQ(conn.error(), http::error::header_limit) << conn.error().message();
  }
}

awaitable<std::string> firstBytesThrough(std::vector<Args> chain, std::string target) {
  auto conn = co_await connectWithChain(target, chain);
  if (!conn) co_return std::string("error: ") + conn.error().message();
  std::array<char, 64> buf{};
  auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(buf), use_nothrow);
  co_return std::string(buf.data(), n);
}

TEST(ChainHttpHop, BytesBehindTheReplyReachTheCaller) {
  ScriptedHop hopServer("HTTP/1.1 200 OK\r\n\r\nSSH-2.0-banner\r\n");
  auto got = runTask(firstBytesThrough({hop(hopServer.addr())}, "h:22"));
  EXPECT_EQ(got, "SSH-2.0-banner\r\n");
}

TEST(ChainHttpHop, AHopThatNeverAnswersIsGivenUp) {
  // Asked onward, a hop that accepts and then says nothing is given up after the step limit,
  // over plain TCP and over TLS.
  ScriptedHop silent("");
  for (std::string first : {silent.addr(), "tls://" + silent.addr()}) {
    auto onward = runTask(forwardChain({hop(first), hop(silent.addr())}, std::chrono::seconds(1)));
    ASSERT_FALSE(onward) << first;
    EXPECT_EQ(onward.error(), asio::error::timed_out) << first;
  }
}

TEST(ChainHttpHop, RefusedFirstHopGivesTheDialError) {
  int closed = freePort();
  auto conn = runTask(connectWithChain("h:80", {hop("127.0.0.1:" + std::to_string(closed))}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), asio::error::connection_refused);
}

// ---------------------------------------------------------------------------------------------
// Real peers through the binary.

const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

Origin::Handler answerOk() {
  return [](Socket& s) {
    s.recvHead();
    s.sendAll(okReply);
  };
}

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string curlThrough(int proxyPort, const std::string& url, bool tunnel) {
  std::vector<std::string> args = {"-s", "--max-time", "10", "-x", "http://" + hostPort(proxyPort),
                                   url};
  if (tunnel) args.insert(args.begin(), "-p");
  return runToEnd("curl", args).output;
}

TEST(ChainPeers, TwoForwardersInARow) {
  Origin origin(answerOk());
  int upstream = freePort();
  int front = freePort();
  Forwarder b({"-L", hostPort(upstream)}, upstream);
  Forwarder a({"-L", hostPort(front), "-F", "http://" + hostPort(upstream)}, front);
  ASSERT_TRUE(a.ready() && b.ready());
  std::string url = "http://" + hostPort(origin.port()) + "/x";
  EXPECT_EQ(curlThrough(front, url, false), "ok");
  EXPECT_EQ(curlThrough(front, url, true), "ok");
}

TEST(ChainPeers, ThreeHopsWithATlsHop) {
  Origin origin(answerOk());
  int c = freePort(), b = freePort(), a = freePort();
  Forwarder hopC({"-L", "tls://" + hostPort(c)}, c);
  Forwarder hopB({"-L", "http://" + hostPort(b)}, b);
  Forwarder front({"-L", hostPort(a), "-F", hostPort(b), "-F", "tls://" + hostPort(c)}, a);
  ASSERT_TRUE(hopC.ready() && hopB.ready() && front.ready());
  std::string url = "http://" + hostPort(origin.port()) + "/three";
  EXPECT_EQ(curlThrough(a, url, false), "ok");
  EXPECT_EQ(curlThrough(a, url, true), "ok");
}

TEST(ChainPeers, TinyproxyWithBasicCredentials) {
  SKEIN_REQUIRE_PEER(haveProgram("tinyproxy"), "tinyproxy is not installed");
  Origin origin(answerOk());
  auto dir = std::filesystem::temp_directory_path() / ("skein-tiny-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int tinyPort = freePort();
  {
    std::ofstream conf(dir / "tinyproxy.conf");
    // tinyproxy takes only letters, digits and -._ in its credentials; bytes that need
    // escaping are checked byte for byte against a scripted hop above.
    conf << "Port " << tinyPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
         << "Allow 127.0.0.1\nConnectPort " << origin.port() << "\n"
         << "BasicAuth user-1 pass.word_2\nLogLevel Error\nPidFile \"" << (dir / "pid").string()
         << "\"\nLogFile \"" << (dir / "log").string() << "\"\n";
  }
  ChildProcess tiny("tinyproxy", {"-d", "-c", (dir / "tinyproxy.conf").string()});
  ASSERT_TRUE(waitListening(tinyPort)) << tiny.output();
  std::string url = "http://" + hostPort(origin.port()) + "/t";

  int good = freePort();
  Forwarder withCredentials(
      {"-L", hostPort(good), "-F", "http://user-1:pass.word_2@" + hostPort(tinyPort)}, good);
  ASSERT_TRUE(withCredentials.ready());
  EXPECT_EQ(curlThrough(good, url, true), "ok");
  EXPECT_EQ(curlThrough(good, url, false), "ok");

  int bad = freePort();
  Forwarder wrong({"-L", hostPort(bad), "-F", "http://user-1:nope@" + hostPort(tinyPort)}, bad);
  ASSERT_TRUE(wrong.ready());
  // The hop's own refusal of the tunnel reaches the client through the relay.
  auto connectCode = [&](const std::string& proxy) {
    return runToEnd("curl",
                    {"-s", "-p", "-o", "/dev/null", "-w", "%{http_connect}", "-x", proxy, url})
        .output;
  };
  std::string direct = connectCode("http://user-1:nope@" + hostPort(tinyPort));
  EXPECT_TRUE(direct == "401" || direct == "407") << direct;
  EXPECT_EQ(connectCode("http://" + hostPort(bad)), direct);
  tiny.kill();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace skeinlet

// ---------------------------------------------------------------------------------------------
// SOCKS5 hops.

namespace skeinlet {
namespace {

using namespace skeintest;

// A SOCKS5 hop that answers from a script: for each step, how many bytes to read and what to
// answer. It records every byte it read.
struct ScriptedSocksHop {
  struct Step {
    std::size_t read;
    std::string answer;
  };
  explicit ScriptedSocksHop(std::vector<Step> steps)
      : origin([this, steps](Socket& s) {
          for (const auto& step : steps) {
            std::string got = s.recvExactly(step.read, 2s);
            {
              std::lock_guard lock(mutex);
              received += got;
            }
            if (got.size() < step.read) return;
            if (!step.answer.empty()) s.sendAll(step.answer);
          }
          bool closed = s.peerClosed(2s);
          std::lock_guard lock(mutex);
          closedByClient = closed;
        }) {}
  std::string bytes() {
    std::lock_guard lock(mutex);
    return received;
  }
  // Whether the client closed the connection after the script, within a bounded wait.
  bool closed() {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mutex);
        if (closedByClient) return *closedByClient;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<bool> closedByClient;
  std::string addr() const { return "127.0.0.1:" + std::to_string(origin.port()); }
  std::mutex mutex;
  std::string received;
  Origin origin;
};

std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int v : bytes) out += static_cast<char>(v);
  return out;
}

const std::string replyOk = b({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

TEST(ChainSocksHop, EmptyCredentialsAndDomainNameForm) {
  // The client's own chained form: a user and a password, both present and empty.
  ScriptedSocksHop hopServer({{5, b({5, 2})}, {3, b({1, 0})}, {7 + 1, replyOk}});
  auto conn = runTask(connectWithChain("h:443", {hop("socks://:@" + hopServer.addr())}));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(hopServer.bytes(),
            b({5, 3, 0, 2, 0x80}) + b({1, 0, 0}) + b({5, 1, 0, 3, 1, 'h', 0x01, 0xBB}));
}

TEST(ChainSocksHop, IpTargetsTravelAsNames) {
  ScriptedSocksHop hopServer({{5, b({5, 0})}, {4 + 1 + 9 + 2, replyOk}});
  auto conn = runTask(connectWithChain("192.0.2.1:80", {hop("socks5://" + hopServer.addr())}));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(hopServer.bytes(),
            b({5, 3, 0, 2, 0x80}) + b({5, 1, 0, 3, 9}) + "192.0.2.1" + b({0, 80}));
}

TEST(ChainSocksHop, Refusals) {
  struct Case {
    std::vector<ScriptedSocksHop::Step> steps;
    std::string error;
  } cases[] = {
      {{{5, b({5, 0xFF})}}, "Bad method"},
      {{{5, b({4, 0})}}, "Bad version"},
      {{{5, b({5, 2})}, {3, b({1, 1})}}, "Auth failure"},
      {{{5, b({5, 2})}, {3, b({2, 0})}}, "Bad version"},
      {{{5, b({5, 0})}, {8, b({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}, "Service unavailable"},
  };
  for (const auto& c : cases) {
    ScriptedSocksHop hopServer(c.steps);
    auto conn = runTask(connectWithChain("h:443", {hop("socks5://" + hopServer.addr())}));
    ASSERT_FALSE(conn) << c.error;
    EXPECT_EQ(conn.error().message(), c.error);
    // Nothing stays open after a failure: the hop sees its connection closed.
    EXPECT_TRUE(hopServer.closed()) << c.error;
  }
}

TEST(ChainSocksHop, SocksThenHttpHop) {
  // The SOCKS5 hop is asked for the HTTP hop's address, and the HTTP hop, inside that tunnel,
  // for the target; its refusal fails the whole connection.
  ScriptedHop httpHop("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  std::string httpAddr = httpHop.addr();
  auto relay = [httpAddr](Socket& s) {
    // A hand-written SOCKS5 hop: no authentication, then a real tunnel to the HTTP hop.
    s.recvExactly(5);
    s.sendAll(b({5, 0}));
    std::string head = s.recvExactly(5);
    std::string rest = s.recvExactly(static_cast<unsigned char>(head[4]) + 2);
    s.sendAll(replyOk);
    Socket up = connectTo(std::stoi(httpAddr.substr(httpAddr.rfind(':') + 1)));
    std::string request = s.recvHead();
    up.sendAll(request);
    s.sendAll(up.recvSome());
    s.recvUntilClose(1s);
  };
  Origin socksHop(relay);
  auto conn = runTask(connectWithChain(
      "target:443",
      {hop("socks5://127.0.0.1:" + std::to_string(socksHop.port())), hop("http://" + httpAddr)}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "407 Proxy Authentication Required");
  EXPECT_TRUE(httpHop.request().starts_with("CONNECT target:443 HTTP/1.1\r\n"));
  EXPECT_NE(httpHop.request().find("Proxy-Connection: keep-alive\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Real SOCKS5 servers as hops.

TEST(ChainSocksPeers, DanteWithoutAuthentication) {
  SKEIN_REQUIRE_PEER(haveProgram("danted"), "dante-server is not installed");
  Dante dante;
  ASSERT_TRUE(dante.ready) << dante.process->output();
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/d";
  for (std::string upstream :
       {"socks5://" + hostPort(dante.port), "socks://:@" + hostPort(dante.port)}) {
    int front = freePort();
    Forwarder f({"-L", hostPort(front), "-F", upstream}, front);
    ASSERT_TRUE(f.ready());
    EXPECT_EQ(curlThrough(front, url, false), "ok") << upstream;
    EXPECT_EQ(curlThrough(front, url, true), "ok") << upstream;
  }
}

TEST(ChainSocksPeers, MicrosocksWithCredentials) {
  SKEIN_REQUIRE_PEER(haveProgram("microsocks"), "microsocks is not installed");
  int socksPort = freePort();
  ChildProcess microsocks("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socksPort), "-u",
                                         "user", "-P", "s3cret"});
  ASSERT_TRUE(waitListening(socksPort));
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/m";

  int good = freePort();
  Forwarder withCredentials(
      {"-L", hostPort(good), "-F", "socks5://user:s3cret@" + hostPort(socksPort)}, good);
  ASSERT_TRUE(withCredentials.ready());
  EXPECT_EQ(curlThrough(good, url, true), "ok");

  int bad = freePort();
  Forwarder wrong({"-L", hostPort(bad), "-F", "socks5://user:wrong@" + hostPort(socksPort), "-v",
                   "2", "-logtostderr"},
                  bad);
  ASSERT_TRUE(wrong.ready());
  Socket s = connectTo(bad);
  s.sendAll("CONNECT " + hostPort(origin.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.recvUntilClose(),
            "HTTP/1.1 503 Service unavailable\r\nProxy-Agent: skeinlet/2.1\r\n\r\n");
  EXPECT_NE(wrong.output().find("Auth failure"), std::string::npos) << wrong.output();
}

TEST(ChainSocksPeers, ThreeHopsMixingPeersAndForwarders) {
  SKEIN_REQUIRE_PEER(haveProgram("danted"), "dante-server is not installed");
  Dante dante;
  ASSERT_TRUE(dante.ready);
  Origin origin(answerOk());
  int tlsHop = freePort(), front = freePort();
  Forwarder hop2({"-L", "tls://" + hostPort(tlsHop)}, tlsHop);
  // front -> dante (SOCKS5) -> skeinlet over TLS (HTTP) -> origin
  Forwarder f({"-L", hostPort(front), "-F", "socks5://" + hostPort(dante.port), "-F",
               "tls://" + hostPort(tlsHop)},
              front);
  ASSERT_TRUE(hop2.ready() && f.ready());
  std::string url = "http://" + hostPort(origin.port()) + "/mixed";
  EXPECT_EQ(curlThrough(front, url, true), "ok");
  EXPECT_EQ(curlThrough(front, url, false), "ok");
}

}  // namespace
}  // namespace skeinlet

// ---------------------------------------------------------------------------------------------
// Hops that stall: every step of reaching a hop ends within the chain's step limit, whatever
// layer it waits in, and the client hears of it as of any other unreachable target.

namespace skeinlet {
namespace {

using namespace skeintest;

constexpr auto shortLimit = std::chrono::seconds(1);

// A hop that plays its script, then holds the connection without a word until the other side
// closes it (or the test ends).
struct StallingHop {
  explicit StallingHop(std::function<void(Socket&)> script = {})
      : origin([script](Socket& s) {
          if (script) script(s);
          s.recvUntilClose(60s);
        }) {}
  std::string addr() const { return "127.0.0.1:" + std::to_string(origin.port()); }
  Origin origin;
};

std::function<void(Socket&)> answerAfter(std::size_t read, std::string answer) {
  return [read, answer](Socket& s) {
    if (s.recvExactly(read).size() == read) s.sendAll(answer);
  };
}

std::function<void(Socket&)> answerHead(std::string answer) {
  return [answer](Socket& s) {
    if (!s.recvHead().empty()) s.sendAll(answer);
  };
}

// A listener whose queue of connections is full: the kernel drops a further dial's SYN, so
// the dial waits.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // One connection that nobody accepts fills the queue.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), len);
    pollfd p{filler_, POLLOUT, 0};
    ::poll(&p, 1, 5000);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST(ChainStalls, EveryStepOfReachingAHopEndsWithinTheLimit) {
  const std::string tunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";
  FullListener full;
  StallingHop silent;
  StallingHop choosesTls(answerAfter(5, "\x05\x80"));
  StallingHop answersOnlyTheOffer(answerAfter(5, std::string("\x05\x00", 2)));
  StallingHop opensATunnel(answerHead(tunnelOpen));
  const std::string nowhere = "127.0.0.1:9";
  struct Case {
    std::string stall;
    std::vector<std::string> chain;
  } cases[] = {
      {"TCP dial", {full.addr()}},
      {"TLS handshake of a tls hop", {"tls://" + silent.addr()}},
      {"TLS handshake of an https hop", {"https://" + silent.addr()}},
      {"TLS handshake of a socks5+tls hop", {"socks5+tls://" + silent.addr()}},
      {"SOCKS5 method choice", {"socks5://" + silent.addr()}},
      {"TLS handshake after a SOCKS5 hop chose 0x80", {"socks5://" + choosesTls.addr()}},
      {"SOCKS5 reply to CONNECT", {"socks5://" + answersOnlyTheOffer.addr(), nowhere}},
      {"TLS handshake with the hop behind an HTTP hop",
       {"http://" + opensATunnel.addr(), "tls://" + nowhere}},
  };
  for (const auto& c : cases) {
    std::vector<Args> chain;
    for (const auto& text : c.chain) chain.push_back(hop(text));
    auto reached = runTask(forwardChain(chain, shortLimit));
    ASSERT_FALSE(reached) << c.stall;
    EXPECT_EQ(reached.error(), asio::error::timed_out)
        << c.stall << ": " << reached.error().message();
  }
}

// The chain and step limit that the servers use, for one test.
Dialer chainOf(const std::string& hopText, std::chrono::steady_clock::duration limit) {
  return Dialer({hop(hopText)}, limit);
}

struct ConnectedPair {
  StreamPtr server;
  tcp::socket client;
};

awaitable<ConnectedPair> connectedPair() {
  auto exec = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(exec, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(exec);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return ConnectedPair{std::make_unique<TcpStream>(std::move(server)), std::move(client)};
}

awaitable<std::string> readToEnd(tcp::socket& socket) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow);
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

enum class ClientKind { http, socks5 };

// Serves one request as the listener would, and returns all that its client receives until
// the connection closes.
awaitable<std::string> clientHears(ClientKind kind, std::string request, const Dialer& dialer) {
  auto pair = co_await connectedPair();
  if (kind == ClientKind::http) {
    auto parsed = parseHttpRequest(request);
    if (!parsed) co_return "unparsed request";
    const Args node;  // named: GCC 12 destroys a braced temporary in a co_await twice
    co_await handleHttpRequest(std::move(*parsed), std::move(pair.server), node, dialer);
  } else {
    pellrow::Request connect;
    connect.Cmd = pellrow::CommandConnect;
    connect.Addr = *domainAddr(request);
    co_await handleSocks5Request(std::move(connect), std::move(pair.server), dialer);
  }
  co_return co_await readToEnd(pair.client);
}

TEST(ChainStalls, TheClientHearsOfAHopThatNeverAnswers) {
  StallingHop silent;
  StallingHop choosesTls(answerAfter(5, "\x05\x80"));
  const std::string unavailable(targetUnreachableReply);
  const std::string hostUnreachable("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  const std::string get = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  const std::string tunnel = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  struct Case {
    std::string what;
    std::string hop;
    ClientKind client;
    std::string request;
    std::string heard;
  } cases[] = {
      // The request goes to the HTTP hop, which takes it and never begins its answer.
      {"GET to an HTTP hop", "http://" + silent.addr(), ClientKind::http, get, unavailable},
      {"CONNECT to an HTTP hop", "http://" + silent.addr(), ClientKind::http, tunnel, unavailable},
      {"GET to an https hop", "https://" + silent.addr(), ClientKind::http, get, unavailable},
      {"CONNECT through a hop choosing TLS", "socks5://" + choosesTls.addr(), ClientKind::http,
       tunnel, unavailable},
      {"SOCKS5 through a socks5+tls hop", "socks5+tls://" + silent.addr(), ClientKind::socks5,
       "127.0.0.1:9", hostUnreachable},
      {"SOCKS5 through an HTTP hop", "http://" + silent.addr(), ClientKind::socks5, "127.0.0.1:9",
       hostUnreachable},
  };
  for (const auto& c : cases) {
    const Dialer dialer = chainOf(c.hop, shortLimit);
    EXPECT_EQ(runTask(clientHears(c.client, c.request, dialer)), c.heard) << c.what;
  }
}

TEST(ChainStalls, AParentHopThatStopsInsideItsAnswerHeadCountsAsSilent) {
  // Only a whole head is an answer: a hop that begins one and stops is timed out as one that
  // never answers, and what it began is held back, so the fallback is all the client hears.
  Origin parent([](Socket& s) {
    s.recvHead();
    s.sendAll("HTTP/1.1 200 Connection established\r\nX: y");
    s.recvSome(3s);
  });
  const Dialer dialer = chainOf(hostPort(parent.port()), shortLimit);
  for (std::string request : {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n",
                              "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\n\r\n"}) {
    EXPECT_EQ(runTask(clientHears(ClientKind::http, request, dialer)),
              std::string(targetUnreachableReply))
        << request;
  }
}

TEST(ChainStalls, AnAnswerHeadInPiecesIsRelayedWhole) {
  // A head that comes whole within the limit, in pieces that split its blank line or with bare
  // LFs as line ends, goes to the client with what follows it.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\nok"},
      {"HTTP/1.0 200 OK\nContent-Length: 2\n", "\nok"},
  };
  for (const auto& [first, second] : answers) {
    Origin parent([first = first, second = second](Socket& s) {
      s.recvHead();
      s.sendAll(first);
      s.recvSome(300ms);  // nothing comes: the pieces arrive apart
      s.sendAll(second);
    });
    const Dialer dialer = chainOf(hostPort(parent.port()), shortLimit);
    EXPECT_EQ(runTask(clientHears(ClientKind::http,
                                  "GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                  dialer)),
              first + second);
  }
}

TEST(ChainStalls, AParentHopThatAnswersInTimeIsRelayed) {
  // The bound is on the beginning of the answer only: an answer that starts in time comes
  // through whole however long it then takes.
  Origin parent([](Socket& s) {
    s.recvHead();
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    s.recvSome(1500ms);  // nothing comes: this outlasts the step limit below
    s.sendAll("cd");
  });
  const Dialer dialer = chainOf(hostPort(parent.port()), shortLimit);
  EXPECT_EQ(runTask(clientHears(ClientKind::http,
                                "GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                dialer)),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd");
}

}  // namespace
}  // namespace skeinlet

// ---------------------------------------------------------------------------------------------
// Half-close over TLS layers: a client that ends its sending side still receives the whole
// answer, whichever TLS layer the connection crosses.

namespace skeinlet {
namespace {

using namespace skeintest;

std::string answerOfOneMiB() {
  std::string out(1 << 20, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// A target that answers only once its client has ended the request.
Origin::Handler answerAtTheEnd(const std::string& answer) {
  return [&answer](Socket& s) {
    if (s.recvUntilClose(10s) == "request") s.sendAll(answer);
  };
}

std::string halfCloseThroughProxy(int proxyPort, int targetPort) {
  Socket s = connectTo(proxyPort);
  s.sendAll("CONNECT " + hostPort(targetPort) + " HTTP/1.1\r\n\r\n");
  std::string head = s.recvHead();
  if (!head.starts_with("HTTP/1.1 200")) return "refused: " + head;
  s.sendAll("request");
  s.shutdownSend();
  return s.recvUntilClose(10s);
}

// The hops whose connection runs over TLS: how the hop listens and how the chain names it.
struct TlsHopCase {
  std::string what;
  std::string hopListens;
  std::string hopIsReached;
};
const TlsHopCase tlsHopCases[] = {
    // The hop chooses method 0x80 from the offer, so the hop's connection runs over TLS.
    {"SOCKS5 hop choosing TLS", "socks5://", "socks5://"},
    {"tls hop", "tls://", "tls://"},
    {"socks5+tls hop", "socks5+tls://", "socks5+tls://"},
};

TEST(HalfCloseOverTls, TheAnswerComesThroughTlsHops) {
  const std::string answer = answerOfOneMiB();
  Origin target(answerAtTheEnd(answer));
  for (const auto& c : tlsHopCases) {
    int hopPort = freePort(), front = freePort();
    Forwarder hopNode({"-L", c.hopListens + hostPort(hopPort)}, hopPort);
    Forwarder frontNode({"-L", hostPort(front), "-F", c.hopIsReached + hostPort(hopPort)}, front);
    ASSERT_TRUE(hopNode.ready() && frontNode.ready()) << c.what;
    std::string got = halfCloseThroughProxy(front, target.port());
    EXPECT_EQ(got.size(), answer.size()) << c.what << ": " << got.substr(0, 80);
    EXPECT_TRUE(got == answer) << c.what;
  }
}

// What the client got after its half-close, and how its reading ended.
struct Received {
  std::string bytes;
  error_code end;
};

awaitable<Received> halfCloseOverTlsListener(int proxyPort, int targetPort) {
  auto dialled = co_await dialTcp(hostPort(proxyPort));
  if (!dialled) co_return Received{"dial", dialled.error()};
  StreamPtr conn = std::move(*dialled);
  if (auto ec = co_await layTlsClient(conn)) co_return Received{"handshake", ec};
  const std::string connect = "CONNECT " + hostPort(targetPort) + " HTTP/1.1\r\n\r\n";
  if (auto ec = co_await writeAll(*conn, asio::buffer(connect))) co_return Received{"write", ec};
  std::string got;
  std::array<char, 65536> buf;
  error_code ec;
  while (!ec && got.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await conn->async_read_some(asio::buffer(buf), use_nothrow);
    got.append(buf.data(), n);
  }
  if (!got.starts_with("HTTP/1.1 200")) co_return Received{"refused: " + got, ec};
  got.erase(0, got.find("\r\n\r\n") + 4);
  const std::string request = "request";
  if (auto wec = co_await writeAll(*conn, asio::buffer(request))) co_return Received{"write", wec};
  if (auto sec = co_await conn->shutdownSend()) co_return Received{"close_notify", sec};
  while (!ec) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await conn->async_read_some(asio::buffer(buf), use_nothrow);
    got.append(buf.data(), n);
  }
  co_return Received{got, ec};
}

TEST(HalfCloseOverTls, TheAnswerComesThroughATlsListener) {
  // The client sends close_notify for its direction and goes on reading; the end of the
  // target's direction reaches it as the listener's close_notify, not as a cut connection.
  const std::string answer = answerOfOneMiB();
  Origin target(answerAtTheEnd(answer));
  int port = freePort();
  Forwarder node({"-L", "tls://" + hostPort(port)}, port);
  ASSERT_TRUE(node.ready());
  auto got = runTask(halfCloseOverTlsListener(port, target.port()));
  EXPECT_EQ(got.bytes.size(), answer.size()) << got.bytes.substr(0, 80);
  EXPECT_TRUE(got.bytes == answer);
  EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
}

// Sends a request through a TLS listener and ends the connection: with close_notify, or cut
// below TLS without it.
awaitable<error_code> requestAndEnd(int proxyPort, int targetPort, bool closeNotify) {
  auto dialled = co_await dialTcp(hostPort(proxyPort));
  if (!dialled) co_return dialled.error();
  StreamPtr conn = std::move(*dialled);
  if (auto ec = co_await layTlsClient(conn)) co_return ec;
  const std::string connect = "CONNECT " + hostPort(targetPort) + " HTTP/1.1\r\n\r\n";
  if (auto ec = co_await writeAll(*conn, asio::buffer(connect))) co_return ec;
  std::string got;
  std::array<char, 4096> buf;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) co_return ec;
    got.append(buf.data(), n);
  }
  const std::string request = "request";
  if (auto ec = co_await writeAll(*conn, asio::buffer(request))) co_return ec;
  if (closeNotify) co_return co_await conn->shutdownSend();
  conn->close();
  co_return error_code{};
}

TEST(HalfCloseOverTls, ACutWithoutCloseNotifyReachesTheTargetAsAReset) {
  // A TLS connection that ends without close_notify may have been cut short: passed on as an
  // orderly end, it would let a target that reads to the end take what came as complete.
  std::mutex mutex;
  std::vector<std::pair<std::string, Socket::End>> ends;
  Origin target([&](Socket& s) {
    auto end = s.recvUntilEnd(10s);
    std::lock_guard lock(mutex);
    ends.push_back(end);
  });
  int port = freePort();
  Forwarder node({"-L", "tls://" + hostPort(port)}, port);
  ASSERT_TRUE(node.ready());
  for (bool closeNotify : {true, false}) {
    EXPECT_FALSE(runTask(requestAndEnd(port, target.port(), closeNotify))) << closeNotify;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      {
        std::lock_guard lock(mutex);
        ended = !ends.empty();
      }
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << closeNotify;
    std::lock_guard lock(mutex);
    EXPECT_EQ(ends.back().first, "request") << closeNotify;
    EXPECT_EQ(ends.back().second, closeNotify ? Socket::End::orderly : Socket::End::reset)
        << closeNotify;
    ends.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Credentials with bytes that a URL escapes.

// squid checking Basic credentials with its own helper against a password file.
class Squid {
 public:
  Squid(const std::string& user, const std::string& password)
      : dir_(std::filesystem::temp_directory_path() / ("skein-squid-" + std::to_string(getpid()))),
        port_(freePort()) {
    std::filesystem::create_directories(dir_ / "run");
    // Started as root, squid runs as its own user: its log folder must be that user's.
    if (const passwd* account = geteuid() == 0 ? ::getpwnam("proxy") : nullptr) {
      ::chown((dir_ / "run").c_str(), account->pw_uid, account->pw_gid);
    }
    auto hash = runToEnd("openssl", {"passwd", "-apr1", password});
    std::ofstream(dir_ / "passwd") << user << ":" << hash.output;
    std::filesystem::permissions(dir_ / "passwd", std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    const std::string run = (dir_ / "run").string();
    std::ofstream(dir_ / "squid.conf")
        << "http_port 127.0.0.1:" << port_ << "\n"
        << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (dir_ / "passwd").string()
        << "\nauth_param basic realm skeintest\nacl authed proxy_auth REQUIRED\n"
        << "http_access allow authed\nhttp_access deny all\ncache deny all\ncache_mem 8 MB\n"
        << "access_log none\ncache_store_log none\ncache_log " << run << "/cache.log\n"
        << "pid_filename " << run << "/squid.pid\ncoredump_dir " << run << "\n"
        << "shutdown_lifetime 1 seconds\n";
    process_ = std::make_unique<ChildProcess>(
        "squid", std::vector<std::string>{"-N", "-f", (dir_ / "squid.conf").string()});
    ready_ = waitListening(port_, 20s);
  }
  ~Squid() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

TEST(ChainPeers, CredentialsWithBytesThatUrlsEscape) {
  // User "us/er" with password "pa:ss", written escaped in the node URLs. The hops compare the
  // name and the password as they are.
  const std::string userInfo = "us%2Fer:pa%3Ass@";
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/escaped";
  std::vector<std::pair<std::string, int>> hops;
  int nodePort = freePort();
  Forwarder node({"-L", "http://" + userInfo + hostPort(nodePort)}, nodePort);
  ASSERT_TRUE(node.ready());
  hops.emplace_back("skeinlet", nodePort);
  std::optional<Squid> squid;
  if (haveProgram("squid")) {
    squid.emplace("us/er", "pa:ss");
    ASSERT_TRUE(squid->ready());
    hops.emplace_back("squid", squid->port());
  }
  for (const auto& [name, port] : hops) {
    int front = freePort();
    Forwarder f({"-L", hostPort(front), "-F", "http://" + userInfo + hostPort(port)}, front);
    ASSERT_TRUE(f.ready()) << name;
    EXPECT_EQ(curlThrough(front, url, true), "ok") << name;
    EXPECT_EQ(curlThrough(front, url, false), "ok") << name;
  }
}

// ---------------------------------------------------------------------------------------------
// TLS session resumption: hops hand out sessions and later connections to the same hop resume
// them; a hop that no longer takes them gets a full handshake; listeners resume any client.

// How the client side's handshakes ended, as the TLS library reports them.
struct Handshakes {
  int full = 0;
  int resumed = 0;
  bool operator==(const Handshakes&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Handshakes& h) {
  return out << h.full << " full, " << h.resumed << " resumed";
}

// Counts the handshakes of the hops' client context. A TLS 1.3 client reports a handshake as
// done again after each ticket, so each connection is counted once.
class HandshakeCounter {
 public:
  HandshakeCounter() {
    counter() = this;
    SSL_CTX_set_info_callback(tlsClientContext().native_handle(), &HandshakeCounter::onInfo);
  }
  ~HandshakeCounter() {
    SSL_CTX_set_info_callback(tlsClientContext().native_handle(), nullptr);
    counter() = nullptr;
  }
  Handshakes seen() const { return {full_.load(), resumed_.load()}; }

 private:
  static HandshakeCounter*& counter() {
    static HandshakeCounter* current = nullptr;
    return current;
  }
  static int countedIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static void onInfo(const SSL* constSsl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE) || !counter()) return;
    SSL* ssl = const_cast<SSL*>(constSsl);
    if (SSL_get_ex_data(ssl, countedIndex())) return;
    static int marker;
    SSL_set_ex_data(ssl, countedIndex(), &marker);
    (SSL_session_reused(ssl) ? counter()->resumed_ : counter()->full_)++;
  }
  std::atomic<int> full_{0};
  std::atomic<int> resumed_{0};
};

// An origin that sends back what it receives, up to the size of the payload.
const std::string payload = [] {
  std::string bytes(64 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}();

Origin::Handler echoPayload() {
  return [](Socket& s) { s.sendAll(s.recvExactly(payload.size())); };
}

// The payload through a connection to the origin over the chain; what came back, or why not.
awaitable<std::string> echoThroughChain(std::vector<Args> chain, int originPort) {
  auto conn = co_await connectWithChain(hostPort(originPort), chain, std::chrono::seconds(5));
  if (!conn) co_return "chain: " + conn.error().message();
  Stream& stream = **conn;
  if (auto ec = co_await writeAll(stream, asio::buffer(payload)))
    co_return "write: " + ec.message();
  std::string got(payload.size(), '\0');
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(got), use_nothrow);
  if (ec) co_return "read: " + ec.message();
  co_return got;
}

TEST(TlsResumption, LaterConnectionsThroughATlsHopResume) {
  Origin origin(echoPayload());
  for (const auto& c : tlsHopCases) {
    int port = freePort();
    Forwarder upstream({"-L", c.hopListens + hostPort(port)}, port);
    ASSERT_TRUE(upstream.ready()) << c.what;
    HandshakeCounter counter;
    const std::vector<Args> chain = {hop(c.hopIsReached + hostPort(port))};
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(runTask(echoThroughChain(chain, origin.port())) == payload)
          << c.what << ", connection " << i;
    }
    EXPECT_EQ(counter.seen(), (Handshakes{1, 3})) << c.what;
  }
}

TEST(TlsResumption, ARestartedHopGetsAFullHandshake) {
  // A hop started again has new ticket keys: the session it handed out before is refused, the
  // connection runs a full handshake, and the next one resumes the new session.
  Origin origin(echoPayload());
  int port = freePort();
  const std::vector<Args> chain = {hop("socks5://" + hostPort(port))};
  HandshakeCounter counter;
  {
    Forwarder upstream({"-L", "socks5://" + hostPort(port)}, port);
    ASSERT_TRUE(upstream.ready());
    EXPECT_TRUE(runTask(echoThroughChain(chain, origin.port())) == payload);
    EXPECT_TRUE(runTask(echoThroughChain(chain, origin.port())) == payload);
    EXPECT_EQ(counter.seen(), (Handshakes{1, 1}));
  }
  Forwarder restarted({"-L", "socks5://" + hostPort(port)}, port);
  ASSERT_TRUE(restarted.ready());
  EXPECT_TRUE(runTask(echoThroughChain(chain, origin.port())) == payload);
  EXPECT_EQ(counter.seen(), (Handshakes{2, 1}));
  EXPECT_TRUE(runTask(echoThroughChain(chain, origin.port())) == payload);
  EXPECT_EQ(counter.seen(), (Handshakes{2, 2}));
}

TEST(TlsResumption, ASessionIsOfferedOnlyToTheHopThatHandedItOut) {
  Origin origin(echoPayload());
  int first = freePort(), second = freePort();
  Forwarder a({"-L", "tls://" + hostPort(first)}, first);
  Forwarder b({"-L", "tls://" + hostPort(second)}, second);
  ASSERT_TRUE(a.ready() && b.ready());
  HandshakeCounter counter;
  EXPECT_TRUE(runTask(echoThroughChain({hop("tls://" + hostPort(first))}, origin.port())) ==
              payload);
  EXPECT_TRUE(runTask(echoThroughChain({hop("tls://" + hostPort(second))}, origin.port())) ==
              payload);
  EXPECT_EQ(counter.seen(), (Handshakes{2, 0}));
}

// ---------------------------------------------------------------------------------------------
// Ticket keys over time, with a server in process whose clock the test moves on.

// One byte each way over a TLS connection to a server laid with `cert`, the hop named `hop`.
awaitable<std::string> exchangeOneByte(tcp::acceptor& acceptor, const TlsCertificate& cert,
                                       std::string hopAddress) {
  auto serve = [&acceptor, &cert]() -> awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    StreamPtr conn = layTlsServer(std::make_unique<TcpStream>(std::move(socket)), &cert);
    char byte = 0;
    auto [rec, n] = co_await asio::async_read(*conn, asio::buffer(&byte, 1), use_nothrow);
    if (!rec) co_await writeAll(*conn, asio::buffer(&byte, 1));
  };
  asio::co_spawn(acceptor.get_executor(), serve(), asio::detached);
  auto dialled = co_await dialTcp(hopAddress);
  if (!dialled) co_return "dial: " + dialled.error().message();
  StreamPtr conn = std::move(*dialled);
  if (auto ec = co_await layTlsClient(conn, hopAddress)) co_return "handshake: " + ec.message();
  char byte = 'x';
  if (auto ec = co_await writeAll(*conn, asio::buffer(&byte, 1)))
    co_return "write: " + ec.message();
  byte = 0;
  auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(&byte, 1), use_nothrow);
  if (ec) co_return "read: " + ec.message();
  co_return std::string(1, byte);
}

TEST(TlsResumption, TicketKeysRotate) {
  using Clock = SessionTicketKeys::Clock;
  struct Case {
    std::string what;
    Clock::duration later;
    Handshakes second;
  } cases[] = {
      {"same key", std::chrono::hours(1), {1, 1}},
      {"key rotated once: the previous one still opens", std::chrono::hours(25), {1, 1}},
      {"key rotated twice: refused", std::chrono::hours(49), {2, 0}},
  };
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (const auto& c : cases) {
      const std::string what = c.what + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2");
      auto cert = loadTlsCertificate();
      ASSERT_TRUE(cert);
      SSL_CTX_set_max_proto_version(cert->serverContext->native_handle(), version);
      Clock::time_point now = Clock::now();
      cert->ticketKeys->setClock([&now] { return now; });
      tcp::acceptor acceptor(testContext(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const std::string address = hostPort(acceptor.local_endpoint().port());
      HandshakeCounter counter;
      EXPECT_EQ(runTask(exchangeOneByte(acceptor, *cert, address)), "x") << what;
      now += c.later;
      EXPECT_EQ(runTask(exchangeOneByte(acceptor, *cert, address)), "x") << what;
      EXPECT_EQ(counter.seen(), c.second) << what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Who speaks first once a handshake is done. The last flight of a handshake goes out with the
// side's next write; a side that reads first, or reads and writes at once, must still send it,
// or both sides wait for each other.

enum class FirstWords { client, server, bothAtOnce };

// The server reads "c" and answers "sk" ("s" first on its own when it speaks first); the client
// sends "c" in the case's order and returns what it heard.
awaitable<std::string> talkAfterHandshake(tcp::acceptor& acceptor, const TlsCertificate& cert,
                                          std::string hopAddress, FirstWords first) {
  auto serve = [&acceptor, &cert, first]() -> awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    StreamPtr conn = layTlsServer(std::make_unique<TcpStream>(std::move(socket)), &cert);
    std::string answer = "sk";
    if (first == FirstWords::server) {
      if (co_await writeAll(*conn, asio::buffer(answer, 1))) co_return;
      answer.erase(0, 1);
    }
    char byte = 0;
    auto [rec, n] = co_await asio::async_read(*conn, asio::buffer(&byte, 1), use_nothrow);
    if (rec || byte != 'c') answer = "?";
    co_await writeAll(*conn, asio::buffer(answer));
  };
  asio::co_spawn(acceptor.get_executor(), serve(), asio::detached);
  auto dialled = co_await dialTcp(hopAddress);
  if (!dialled) co_return "dial: " + dialled.error().message();
  StreamPtr conn = std::move(*dialled);
  if (auto ec = co_await layTlsClient(conn, hopAddress)) co_return "handshake: " + ec.message();
  static const char request = 'c';
  std::string heard(2, '\0');
  std::size_t before = 0;
  switch (first) {
    case FirstWords::client:
      if (auto ec = co_await writeAll(*conn, asio::buffer(&request, 1)))
        co_return "write: " + ec.message();
      break;
    case FirstWords::server: {
      auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(heard.data(), 1), use_nothrow);
      if (ec) co_return "first read: " + ec.message();
      before = 1;
      if (auto wec = co_await writeAll(*conn, asio::buffer(&request, 1)))
        co_return "write: " + wec.message();
      break;
    }
    case FirstWords::bothAtOnce:
      // The write starts while the read below is under way.
      asio::co_spawn(
          conn->get_executor(),
          [&conn]() -> awaitable<void> { co_await writeAll(*conn, asio::buffer(&request, 1)); },
          asio::detached);
      break;
  }
  auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(heard.data() + before, 2 - before),
                                           use_nothrow);
  if (ec) co_return "read: " + ec.message();
  co_return heard;
}

TEST(TlsFirstWords, EitherSideMaySpeakFirstAfterAFullOrResumedHandshake) {
  struct Case {
    std::string what;
    FirstWords first;
  } cases[] = {
      {"client first", FirstWords::client},
      {"server first", FirstWords::server},
      {"both at once", FirstWords::bothAtOnce},
  };
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    auto cert = loadTlsCertificate();
    ASSERT_TRUE(cert);
    SSL_CTX_set_max_proto_version(cert->serverContext->native_handle(), version);
    tcp::acceptor acceptor(testContext(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string address = hostPort(acceptor.local_endpoint().port());
    HandshakeCounter counter;
    for (const auto& c : cases) {
      // The first connection of a case resumes the session of the one before it.
      for (const char* handshake : {"", ", again"}) {
        const std::string what =
            c.what + handshake + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2");
        EXPECT_EQ(runTask(talkAfterHandshake(acceptor, *cert, address, c.first)), "sk") << what;
      }
    }
    EXPECT_EQ(counter.seen(), (Handshakes{1, 5})) << version;
  }
}

// ---------------------------------------------------------------------------------------------
// A TLS listener with the openssl command-line client.

TEST(TlsResumption, OpensslClientResumesWithATlsListener) {
  SKEIN_REQUIRE_PEER(haveProgram("openssl"), "openssl is not installed");
  int port = freePort();
  Forwarder listener({"-L", "tls://" + hostPort(port)}, port);
  ASSERT_TRUE(listener.ready());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("skein-resume-" + std::to_string(getpid()) + "-" + std::to_string(port));
  std::filesystem::create_directories(dir);
  for (std::string version : {"-tls1_3", "-tls1_2"}) {
    const std::string session = (dir / ("session" + version)).string();
    // A request the listener refuses makes it close the connection, so the client ends after
    // it has read everything the listener sent, the tickets included.
    auto run = [&](const std::string& sessionOption) {
      const std::string command = "printf 'x\\r\\n\\r\\n' | openssl s_client -connect " +
                                  hostPort(port) + " -ign_eof " + version + " " + sessionOption +
                                  " " + session;
      return runToEnd("bash", {"-c", command}, std::chrono::seconds(10)).output;
    };
    const std::string first = run("-sess_out");
    EXPECT_NE(first.find("New, TLSv1."), std::string::npos) << version << ": " << first;
    const std::string second = run("-sess_in");
    EXPECT_NE(second.find("Reused, TLSv1."), std::string::npos) << version << ": " << second;
  }
  std::filesystem::remove_all(dir);
}

// Over TLS 1.3 the listener chooses the suite that hashes with SHA-256 when the client offers it,
// whatever the client's own order, and still takes a client that offers another suite only. Over
// TLS 1.2 the client's order stands.
TEST(TlsSuites, AListenerPrefersTheSha256SuiteAndTakesEveryOther) {
  SKEIN_REQUIRE_PEER(haveProgram("openssl"), "openssl is not installed");
  int port = freePort();
  Forwarder listener({"-L", "tls://" + hostPort(port)}, port);
  ASSERT_TRUE(listener.ready());
  struct Case {
    std::string options;  // the client's version and offer; none for the library's defaults
    std::string chosen;
  };
  const Case cases[] = {
      {"", "TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
      {"-ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
       "TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
      {"-ciphersuites TLS_AES_256_GCM_SHA384", "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
      {"-ciphersuites TLS_CHACHA20_POLY1305_SHA256",
       "TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
       "TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
  };
  for (const Case& c : cases) {
    const std::string command = "printf 'x\\r\\n\\r\\n' | openssl s_client -connect " +
                                hostPort(port) + " -ign_eof " + c.options;
    const std::string output = runToEnd("bash", {"-c", command}, std::chrono::seconds(10)).output;
    EXPECT_NE(output.find("New, " + c.chosen), std::string::npos)
        << "'" << c.options << "': " << output;
  }
}

}  // namespace
}  // namespace skeinlet
