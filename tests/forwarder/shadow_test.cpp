// Shadowsocks nodes and hops: Debian's shadowsocks-libev as the client of an ss node and as
// the hop of a chain, two forwarders speaking every method to each other, raw clients that
// check the server's handling byte for byte, and the bytes a hop is sent.
#include "forwarder.hpp"
#include "net.hpp"
#include "outbound/chain.hpp"
#include "process.hpp"
#include "run_task.hpp"
#include "transport/shadow_cipher.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <optional>

namespace skeinlet {
namespace {

using namespace skeintest;

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Takes ints so that values above 127 can sit in the braces without a narrowing error. Bytes are
// appended one at a time, so zeros inside the list are kept: {0, 80} gives two bytes.
std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Network byte order, high byte first: port 8080 is 0x1F90 and becomes 1F 90.
std::string port16(int port) {
  return bytesOf({(port >> 8) & 0xff, port & 0xff});
}

// Type byte 1, the four address bytes and the port, seven bytes in all; port 80 gives 01 7F 00 00
// 01 00 50.
std::string ipv4Header(int port) {
  return bytesOf({1, 127, 0, 0, 1}) + port16(port);
}

// Content-Length has to match the two bytes of "ok"; change one and the other must follow.
const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

Origin::Handler answerOk() {
  return [](Socket& s) {
    s.recvHead();
    s.sendAll(okReply);
  };
}

std::string curlThroughHttpProxy(int proxyPort, const std::string& url, bool tunnel) {
  std::vector<std::string> args = {"-s", "--max-time", "10", "-x", "http://" + hostPort(proxyPort),
                                   url};
  // With -p curl opens a CONNECT tunnel even for an http URL; without it the proxy gets the
  // request itself, with the absolute URL. The two take different ways through an HTTP proxy, so
  // callers try both.
  if (tunnel) args.insert(args.begin(), "-p");
  return runToEnd("curl", args).output;
}

std::string curlThroughSocks(int proxyPort, const std::string& url) {
  return runToEnd("curl", {"-s", "--max-time", "10", "--socks5-hostname", hostPort(proxyPort), url})
      .output;
}

// Waits until the forwarder has logged `text` (it logs to standard error).
bool logged(Forwarder& f, const std::string& text) {
  // Polls every 20 ms for up to 5 seconds, as a log line may land after the client has seen its
  // result. The search covers the whole output so far, so a line logged before the call counts
  // too.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (f.output().find(text) != std::string::npos) return true;
  }
  return false;
}

// The methods that shadowsocks-libev speaks among ours; it refuses table, des-cfb and cast5-cfb.
const char* const libevMethods[] = {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "bf-cfb",
                                    "rc4",         "rc4-md5",     "chacha20",    "salsa20"};

const char* const allMethods[] = {"rc4",         "table",    "aes-128-cfb", "aes-192-cfb",
                                  "aes-256-cfb", "des-cfb",  "bf-cfb",      "cast5-cfb",
                                  "rc4-md5",     "chacha20", "salsa20",     ""};

bool haveLibev() {
  return haveProgram("ss-server") && haveProgram("ss-local");
}

// The path is curl, SOCKS5 to ss-local, shadowsocks to the forwarder's ss node, then the origin.
// Method and key must agree between ss-local and the node, or the header would not decrypt to a
// usable address.
TEST(ShadowPeers, SsLocalReachesAnOriginThroughTheServer) {
  SKEIN_REQUIRE_PEER(haveLibev(), "shadowsocks-libev is not installed");
  Origin origin(answerOk());
  const std::string url = "http://" + hostPort(origin.port()) + "/via-ss-local";
  for (const char* method : libevMethods) {
    SCOPED_TRACE(method);
    int server = freePort();
    Forwarder f({"-L", "ss://" + std::string(method) + ":s3cret@" + hostPort(server)}, server);
    ASSERT_TRUE(f.ready());
    int local = freePort();
    ChildProcess client("ss-local",
                        {"-s", "127.0.0.1", "-p", std::to_string(server), "-b", "127.0.0.1", "-l",
                         std::to_string(local), "-k", "s3cret", "-m", method});
    // curl is run once and does not retry, so ss-local must be accepting before it starts.
    ASSERT_TRUE(waitListening(local)) << client.output();
    EXPECT_EQ(curlThroughSocks(local, url), "ok") << client.output() << f.output();
  }
}

// The reverse direction: curl uses the forwarder's front node as an HTTP proxy, and the forwarder
// is the shadowsocks client of ss-server, which connects to the origin.
TEST(ShadowPeers, SsServerIsTheHopOfAChain) {
  SKEIN_REQUIRE_PEER(haveLibev(), "shadowsocks-libev is not installed");
  Origin origin(answerOk());
  const std::string url = "http://" + hostPort(origin.port()) + "/via-ss-server";
  for (const char* method : libevMethods) {
    SCOPED_TRACE(method);
    int server = freePort();
    ChildProcess peer("ss-server", {"-s", "127.0.0.1", "-p", std::to_string(server), "-k", "s3cret",
                                    "-m", method});
    ASSERT_TRUE(waitListening(server)) << peer.output();
    int front = freePort();
    Forwarder f({"-L", hostPort(front), "-F",
                 "ss://" + std::string(method) + ":s3cret@" + hostPort(server)},
                front);
    ASSERT_TRUE(f.ready());
    EXPECT_EQ(curlThroughHttpProxy(front, url, true), "ok") << peer.output();
    EXPECT_EQ(curlThroughHttpProxy(front, url, false), "ok") << peer.output();
  }
}

// Every method between two forwarders, the ones shadowsocks-libev refuses included; and the
// same over TLS and inside websockets (plain and over TLS) on both sides.
TEST(ShadowRoundTrip, TwoForwardersSpeakEveryMethod) {
  Origin origin(answerOk());
  const std::string url = "http://" + hostPort(origin.port()) + "/round-trip";
  // Twelve methods in plain shadowsocks, three transports with chacha20 and one more websocket
  // case make 16 schemes, each with its own pair of forwarders and two requests.
  std::vector<std::string> schemes;
  for (const char* method : allMethods) schemes.push_back("ss://" + std::string(method) + ":k");
  for (const char* transport : {"tls", "ws", "wss"}) {
    schemes.push_back("ss+" + std::string(transport) + "://chacha20:k");
  }
  schemes.push_back("ss+ws://rc4-md5:k");
  for (const std::string& scheme : schemes) {
    SCOPED_TRACE(scheme);
    int server = freePort(), front = freePort();
    Forwarder b({"-L", scheme + "@" + hostPort(server)}, server);
    // The same scheme string serves as the listening node of b and the hop of a, so method, key
    // and transport cannot differ between the two sides.
    Forwarder a({"-L", hostPort(front), "-F", scheme + "@" + hostPort(server)}, front);
    ASSERT_TRUE(a.ready() && b.ready());
    EXPECT_EQ(curlThroughHttpProxy(front, url, true), "ok");
    EXPECT_EQ(curlThroughHttpProxy(front, url, false), "ok");
  }
}

// ---------------------------------------------------------------------------------------------
// A raw client of an ss node: the header and data it sends, and what comes back, through the
// node's cipher (in plain when it has none).

class RawClient {
 public:
  // Connects first, then makes the cipher; a method or key that is refused throws with the
  // cipher's own error text. With nullopt both optionals stay empty and bytes pass unchanged in
  // both directions.
  RawClient(int port, std::optional<std::pair<std::string, std::string>> methodAndKey)
      : socket_(connectTo(port)) {
    if (!methodAndKey) return;
    auto made = ShadowCipher::make(methodAndKey->first, methodAndKey->second);
    if (!made.cipher) throw std::runtime_error(made.error);
    cipher_.emplace(std::move(*made.cipher));
    auto encryptor = cipher_->encryptor();
    // One crypter lasts for the whole connection, because the cipher's state runs on from one send
    // to the next. A new one for each send would not match what the server's decryptor expects.
    encryptor_.emplace(std::move(*encryptor.crypter));
  }

