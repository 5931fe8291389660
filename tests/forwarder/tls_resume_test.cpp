// TLS session resumption: hops hand out sessions and later connections to the same hop resume
// them; a hop that no longer takes them gets a full handshake; listeners resume any client.
#include "config/certificate.hpp"
#include "forwarder.hpp"
#include "net.hpp"
#include "outbound/chain.hpp"
#include "outbound/dial.hpp"
#include "process.hpp"
#include "transport/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <optional>

namespace skeinlet {
namespace {

using namespace skeintest;

asio::io_context& testContext() {
  static asio::io_context ctx;
  return ctx;
}

// Runs `task` and everything it spawned to their end.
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

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

Args hop(const std::string& text) {
  auto node = parseNode(text, nullptr);
  if (!node.node) throw std::runtime_error(node.error);
  return *node.node;
}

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
  struct Case {
    std::string what;
    std::string hopListens;
    std::string hopIsReached;
  } cases[] = {
      // The upstream chooses method 0x80 from the offer: the hop's connection runs over TLS.
      {"SOCKS5 hop choosing TLS", "socks5://", "socks5://"},
      {"tls hop", "tls://", "tls://"},
  };
  for (const auto& c : cases) {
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
// A TLS listener with the openssl command-line client.

TEST(TlsResumption, OpensslClientResumesWithATlsListener) {
  if (!haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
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

}  // namespace
}  // namespace skeinlet
