// Outbound connections through a chain of upstream proxies: scripted raw hops in process,
// and real peers (tinyproxy, the project's own forwarders, a TLS hop) through the binary.
#include "conn.hpp"
#include "forwarder.hpp"
#include "http.hpp"
#include "net.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace skeinlet {
namespace {

using namespace skeintest;

// One context for the whole test program: connections that a task returns stay bound to it
// after the task, so it must outlive them.
asio::io_context& testContext() {
  static asio::io_context ctx;
  return ctx;
}

template <typename T>
T runTask(awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(10)) {
  asio::io_context& ctx = testContext();
  ctx.restart();
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  ctx.run_for(limit);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

Args hop(const std::string& text) {
  auto node = parseNode(text, nullptr);
  if (!node.node) throw std::runtime_error(node.error);
  return *node.node;
}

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
                base64Encode("a%2Fb:c%3Ad") + "\r\nProxy-Connection: keep-alive\r\n\r\n");
}

TEST(ChainHttpHop, RefusalCarriesTheStatusText) {
  ScriptedHop hopServer("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto conn = runTask(connectWithChain("h:80", {hop("http://" + hopServer.addr())}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "407 Proxy Authentication Required");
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
  // over plain TCP and over TLS (whose handshake runs at the first write).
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

TEST(ChainHops, NotYetSupportedKindsFailClearly) {
  ScriptedHop hopServer("");
  for (std::string text : {"ws://" + hopServer.addr(), "ss://aes-256-cfb:k@" + hopServer.addr()}) {
    auto conn = runTask(connectWithChain("h:80", {hop(text)}));
    ASSERT_FALSE(conn) << text;
    EXPECT_EQ(conn.error(), Errc::hopUnsupported) << text;
  }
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

std::string hostPort(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string curlThrough(int proxyPort, const std::string& url, bool tunnel) {
  std::vector<std::string> args = {"-s", "--max-time", "10", "-x",
                                   "http://" + hostPort(proxyPort), url};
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
  if (!haveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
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
    return runToEnd("curl", {"-s", "-p", "-o", "/dev/null", "-w", "%{http_connect}", "-x", proxy,
                             url})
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
  EXPECT_EQ(hopServer.bytes(), b({5, 3, 0, 2, 0x80}) + b({1, 0, 0}) +
                                   b({5, 1, 0, 3, 1, 'h', 0x01, 0xBB}));
}

TEST(ChainSocksHop, IpTargetsTravelAsNames) {
  ScriptedSocksHop hopServer({{5, b({5, 0})}, {4 + 1 + 9 + 2, replyOk}});
  auto conn = runTask(connectWithChain("192.0.2.1:80", {hop("socks5://" + hopServer.addr())}));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(hopServer.bytes(), b({5, 3, 0, 2, 0x80}) + b({5, 1, 0, 3, 9}) + "192.0.2.1" +
                                   b({0, 80}));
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

struct Dante {
  Dante() : dir(std::filesystem::temp_directory_path() / ("skein-dante-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir);
    port = freePort();
    std::ofstream conf(dir / "danted.conf");
    conf << "logoutput: " << (dir / "danted.log").string() << "\n"
         << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
         << "socksmethod: none\nclientmethod: none\n";
    if (geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
    conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    conf.close();
    process = std::make_unique<ChildProcess>(
        "danted", std::vector<std::string>{"-f", (dir / "danted.conf").string(), "-p",
                                           (dir / "danted.pid").string()});
    ready = waitListening(port);
  }
  ~Dante() {
    process.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;
};

TEST(ChainSocksPeers, DanteWithoutAuthentication) {
  if (!haveProgram("danted")) GTEST_SKIP() << "dante-server is not installed";
  Dante dante;
  ASSERT_TRUE(dante.ready) << dante.process->output();
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/d";
  for (std::string upstream : {"socks5://" + hostPort(dante.port),
                               "socks://:@" + hostPort(dante.port)}) {
    int front = freePort();
    Forwarder f({"-L", hostPort(front), "-F", upstream}, front);
    ASSERT_TRUE(f.ready());
    EXPECT_EQ(curlThrough(front, url, false), "ok") << upstream;
    EXPECT_EQ(curlThrough(front, url, true), "ok") << upstream;
  }
}

TEST(ChainSocksPeers, MicrosocksWithCredentials) {
  if (!haveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  int socksPort = freePort();
  ChildProcess microsocks("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socksPort),
                                         "-u", "user", "-P", "s3cret"});
  ASSERT_TRUE(waitListening(socksPort));
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/m";

  int good = freePort();
  Forwarder withCredentials({"-L", hostPort(good), "-F", "socks5://user:s3cret@" + hostPort(socksPort)},
                            good);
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
  if (!haveProgram("danted")) GTEST_SKIP() << "dante-server is not installed";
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
