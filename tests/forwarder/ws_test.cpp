// The websocket transport: the websocket layer's reads against frames written by hand, the
// client handshake against scripted and silent hops, and the listeners and hops against an
// independent websocket peer (python3-websockets), danted, curl and the forwarder itself.
#include "transport/ws.hpp"
#include "core/errors.hpp"
#include "dante.hpp"
#include "forwarder.hpp"
#include "net.hpp"
#include "outbound/chain.hpp"
#include "outbound/dial.hpp"
#include "process.hpp"
#include "run_task.hpp"
#include "wire/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace skeinlet {
namespace {

using namespace skeintest;

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A frame as a client sends it, masked with `key`, or without a key as a server sends it.
std::string frame(int firstByte, const std::string& payload, const std::string& key = {}) {
  std::string out(1, static_cast<char>(firstByte));
  const int maskBit = key.empty() ? 0 : 0x80;
  if (payload.size() < 126) {
    out += static_cast<char>(maskBit | static_cast<int>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out += bytes({maskBit | 126, static_cast<int>(payload.size() >> 8),
                  static_cast<int>(payload.size() & 0xff)});
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
  }
  if (key.empty()) return out + payload;
  out += key;
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// A frame read off a socket: `first` is its first byte, -1 when none came whole.
struct WireFrame {
  int first = -1;
  bool masked = false;
  bool shortestLength = true;  // the length in the shortest of its three forms
  std::string payload;
};

WireFrame recvFrame(Socket& s, std::chrono::milliseconds limit = 10s) {
  WireFrame f;
  std::string head = s.recvExactly(2, limit);
  if (head.size() < 2) return f;
  auto byte = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c)); };
  f.masked = (byte(head[1]) & 0x80) != 0;
  std::uint64_t length = byte(head[1]) & 0x7f;
  if (length >= 126) {
    std::string more = s.recvExactly(length == 126 ? 2 : 8, limit);
    length = 0;
    for (char c : more) length = (length << 8) | byte(c);
    f.shortestLength = length > (more.size() == 2 ? 125u : 0xffffu);
  }
  std::string key = f.masked ? s.recvExactly(4, limit) : std::string();
  f.payload = s.recvExactly(static_cast<std::size_t>(length), limit);
  if (f.payload.size() != length || key.size() != (f.masked ? 4u : 0u)) return f;
  for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
  f.first = static_cast<int>(byte(head[0]));
  return f;
}

std::string acceptKey(const std::string& head) {
  const std::string name = "Sec-WebSocket-Key: ";
  auto at = head.find(name);
  if (at == std::string::npos) return {};
  std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A server's answer that upgrades the request whose head is `head`.
std::string upgradeAnswer(const std::string& head) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptKey(head) + "\r\n\r\n";
}

// A websocket server written by hand: answers the handshake, sends `frames` at once, and keeps
// what the client sent (its request head and what followed) until the client closes.
struct ScriptedWsServer {
  explicit ScriptedWsServer(std::string frames)
      : origin([this, frames](Socket& s) {
          std::string head = s.recvHead(5s);
          s.sendAll(upgradeAnswer(head) + frames);
          std::string after = s.recvUntilClose(5s);
          std::lock_guard lock(mutex);
          request = head;
          afterwards = after;
          done = true;
        }) {}
  // What the client sent, once it has closed the connection (bounded wait).
  std::pair<std::string, std::string> received() {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mutex);
        if (done) return {request, afterwards};
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  std::string addr() const { return hostPort(origin.port()); }
  std::mutex mutex;
  std::string request, afterwards;
  bool done = false;
  Origin origin;
};

struct Reads {
  std::vector<std::string> data;
  error_code end;
};

// Reads with a buffer of `size` bytes until an error or `stopAfter` (when given) was read.
awaitable<Reads> readAll(std::string addr, std::size_t size, std::string stopAfter = {}) {
  Reads out;
  auto conn = co_await dialTcp(addr);
  if (!conn) co_return Reads{{}, conn.error()};
  auto ws = co_await wsClient(false, std::move(*conn), addr);
  if (!ws) co_return Reads{{}, ws.error()};
  std::vector<char> buffer(size);
  for (int i = 0; i < 100; ++i) {
    auto [ec, n] = co_await (*ws)->async_read_some(asio::buffer(buffer), use_nothrow);
    if (ec) {
      out.end = ec;
      break;
    }
    out.data.emplace_back(buffer.data(), n);
    if (!stopAfter.empty() && out.data.back() == stopAfter) break;
  }
  co_return out;
}