  Socket& socket() { return socket_; }

  // The bytes as they go on the wire, the IV in front of the first ones.
  std::string wireBytes(std::string plain) {
    if (!cipher_) return plain;
    // Encrypts in place, in the by-value copy, and advances the cipher's state. The results must
    // therefore go on the wire in the order of the calls, with none left out.
    encryptor_->apply(std::as_writable_bytes(std::span(plain.data(), plain.size())));
    if (ivSent_) return plain;
    ivSent_ = true;
    auto iv = encryptor_->iv();
    // With aes-256-cfb, whose IV has 16 bytes, a first call with a 7-byte header returns 23 bytes;
    // a later call with 7 bytes returns 7.
    return std::string(reinterpret_cast<const char*>(iv.data()), iv.size()) + plain;
  }
  bool send(const std::string& plain) { return socket_.sendAll(wireBytes(plain)); }

  // Everything until the server closes, decrypted.
  std::string receiveAll() {
    std::string got = socket_.recvUntilClose();
    // A reply shorter than an IV, an empty one included, is returned as it came. The check also
    // keeps first() below within its range.
    if (!cipher_ || got.size() < cipher_->ivSize()) return got;
    auto bytes = std::as_bytes(std::span(got.data(), got.size()));
    // The server's direction has an IV of its own, sent in front of its first bytes, so the
    // decryptor is built from what was received and not from the IV this client sent.
    auto decryptor = cipher_->decryptor(bytes.first(cipher_->ivSize()));
    std::string plain = got.substr(cipher_->ivSize());
    decryptor.crypter->apply(std::as_writable_bytes(std::span(plain.data(), plain.size())));
    return plain;
  }