TEST(WsStream, ClientHandshakeSendsTheHandshakeHeadersOnly) {
  ScriptedWsServer server(frame(0x88, bytes({0x03, 0xe8})));
  auto reads = runTask(readAll(server.addr(), 64));
  auto [request, afterwards] = server.received();
  std::istringstream lines(request);
  std::string line;
  std::vector<std::string> fields;
  std::getline(lines, line);
  EXPECT_EQ(line, "GET /ws HTTP/1.1\r");
  while (std::getline(lines, line) && line != "\r")
    fields.push_back(line.substr(0, line.find(':')));
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                              "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_NE(request.find("Host: " + server.addr() + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("Upgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(request.find("Connection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  // A close message ends reading.
  EXPECT_EQ(reads.end, asio::error::eof) << reads.end.message();
}

TEST(WsStream, ReadsNeverSpanTwoMessages) {
  const std::string big(100, 'x');
  ScriptedWsServer server(frame(0x82, big) + frame(0x81, "") + frame(0x89, "hi") +
                          frame(0x01, "abc") + frame(0x80, "de") + frame(0x82, "next") +
                          frame(0x88, bytes({0x03, 0xe8})));
  auto reads = runTask(readAll(server.addr(), 40));
  ASSERT_GE(reads.data.size(), 6u);
  // The long message over several reads, in order and before the next message; the empty one
  // as a read of 0 bytes; the text message as bytes; then the last message alone.
  EXPECT_EQ(std::vector<std::string>(reads.data.begin(), reads.data.begin() + 4),
            (std::vector<std::string>{big.substr(0, 40), big.substr(40, 40), big.substr(80), ""}));
  std::string fragmented;
  for (std::size_t i = 4; i + 1 < reads.data.size(); ++i) fragmented += reads.data[i];
  EXPECT_EQ(fragmented, "abcde");
  EXPECT_EQ(reads.data.back(), "next");
  EXPECT_TRUE(reads.end);
  // The ping was answered with a pong (a masked frame of opcode 0xA) carrying its payload.
  auto [request, afterwards] = server.received();
  ASSERT_GE(afterwards.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(afterwards[0]), 0x8A);
  EXPECT_EQ(static_cast<unsigned char>(afterwards[1]), 0x82);
}

TEST(WsStream, OversizedFramesEndTheConnection) {
  // A payload length with the top bit set, and a control frame over 125 bytes.
  for (std::string bad : {bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}) + "abc",
                          bytes({0x89, 126, 0, 126}) + std::string(126, 'p')}) {
    ScriptedWsServer server(bad);
    auto reads = runTask(readAll(server.addr(), 64));
    EXPECT_TRUE(reads.data.empty());
    EXPECT_TRUE(reads.end);
    // The connection is closed (after a close message, as RFC 6455 asks).
    auto [request, afterwards] = server.received();
    EXPECT_FALSE(request.empty());
  }
}

TEST(WsStream, AHugeMessageIsHandedOnAsItArrives) {
  // A frame announcing 2^40 bytes: what came of it is read at once, nothing waits for the rest
  // and nothing holds the message whole.
  const std::string part(3000, 'z');
  ScriptedWsServer server(bytes({0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0}) + part);
  auto reads = runTask(readAll(server.addr(), 1000, part.substr(0, 1000)));
  std::string got;
  for (const auto& r : reads.data) got += r;
  EXPECT_FALSE(reads.end) << reads.end.message();
  ASSERT_FALSE(reads.data.empty());
  EXPECT_EQ(reads.data.back(), part.substr(0, 1000));
}

// Whether the reads hand out `messages` in order, each over one read or more and no read
// spanning two of them; an empty message as one read of 0 bytes.
bool readAsMessages(const std::vector<std::string>& reads,
                    const std::vector<std::string>& messages) {
  std::size_t r = 0;
  for (const auto& message : messages) {
    std::string got;
    do {
      if (r == reads.size()) return false;
      got += reads[r++];
    } while (got.size() < message.size());
    if (got != message) return false;
  }
  return r == reads.size();
}

TEST(WsStream, WhatComesBehindALongPayloadIsReadInItsOwnReads) {
  // The end of a long payload is read straight into the reader's buffer together with the start
  // of what follows it. That start is cut where the test says; the rest is sent only once the
  // long message has been read, so it comes with later reads. The frames go out once the
  // handshake is done, so that none of them comes with the handshake's answer.
  const std::string longPayload(40000, 'a');
  const std::string closing = frame(0x88, bytes({0x03, 0xe8}));
  struct Case {
    std::string name;
    std::string following;  // the frames behind the long one
    std::size_t cut;        // how many of their bytes come with it
    std::vector<std::string> messages;
    bool pong;
  };
  const std::vector<Case> cases = {
      {"a header cut short",
       frame(0x82, std::string(200, 'b')) + closing,
       3,
       {std::string(200, 'b')},
       false},
      {"whole frames and a header's first byte",
       frame(0x82, "xyz") + frame(0x82, "") + frame(0x89, "p") + frame(0x81, "tail") + closing,
       11,
       {"xyz", "", "tail"},
       true},
      {"a payload cut short",
       frame(0x82, "0123456789abcdef") + closing,
       14,
       {"0123456789abcdef"},
       false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> upgraded{false};
    std::atomic<std::size_t> handedOut{0};
    std::mutex mutex;
    std::string afterwards;
    Origin server([&](Socket& s) {
      std::string head = s.recvHead(5s);
      s.sendAll(upgradeAnswer(head));
      for (int i = 0; i < 1000 && !upgraded; ++i) std::this_thread::sleep_for(10ms);
      s.sendAll(frame(0x82, longPayload) + c.following.substr(0, c.cut));
      for (int i = 0; i < 1000 && handedOut < longPayload.size(); ++i)
        std::this_thread::sleep_for(10ms);
      s.sendAll(c.following.substr(c.cut));
      std::string after = s.recvUntilClose(5s);
      std::lock_guard lock(mutex);
      afterwards = after;
    });
    auto reads = runTask([&]() -> awaitable<Reads> {
      Reads out;
      auto conn = co_await dialTcp(hostPort(server.port()));
      if (!conn) co_return Reads{{}, conn.error()};
      auto ws = co_await wsClient(false, std::move(*conn), hostPort(server.port()));
      if (!ws) co_return Reads{{}, ws.error()};
      upgraded = true;
      std::vector<char> buffer(65536);
      for (int i = 0; i < 100; ++i) {
        auto [ec, n] = co_await (*ws)->async_read_some(asio::buffer(buffer), use_nothrow);
        if (ec) {
          out.end = ec;
          break;
        }
        out.data.emplace_back(buffer.data(), n);
        handedOut += n;
      }
      co_return out;
    }());
    std::vector<std::string> messages = {longPayload};
    messages.insert(messages.end(), c.messages.begin(), c.messages.end());
    EXPECT_TRUE(readAsMessages(reads.data, messages)) << c.name << ": " << reads.data.size();
    EXPECT_EQ(reads.end, asio::error::eof) << c.name << ": " << reads.end.message();
    if (c.pong) {
      std::string sent;
      for (int i = 0; i < 500 && sent.empty(); ++i) {
        {
          std::lock_guard lock(mutex);
          sent = afterwards;
        }
        if (sent.empty()) std::this_thread::sleep_for(10ms);
      }
      ASSERT_FALSE(sent.empty()) << c.name;
      EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x8A) << c.name;
    }
  }
}

TEST(WsHop, AHopThatNeverAnswersTheHandshakeFailsTheStep) {
  Origin silent([](Socket& s) { s.recvUntilClose(30s); });
  for (std::string scheme : {"ws://", "wss://", "socks5+ws://"}) {
    auto conn =
        runTask(forwardChain({hop(scheme + hostPort(silent.port()))}, std::chrono::seconds(1)));
    ASSERT_FALSE(conn) << scheme;
    EXPECT_EQ(conn.error(), asio::error::timed_out) << scheme;
  }
}

TEST(WsHop, AWrongAnswerFailsTheStep) {
  for (std::string answer : {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: bm90IGl0\r\n\r\n"}) {
    Origin hopServer([answer](Socket& s) {
      s.recvHead();
      s.sendAll(answer);
      s.recvUntilClose(2s);
    });
    auto conn = runTask(connectWithChain("h:80", {hop("ws://" + hostPort(hopServer.port()))}));
    EXPECT_FALSE(conn) << answer;
  }
}

// ---------------------------------------------------------------------------------------------
// Listeners and hops against independent peers, through the binary.

const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

Origin::Handler answerOk() {
  return [](Socket& s) {
    s.recvHead();
    s.sendAll(okReply);
  };
}

const std::string python = "/usr/bin/python3";
const std::string wsPeer = SKEIN_SOURCE_DIR "/tests/forwarder/ws_peer.py";

bool havePeer() {
  return runToEnd(python, {"-c", "import websockets"}).status == 0;
}

#define REQUIRE_PEER() SKEIN_REQUIRE_PEER(havePeer(), "python3-websockets is not installed")

std::string peerClient(const std::vector<std::string>& args) {
  std::vector<std::string> all = {wsPeer, "client"};
  all.insert(all.end(), args.begin(), args.end());
  return runToEnd(python, all).output;
}

std::string curlThrough(int proxyPort, const std::string& url, bool tunnel) {
  std::vector<std::string> args = {"-s", "--max-time", "10", "-x", "http://" + hostPort(proxyPort),
                                   url};
  if (tunnel) args.insert(args.begin(), "-p");
  return runToEnd("curl", args).output;
}

TEST(WsListener, AnIndependentClientSpeaksEachProtocolInside) {
  REQUIRE_PEER();
  Origin origin(answerOk());
  std::string target = hostPort(origin.port());
  struct Case {
    std::string scheme;
    std::string mode;
  } cases[] = {
      {"socks5+ws", "socks5"}, {"ws", "socks5"},         {"ws", "connect"},
      {"http+ws", "connect"},  {"socks5+wss", "socks5"}, {"wss", "connect"},
  };
  for (const auto& c : cases) {
    int port = freePort();
    Forwarder f({"-L", c.scheme + "://" + hostPort(port)}, port);
    ASSERT_TRUE(f.ready()) << c.scheme;
    std::string url = (c.scheme.ends_with("wss") ? "wss://" : "ws://") + hostPort(port) + "/ws";
    std::string got = peerClient({url, c.mode, target, "--insecure"});
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << c.scheme << " " << c.mode << ": " << got;
  }
}

TEST(WsListener, RoutesAndOrigins) {
  REQUIRE_PEER();
  int port = freePort();
  Forwarder f({"-L", "socks5+ws://" + hostPort(port), "-v", "1", "-logtostderr"}, port);
  ASSERT_TRUE(f.ready());
  std::string base = "ws://" + hostPort(port);
  auto status = [&](const std::string& path, std::vector<std::string> more) {
    std::vector<std::string> args = {base + path, "status"};
    args.insert(args.end(), more.begin(), more.end());
    std::string out = peerClient(args);
    return out.substr(0, out.find('\n'));
  };
  EXPECT_EQ(status("/other", {}), "404");
  EXPECT_EQ(status("/ws", {}), "101");
  EXPECT_EQ(status("/ws", {"--origin", "http://" + hostPort(port)}), "101");
  EXPECT_EQ(status("/ws", {"--origin", "http://127.0.0.1:1"}), "403");
  EXPECT_EQ(status("/ws", {"--origin", "http://evil.example"}), "403");
  // A request for /ws that is no upgrade, and another path, from a plain HTTP client.
  auto curlCode = [&](const std::string& path) {
    return runToEnd("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                             "http://" + hostPort(port) + path})
        .output;
  };
  EXPECT_EQ(curlCode("/ws"), "400");
  EXPECT_EQ(curlCode("/"), "404");
  std::string log = f.output();
  EXPECT_NE(log.find("] websocket: request origin not allowed by the origin rule\n"),
            std::string::npos)
      << log;
}

TEST(WsListener, TwoNodesOnOnePortEndOnlyTheSecond) {
  REQUIRE_PEER();
  Origin origin(answerOk());
  int port = freePort();
  Forwarder f({"-L", "socks5+ws://" + hostPort(port), "-L", "ws://" + hostPort(port), "-v", "1",
               "-logtostderr"},
              port);
  ASSERT_TRUE(f.ready());
  std::string got =
      peerClient({"ws://" + hostPort(port) + "/ws", "socks5", hostPort(origin.port())});
  EXPECT_TRUE(got.ends_with("ok")) << got;
  EXPECT_NE(f.output().find("Address already in use"), std::string::npos) << f.output();
  EXPECT_TRUE(f.process().running());
}

TEST(WsHop, ChainsOfForwardersOverWsAndWss) {
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/chain";
  for (std::string scheme : {"ws", "wss", "socks5+ws", "socks5+wss", "http+wss"}) {
    int b = freePort(), a = freePort();
    Forwarder hopB({"-L", scheme + "://" + hostPort(b)}, b);
    Forwarder front({"-L", hostPort(a), "-F", scheme + "://" + hostPort(b)}, a);
    ASSERT_TRUE(hopB.ready() && front.ready()) << scheme;
    EXPECT_EQ(curlThrough(a, url, false), "ok") << scheme;
    EXPECT_EQ(curlThrough(a, url, true), "ok") << scheme;
  }
}

// Bytes that show any loss, repeat or reordering of a stretch.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

TEST(WsHop, BulkBothWaysKeepsEveryByte) {
  // Megabytes each way at once, in frames of every size the relay makes: masked and unmasked
  // payloads, frames read whole, in parts and behind other frames, and payload moved past the
  // websocket layer, also under a SOCKS5 layer.
  Origin echo([](Socket& s) {
    for (;;) {
      std::string some = s.recvSome(10s);
      if (some.empty() || !s.sendAll(some)) return;
    }
  });
  for (std::string scheme : {"ws", "wss", "socks5+ws"}) {
    int b = freePort(), a = freePort();
    Forwarder hopB({"-L", scheme + "://" + hostPort(b)}, b);
    Forwarder front({"-L", hostPort(a), "-F", scheme + "://" + hostPort(b)}, a);
    ASSERT_TRUE(hopB.ready() && front.ready()) << scheme;
    Socket s = connectTo(a);
    const std::string open = "HTTP/1.1 200 Connection established\r\n";
    s.sendAll("CONNECT " + hostPort(echo.port()) + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(s.recvHead().rfind(open, 0), 0u) << scheme;
    const std::string bulk = patterned(6 << 20, scheme.size());
    std::thread sender([&] { s.sendAll(bulk); });
    std::string back = s.recvExactly(bulk.size(), 30s);
    sender.join();
    EXPECT_TRUE(back == bulk) << scheme << ": " << back.size() << " bytes back";
  }
}

TEST(WsHop, ThreeHopsMixingTlsWsAndWss) {
  Origin origin(answerOk());
  int c = freePort(), b = freePort(), a = freePort(), front = freePort();
  Forwarder hopA({"-L", "tls://" + hostPort(a)}, a);
  Forwarder hopB({"-L", "socks5+ws://" + hostPort(b)}, b);
  Forwarder hopC({"-L", "wss://" + hostPort(c)}, c);
  Forwarder f({"-L", hostPort(front), "-F", "tls://" + hostPort(a), "-F",
               "socks5+ws://" + hostPort(b), "-F", "socks5+wss://" + hostPort(c)},
              front);
  ASSERT_TRUE(hopA.ready() && hopB.ready() && hopC.ready() && f.ready());
  std::string url = "http://" + hostPort(origin.port()) + "/three";
  EXPECT_EQ(curlThrough(front, url, false), "ok");
  EXPECT_EQ(curlThrough(front, url, true), "ok");
}

TEST(WsHop, AClientsHalfCloseEndsTheTunnelOverAWebsocket) {
  // The end of the client's direction crosses the websocket as a close message and reaches the
  // target, whose end comes back the same way.
  Origin origin([](Socket& s) { s.recvUntilClose(30s); });
  int b = freePort(), a = freePort();
  Forwarder hopB({"-L", "ws://" + hostPort(b)}, b);
  Forwarder front({"-L", hostPort(a), "-F", "ws://" + hostPort(b)}, a);
  ASSERT_TRUE(hopB.ready() && front.ready());
  Socket client = connectTo(a);
  client.sendAll("CONNECT " + hostPort(origin.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.recvHead().starts_with("HTTP/1.1 200 ")) << front.output();
  client.shutdownSend();
  EXPECT_TRUE(client.peerClosed(10s));
}

// Waits, bounded, until `done` holds.
template <typename Condition>
bool waitFor(Condition done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The payload of the data frames among the first `end` bytes of `frames`, as a client reads it.
// A masked frame, which a client refuses, carries none.
std::string dataIn(const std::vector<std::string>& frames, std::size_t end) {
  std::string data;
  std::size_t at = 0;
  for (const auto& f : frames) {
    const auto second = static_cast<unsigned char>(f[1]);
    const std::size_t length = second & 0x7f;
    const bool masked = (second & 0x80) != 0;
    const std::size_t head = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
    const bool isData = (static_cast<unsigned char>(f[0]) & 0x0f) < 8;
    if (isData && !masked && end > at + head)
      data += f.substr(head, std::min(end, at + f.size()) - at - head);
    at += f.size();
  }
  return data;
}

TEST(WsHop, EveryKindOfFrameAmongBulkFramesFromTheHop) {
  // Past a short exchange the relay in front of a websocket hop takes the payload of the hop's
  // binary frames off the socket itself and reads only their headers through the websocket
  // layer. What else comes among them must still be read right: pings (answered), pongs, text,
  // empty and fragmented messages, headers split across arrivals, a broken frame. The frames go
  // out in pieces, each once the client has all the payload in front of it.
  struct Cut {
    std::size_t frame;
    std::size_t offset;  // into that frame's bytes
  };
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<Cut> cuts;
    std::vector<std::string> answers;  // the frames the hop gets back: first byte and payload
  };
  const std::string closing = frame(0x88, bytes({0x03, 0xe8}));
  const std::string ping = frame(0x89, "p1");
  const std::string pong = bytes({0x8a}) + "p1";
  const std::string closed = bytes({0x88, 0x03, 0xe8});
  const std::vector<Case> cases = {
      {"every kind of frame",
       {frame(0x82, patterned(40000, 1)), frame(0x82, patterned(300000, 2)), ping,
        frame(0x02, patterned(30000, 3)), frame(0x80, patterned(40000, 4)), frame(0x82, ""),
        frame(0x81, "tail-text"), frame(0x8a, "x"), frame(0x82, patterned(5000, 5)), closing},
       {{1, 1}, {1, 150000}, {2, 0}, {2, 1}, {3, 3}, {4, 1}, {6, 5}, {8, 2}, {9, 1}},
       {pong, closed}},
      {"a ping inside a fragmented message",
       {frame(0x82, patterned(40000, 6)), frame(0x02, patterned(1000, 7)), ping,
        frame(0x80, patterned(2000, 8)), closing},
       {{1, 1}, {2, 1}, {3, 700}},
       {pong, closed}},
      {"a masked frame from the hop",
       {frame(0x82, patterned(40000, 9)), frame(0x82, patterned(70000, 10)),
        frame(0x82, "abc", "kkkk")},
       {{1, 3}, {2, 0}},
       {bytes({0x88, 0x03, 0xea})}},
  };
  for (const auto& c : cases) {
    std::string wire;
    std::vector<std::size_t> starts;
    for (const auto& f : c.frames) {
      starts.push_back(wire.size());
      wire += f;
    }
    std::vector<std::size_t> cuts;
    for (const auto& cut : c.cuts) cuts.push_back(starts[cut.frame] + cut.offset);
    cuts.push_back(wire.size());
    const std::string data = dataIn(c.frames, wire.size());
    std::atomic<std::size_t> received{0};
    std::mutex mutex;
    std::vector<std::string> answers;
    bool answered = false;
    Origin hop([&](Socket& s) {
      std::string head = s.recvHead(5s);
      s.sendAll(upgradeAnswer(head));
      if (recvFrame(s).first != 0x82) return;  // the CONNECT request
      s.sendAll(frame(0x82, "HTTP/1.1 200 Connection established\r\n\r\n"));
      std::size_t at = 0;
      for (std::size_t cut : cuts) {
        const std::size_t ahead = dataIn(c.frames, at).size();
        if (!waitFor([&] { return received >= ahead; })) return;
        s.sendAll(wire.substr(at, cut - at));
        at = cut;
      }
      std::vector<std::string> got;
      for (WireFrame f = recvFrame(s); f.first >= 0; f = recvFrame(s))
        got.push_back(static_cast<char>(f.first) + f.payload);
      std::lock_guard lock(mutex);
      answers = got;
      answered = true;
    });
    int a = freePort();
    Forwarder front({"-L", hostPort(a), "-F", "ws://" + hostPort(hop.port())}, a);
    ASSERT_TRUE(front.ready()) << c.name;
    Socket client = connectTo(a);
    client.sendAll("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.recvHead().starts_with("HTTP/1.1 200 ")) << c.name;
    std::string got;
    while (got.size() < data.size()) {
      std::string some = client.recvSome(10s);
      if (some.empty()) break;
      got += some;
      received = got.size();
    }
    EXPECT_TRUE(got == data) << c.name << ": " << got.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(client.peerClosed(10s)) << c.name;
    // The hop's close message ended only the direction towards the client; the answer to it
    // goes out once the client's direction ends too.
    client.close();
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mutex);
      return answered;
    })) << c.name;
    EXPECT_EQ(answers, c.answers) << c.name;
  }
}

TEST(WsListener, PongsGoOutBetweenTheFramesOfABulkDownload) {
  // A listener moves a download's payload past its own frame layer, one frame per move; the
  // pongs it answers meanwhile must go out between two frames, never inside one, also while a
  // frame waits for room in the socket (the client keeps its window small and the download
  // outgrows what the listener's socket buffers). The client's first frame comes right behind
  // its upgrade request, in the same write.
  const std::string bulk = patterned(24 << 20, 11);
  Origin origin([&](Socket& s) {
    s.sendAll(bulk);
    s.recvUntilClose(30s);
  });
  int port = freePort();
  Forwarder f({"-L", "ws://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  Socket s = connectTo(port);
  const int window = 16384;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  const std::string key = "kEy1";
  s.sendAll("GET /ws HTTP/1.1\r\nHost: " + hostPort(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
            frame(0x82, "CONNECT " + hostPort(origin.port()) + " HTTP/1.1\r\n\r\n", key));
  ASSERT_TRUE(s.recvHead().starts_with("HTTP/1.1 101 "));
  // Every binary payload in order: the answer's head, then the download.
  std::string all;
  auto downloaded = [&] {
    auto end = all.find("\r\n\r\n");
    return end == std::string::npos ? 0 : all.size() - end - 4;
  };
  std::vector<std::string> pings, pongs;
  bool wellFormed = true;
  while (downloaded() < bulk.size() || pongs.size() < pings.size()) {
    WireFrame got = recvFrame(s);
    if (got.first < 0) break;
    wellFormed = wellFormed && !got.masked && got.shortestLength;
    if (got.first == 0x8a) {
      pongs.push_back(got.payload);
      continue;
    }
    wellFormed = wellFormed && got.first == 0x82;
    all += got.payload;
    if (downloaded() > 0 && downloaded() < bulk.size() && pings.size() < 2000) {
      pings.push_back("ping " + std::to_string(pings.size()));
      s.sendAll(frame(0x89, pings.back(), key));
    }
  }
  const std::string head = all.substr(0, all.size() - downloaded());
  const std::string data = all.substr(head.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_TRUE(wellFormed);
  EXPECT_TRUE(data == bulk) << data.size() << " of " << bulk.size() << " bytes";
  EXPECT_FALSE(pings.empty());
  EXPECT_EQ(pongs, pings);
}

// An independent websocket server at /ws that pipes each websocket to danted, and records the
// first message of each.
struct PeerServer {
  PeerServer(int upstream, bool secure)
      : dir(std::filesystem::temp_directory_path() / ("skein-wspeer-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir);
    log = (dir / "first-messages").string();
    std::filesystem::remove(log);
    std::vector<std::string> args = {wsPeer, "server", std::to_string(port = freePort()),
                                     hostPort(upstream)};
    if (secure) {
      auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
      runToEnd("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                           cert, "-days", "2", "-subj", "/CN=localhost"});
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    ::setenv("WS_PEER_LOG", log.c_str(), 1);
    process = std::make_unique<ChildProcess>(python, args);
    ::unsetenv("WS_PEER_LOG");
    ready = waitListening(port);
  }
  ~PeerServer() {
    process.reset();
    std::filesystem::remove_all(dir);
  }
  std::string firstMessages() {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path dir;
  std::string log;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;
};

TEST(WsHop, AnIndependentServerPipingToDante) {
  REQUIRE_PEER();
  SKEIN_REQUIRE_PEER(haveProgram("danted"), "dante-server is not installed");
  Dante dante;
  ASSERT_TRUE(dante.ready) << dante.process->output();
  Origin origin(answerOk());
  std::string url = "http://" + hostPort(origin.port()) + "/d";
  // Over ws the SOCKS5 client offers 00 02 80; over wss, TLS already, 00 02.
  for (auto [scheme, offer] : {std::pair<std::string, std::string>{"socks5+ws", "0503000280"},
                               {"socks5+wss", "05020002"}}) {
    PeerServer peer(dante.port, scheme.ends_with("wss"));
    ASSERT_TRUE(peer.ready) << peer.process->output();
    int front = freePort();
    Forwarder f({"-L", hostPort(front), "-F", scheme + "://" + hostPort(peer.port)}, front);
    ASSERT_TRUE(f.ready());
    EXPECT_EQ(curlThrough(front, url, false), "ok") << scheme << peer.process->output();
    EXPECT_EQ(curlThrough(front, url, true), "ok") << scheme;
    EXPECT_TRUE(peer.firstMessages().starts_with(offer + "\n")) << peer.firstMessages();
  }
}

// The CPU time the process has spent so far, user and system, from /proc.
double cpuSecondsOf(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields are counted after its closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A download through a SOCKS5-over-websocket hop whose far end is not a forwarder, so that no
// TLS comes inside the websocket and the hop's bytes reach the relay as they lie on the socket:
// once the download is over and the hop is idle, the forwarder waits instead of spinning.
TEST(WsHop, AnIdleHopAfterADownloadCostsNoCpu) {
  REQUIRE_PEER();
  SKEIN_REQUIRE_PEER(haveProgram("danted"), "dante-server is not installed");
  Dante dante;
  ASSERT_TRUE(dante.ready) << dante.process->output();
  const std::string body(1 << 20, 'd');
  Origin origin([&body](Socket& s) {
    s.recvHead();
    s.sendAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    // The connection stays open and idle: the tunnel outlives the download.
    s.recvUntilClose(30s);
  });
  PeerServer peer(dante.port, false);
  ASSERT_TRUE(peer.ready) << peer.process->output();
  int front = freePort();
  Forwarder f({"-L", hostPort(front), "-F", "socks5+ws://" + hostPort(peer.port)}, front);
  ASSERT_TRUE(f.ready());
  Socket client = connectTo(front);
  ASSERT_TRUE(client.sendAll("CONNECT " + hostPort(origin.port()) +
                             " HTTP/1.1\r\nHost: " + hostPort(origin.port()) + "\r\n\r\n"));
  ASSERT_TRUE(client.recvHead().starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(client.sendAll("GET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = client.recvHead();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(client.recvExactly(body.size(), 20s).size(), body.size());
  const double before = cpuSecondsOf(f.process().pid());
  std::this_thread::sleep_for(2s);
  const double idle = cpuSecondsOf(f.process().pid()) - before;
  EXPECT_LT(idle, 0.3) << "CPU seconds spent in 2 s by an idle tunnel";
}

// ---------------------------------------------------------------------------------------------
// Ends: the close handshake, each direction ending on its own across websocket links, and the
// tail of a download.

// The frames in `wire`, unmasked: the first byte and the payload of each whole one.
std::vector<std::string> framesIn(const std::string& wire) {
  std::vector<std::string> out;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(wire[i]));
  };
  std::size_t at = 0;
  while (at + 2 <= wire.size()) {
    std::uint64_t length = byte(at + 1) & 0x7f;
    std::size_t head = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
    if (at + head > wire.size()) break;
    if (length >= 126) {
      length = 0;
      for (std::size_t i = at + 2; i < at + head; ++i) length = (length << 8) | byte(i);
    }
    const bool masked = (byte(at + 1) & 0x80) != 0;
    if (at + head + (masked ? 4 : 0) + length > wire.size()) break;
    std::string key = masked ? wire.substr(at + head, 4) : std::string();
    head += key.size();
    std::string payload = wire.substr(at + head, static_cast<std::size_t>(length));
    for (std::size_t i = 0; masked && i < payload.size(); ++i) payload[i] ^= key[i % 4];
    out.push_back(wire[at] + payload);
    at += head + static_cast<std::size_t>(length);
  }
  return out;
}

TEST(WsStream, TheCloseHandshake) {
  // The peer's close message ends reading, and writing goes on; this side's close message
  // answers it when its own sending ends, with the peer's code where that code may be sent. A
  // close message or a text that breaks the format fails the connection at once, with the code
  // for what broke.
  const std::string normal = bytes({0x88, 0x03, 0xe8});
  const std::string badPayload = bytes({0x88, 0x03, 0xef});
  struct Case {
    std::string what;
    std::string frames;
    error_code end;
    std::string answer;  // this side's close message
  } cases[] = {
      {"no code", frame(0x88, ""), asio::error::eof, normal},
      {"a code of the application's", frame(0x88, bytes({0x0f, 0xa1}) + "bye"), asio::error::eof,
       bytes({0x88, 0x0f, 0xa1})},
      {"1005, which stands for no code", frame(0x88, bytes({0x03, 0xed})), asio::error::eof,
       normal},
      {"a reason that is not UTF-8", frame(0x88, bytes({0x03, 0xe8, 0xff, 0xfe})),
       websocket::error::bad_close_payload, badPayload},
      {"a code that no endpoint may use", frame(0x88, bytes({0x03, 0xe7})),
       websocket::error::bad_close_code, bytes({0x88, 0x03, 0xea})},
      {"a text message that is not UTF-8", frame(0x81, bytes({'a', 0xc3, 0x28})),
       websocket::error::bad_frame_payload, badPayload},
  };
  const std::string more = "still sending";
  for (const auto& c : cases) {
    ScriptedWsServer server(c.frames);
    auto end = runTask([&]() -> awaitable<error_code> {
      auto conn = co_await dialTcp(server.addr());
      if (!conn) co_return conn.error();
      auto ws = co_await wsClient(false, std::move(*conn), server.addr());
      if (!ws) co_return ws.error();
      std::array<char, 64> buffer;
      error_code ec;
      while (!ec) {
        std::tie(ec, std::ignore) =
            co_await (*ws)->async_read_some(asio::buffer(buffer), use_nothrow);
      }
      if (ec == asio::error::eof) {
        if (auto wec = co_await writeAll(**ws, asio::buffer(more))) co_return wec;
        if (auto sec = co_await (*ws)->shutdownSend()) co_return sec;
      }
      co_return ec;
    }());
    EXPECT_EQ(end, c.end) << c.what << ": " << end.message();
    std::vector<std::string> expected = {c.answer};
    if (c.end == asio::error::eof) expected.insert(expected.begin(), "\x82" + more);
    EXPECT_EQ(framesIn(server.received().second), expected) << c.what;
  }
}

TEST(WsListener, AnswersNameNoLibrary) {
  // The upgrade answer carries the handshake's headers alone, and no answer tells a scanner
  // which library or version serves it.
  int port = freePort();
  Forwarder f({"-L", "ws://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  const std::string fields = "Host: " + hostPort(port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string what;
    std::string request;
    std::string status;
  } cases[] = {
      {"an upgrade",
       "GET /ws HTTP/1.1\r\n" + fields + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "101"},
      {"a key too long",
       "GET /ws HTTP/1.1\r\n" + fields + "Sec-WebSocket-Key: " + std::string(40, 'k') + "\r\n\r\n",
       "400"},
      {"HTTP/1.0",
       "GET /ws HTTP/1.0\r\n" + fields + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "400"},
      {"no key", "GET /ws HTTP/1.1\r\n" + fields + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    Socket s = connectTo(port);
    s.sendAll(c.request);
    std::string head = s.recvHead();
    EXPECT_EQ(head.substr(9, 3), c.status) << c.what << ": " << head;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << c.what << ": " << head;
    if (c.status == "101") {
      // RFC 6455's own example of a key and its accept value.
      EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                std::string::npos)
          << head;
      std::vector<std::string> names;
      std::istringstream lines(head);
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line) && line != "\r")
        names.push_back(line.substr(0, line.find(':')));
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Sec-WebSocket-Accept", "Upgrade"}));
    }
  }
}

TEST(WsHop, ARefusalFailsTheStepAtOnce) {
  // The head of the answer decides: a refusal whose body runs until the connection ends does
  // not keep the step waiting for that end.
  for (std::string answer : {"HTTP/1.1 200 OK\r\n\r\n",
                             "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno"}) {
    Origin hopServer([answer](Socket& s) {
      s.recvHead();
      s.sendAll(answer);
      s.recvUntilClose(10s);
    });
    auto conn =
        runTask(forwardChain({hop("ws://" + hostPort(hopServer.port()))}, std::chrono::seconds(8)));
    ASSERT_FALSE(conn) << answer;
    EXPECT_EQ(conn.error(), websocket::error::upgrade_declined) << conn.error().message();
  }
}

TEST(WsHop, AWebsocketCutInsideAFrameReachesTheClientAsAReset) {
  // Passed on as an orderly end, the cut would let a client that reads to the end (HTTP/1.0)
  // take what came as all there was. A websocket that ends between frames ends in order.
  for (bool inside : {true, false}) {
    Origin hopServer([inside](Socket& s) {
      std::string head = s.recvHead(5s);
      s.sendAll(upgradeAnswer(head));
      if (recvFrame(s).first != 0x82) return;  // the CONNECT request
      const std::string body = frame(0x82, "the first part of a body");
      s.sendAll(frame(0x82, "HTTP/1.1 200 Connection established\r\n\r\n") +
                (inside ? body.substr(0, body.size() - 4) : body));
    });
    int a = freePort();
    Forwarder front({"-L", hostPort(a), "-F", "ws://" + hostPort(hopServer.port())}, a);
    ASSERT_TRUE(front.ready());
    Socket client = connectTo(a);
    client.sendAll("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.recvHead().starts_with("HTTP/1.1 200 "));
    auto [got, end] = client.recvUntilEnd();
    EXPECT_EQ(end, inside ? Socket::End::reset : Socket::End::orderly) << inside << ": " << got;
  }
}

std::string digestOf(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char d : digest) hex += fmt::format("{:02x}", d);
  return hex;
}

// A CONNECT through the proxy at `port` to `target`; an empty socket when it is refused.
Socket tunnelTo(int port, int target) {
  Socket s = connectTo(port);
  s.sendAll("CONNECT " + hostPort(target) + " HTTP/1.1\r\n\r\n");
  if (!s.recvHead().starts_with("HTTP/1.1 200 ")) return Socket();
  return s;
}

TEST(WsHalfClose, EachDirectionEndsOnItsOwnOverEveryWebsocketLink) {
  // A client that sends its request and ends its sending side gets the target's whole answer,
  // and a target that greets and ends its sending side gets the client's whole upload: the end
  // of one direction crosses the websocket as a close message, and the other goes on until its
  // own end, which answers it.
  const std::string big = patterned(1 << 20, 5);
  Origin answering([&](Socket& s) {
    if (s.recvUntilClose(20s) == "request") s.sendAll(big);
  });
  std::mutex mutex;
  std::vector<std::string> uploads;
  Origin receiving([&](Socket& s) {
    s.sendAll("hello");
    s.shutdownSend();
    std::string got = s.recvUntilClose(20s);
    std::lock_guard lock(mutex);
    uploads.push_back(got);
  });
  const std::string ss = "aes-256-cfb:s3cret@";
  for (std::string link :
       std::vector<std::string>{"ws://", "wss://", "http+ws://", "http+wss://", "socks5+wss://",
                                "ss+ws://" + ss, "ss+wss://" + ss}) {
    int b = freePort(), a = freePort();
    Forwarder hopB({"-L", link + hostPort(b)}, b);
    Forwarder front({"-L", hostPort(a), "-F", link + hostPort(b)}, a);
    ASSERT_TRUE(hopB.ready() && front.ready()) << link;
    {
      Socket s = tunnelTo(a, answering.port());
      ASSERT_TRUE(s) << link;
      s.sendAll("request");
      s.shutdownSend();
      auto [got, end] = s.recvUntilEnd(20s);
      EXPECT_EQ(got.size(), big.size()) << link;
      EXPECT_EQ(digestOf(got), digestOf(big)) << link;
      EXPECT_EQ(end, Socket::End::orderly) << link;
    }
    {
      Socket s = tunnelTo(a, receiving.port());
      ASSERT_TRUE(s) << link;
      auto [greeting, end] = s.recvUntilEnd(10s);
      EXPECT_EQ(greeting, "hello") << link;
      EXPECT_EQ(end, Socket::End::orderly) << link;
      s.sendAll(big);
      s.shutdownSend();
      ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !uploads.empty();
      })) << link;
      std::lock_guard lock(mutex);
      EXPECT_EQ(uploads.back().size(), big.size()) << link;
      EXPECT_EQ(digestOf(uploads.back()), digestOf(big)) << link;
      uploads.clear();
    }
  }
}

TEST(WsListener, ADownloadKeepsItsTailWhileTheClientPings) {
  // The target closes right after its last byte while the client pings every 5 ms. The
  // listener ends the websocket with a close message behind that byte and drains what the
  // client still sends before it closes the socket: a socket closed with pings unread would
  // make the kernel send a reset, which drops the tail the client has not read yet.
  REQUIRE_PEER();
  const std::string bulk = patterned(32 << 20, 9);
  const std::string digest = digestOf(bulk);
  Origin target([&](Socket& s) { s.sendAll(bulk); });
  int port = freePort();
  Forwarder f({"-L", "socks5+ws://" + hostPort(port)}, port);
  ASSERT_TRUE(f.ready());
  for (int run = 0; run < 8; ++run) {
    std::string got =
        peerClient({"ws://" + hostPort(port) + "/ws", "download", hostPort(target.port())});
    EXPECT_EQ(got, std::to_string(bulk.size()) + " " + digest + " 1000\n") << "run " << run;
  }
}
}  // namespace
}  // namespace skeinlet