 private:
  Socket socket_;
  std::optional<ShadowCipher> cipher_;
  std::optional<ShadowCrypter> encryptor_;
  // Set by the first wireBytes call, whether or not its result is ever sent.
  bool ivSent_ = false;
};

// The first request head an origin receives, and the origin's port.
struct RecordingOrigin {
  explicit RecordingOrigin(const std::string& host = "127.0.0.1")
      : origin(
            [this](Socket& s) {
              std::string head = s.recvHead();
              s.sendAll(okReply);
              std::lock_guard lock(mutex);
              // Keeps the head of the first connection; later ones are answered but not recorded.
              if (!first) first.emplace(head);
            },
            host) {}
  // Copies the head under the lock the handler takes to store it. When no connection has come the
  // result is nullopt, which compares unequal to a string, so the test fails without reading a
  // missing value.
  std::optional<std::string> firstHead() {
    std::lock_guard lock(mutex);
    return first;
  }
  std::mutex mutex;
  std::optional<std::string> first;
  // Declared last so that it is constructed after the mutex and the optional its handler uses, and
  // destroyed before them.
  Origin origin;
};

const std::string request = "GET /early HTTP/1.1\r\nHost: h\r\n\r\n";

// Bytes read past the end of the header belong to the target. Were they dropped, the target's head
// would lack its beginning and differ from the request.
TEST(ShadowServer, DataThatCameWithTheHeaderReachesTheTargetFirst) {
  RecordingOrigin target;
  int server = freePort();
  Forwarder f({"-L", "ss://aes-256-cfb:k@" + hostPort(server), "-v", "3", "-logtostderr"}, server);
  ASSERT_TRUE(f.ready());
  std::string clientAddr;
  {
    RawClient client(server, std::pair{"aes-256-cfb", "k"});
    // The header and the request in one segment: both are in the server's first read.
    ASSERT_TRUE(client.send(ipv4Header(target.origin.port()) + request));
    EXPECT_EQ(client.receiveAll(), okReply);
    EXPECT_EQ(target.firstHead(), request);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(client.socket().fd(), reinterpret_cast<sockaddr*>(&self), &len);
    // The log names the client by its address, so its local port has to be read while the socket
    // is still open, before the block ends.
    clientAddr = hostPort(ntohs(self.sin_port));
  }
  // The relay ends once the client has gone too.
  const std::string to = hostPort(target.origin.port());
  // The closing newline pins the end of the record; without it a port such as 808 would also match
  // 8080.
  for (std::string line : {" -> " + hostPort(server), " -> " + to, " <-> " + to, " >-< " + to}) {
    EXPECT_TRUE(logged(f, "] [ss] " + clientAddr + line + "\n")) << line << "\n" << f.output();
  }
}

TEST(ShadowServer, HeaderInPiecesThenDataInOrder) {
  RecordingOrigin target;
  int server = freePort();
  Forwarder f({"-L", "ss://chacha20:k@" + hostPort(server)}, server);
  ASSERT_TRUE(f.ready());
  RawClient client(server, std::pair{"chacha20", "k"});
  std::string header = bytesOf({3, 9}) + "127.0.0.1" + port16(target.origin.port());
  // One byte per send: the IV first, then every byte of the header on its own.
  std::string wire = client.wireBytes(header);
  // The header was encrypted as a whole by one wireBytes call; these sends merely split the
  // result.
  for (char byte : wire) ASSERT_TRUE(client.socket().sendAll(std::string(1, byte)));
  // The cut falls inside the path, after "GET /ea". Both parts go through the same crypter, so the
  // second carries on where the first ended.
  ASSERT_TRUE(client.send(request.substr(0, 7)));
  ASSERT_TRUE(client.send(request.substr(7)));
  EXPECT_EQ(client.receiveAll(), okReply);
  EXPECT_EQ(target.firstHead(), request);
}

TEST(ShadowServer, TargetsByIpv6AndANodeWithoutCipher) {
  RecordingOrigin target("::1");
  int server = freePort();
  Forwarder f({"-L", "ss://" + hostPort(server), "-v", "3", "-logtostderr"}, server);
  ASSERT_TRUE(f.ready());
  // A node without user information reads the header and relays in plain.
  RawClient client(server, std::nullopt);
  // The address ::1 is fifteen zero bytes and a one. With the type byte and the port the header
  // takes 19 bytes, and the request follows directly.
  std::string loopback6(16, '\0');
  loopback6[15] = 1;
  ASSERT_TRUE(client.send(bytesOf({4}) + loopback6 + port16(target.origin.port()) + request));
  EXPECT_EQ(client.receiveAll(), okReply);
  EXPECT_EQ(target.firstHead(), request);
  EXPECT_TRUE(logged(f, " -> [::1]:" + std::to_string(target.origin.port()) + "\n")) << f.output();
}

TEST(ShadowServer, RefusedConnectionsAreClosedWithNothingSent) {
  // Nothing listens on this port, so connecting to it is refused.
  int unreachable = freePort();
  struct Case {
    std::string name;
    std::string node;  // the scheme and user information
    std::string sent;
    std::string log;  // the end of the line, after the client's address
  } cases[] = {
      {"a method in capitals", "ss://AES-256-CFB:k@", std::string(40, 'x'),
       " : Unsupported encryption method: AES-256-CFB"},
      {"an empty key", "ss://aes-256-cfb:@", std::string(40, 'x'), " : empty key"},
      {"a method without key", "ss://aes-256-cfb@", std::string(40, 'x'), " : empty key"},
      {"address type 5", "ss://", bytesOf({5, 1, 2, 3, 4, 5, 6}), " : addr type 5 not supported"},
      {"an unreachable target", "ss://", ipv4Header(unreachable) + request,
       " -> " + hostPort(unreachable) + " : Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int server = freePort();
    Forwarder f({"-L", c.node + hostPort(server), "-v", "2", "-logtostderr"}, server);
    // A node with an unusable method or key is still expected to start and listen; its error shows
    // when a connection comes.
    ASSERT_TRUE(f.ready());
    Socket s = connectTo(server);
    s.sendAll(c.sent);
    EXPECT_EQ(s.recvUntilClose(), "");
    EXPECT_TRUE(logged(f, c.log + "\n")) << f.output();
  }
}

// ---------------------------------------------------------------------------------------------
// The client side: what a shadowsocks hop is sent.

// A hop that takes the first `size` bytes it is sent.
struct ListeningHop {
  explicit ListeningHop(std::size_t size)
      : origin([this, size](Socket& s) {
          // A promise takes one value and a second set_value throws, so each hop serves a single
          // connection. If the peer closes early the string may be short, which is why the test
          // checks its size.
          received.set_value(s.recvExactly(size));
          // Holds the connection open until the peer closes or 2 seconds pass, so that the chain
          // does not see it end early.
          s.recvUntilClose(2s);
        }) {}
  std::promise<std::string> received;
  Origin origin;
};

TEST(ShadowHop, SendsItsIvThenTheHeaderInTheDomainNameForm) {
  const std::string header = bytesOf({3, 9}) + "192.0.2.1" + bytesOf({0, 80});
  struct Case {
    std::string scheme;
    std::string method;  // empty: in plain
    std::size_t ivSize;
  } cases[] = {
      {"ss://aes-256-cfb:k@", "aes-256-cfb", 16},
      {"ss://salsa20:k@", "salsa20", 8},
      {"ss://", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    // The IV plus the 13 header bytes: 29 for aes-256-cfb, 21 for salsa20 and 13 in plain.
    ListeningHop hop(c.ivSize + header.size());
    auto received = hop.received.get_future();
    // Nothing is written to the connection afterwards, so what the hop receives was sent by
    // setting up the chain alone.
    auto conn = runTask(
        connectWithChain("192.0.2.1:80", {skeinlet::hop(c.scheme + hostPort(hop.origin.port()))}));
    ASSERT_TRUE(conn) << conn.error().message();
    // The bounded wait turns a hop that got too few bytes into a failure; get() by itself would
    // block.
    ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
    std::string got = received.get();
    ASSERT_EQ(got.size(), c.ivSize + header.size());
    if (!c.method.empty()) {
      auto cipher = ShadowCipher::make(c.method, "k");
      // The decryptor has to be made before the erase below, which moves the ciphertext over the
      // IV. The size check above guarantees that the IV is there.
      auto decryptor = cipher.cipher->decryptor(
          std::as_bytes(std::span(got.data(), got.size())).first(c.ivSize));
      got.erase(0, c.ivSize);
      decryptor.crypter->apply(std::as_writable_bytes(std::span(got.data(), got.size())));
    }
    EXPECT_EQ(got, header);
  }
}

TEST(ShadowHop, ACipherThatCannotBeMadeFailsTheChain) {
  // This hop accepts connections and stays silent, so a failure comes from the cipher and not from
  // an unreachable port.
  Origin hop([](Socket& s) { s.recvUntilClose(2s); });
  struct Case {
    std::string user;
    std::string error;
  } cases[] = {
      {"AES-256-CFB:k", "Unsupported encryption method: AES-256-CFB"},
      {"aes-256-cfb:", "empty key"},
      {"aes-256-cfb", "empty key"},
  };
  for (const auto& c : cases) {
    auto conn = runTask(
        connectWithChain("h:80", {skeinlet::hop("ss://" + c.user + "@" + hostPort(hop.port()))}));
    ASSERT_FALSE(conn) << c.user;
    // The chain passes the cipher's message on with no prefix, and a missing key reads the same as
    // an empty one.
    EXPECT_EQ(conn.error().message(), c.error) << c.user;
  }
}

}  // namespace
}  // namespace skeinlet
