// The contract every stack of stream layers keeps, whatever its layers: a time limit ends a read
// or a write that a silent peer leaves waiting; a cancel and a close end what is pending; a
// half-close carries the bytes before it; a relay over the stack waits without spinning once the
// peer is idle, and its end loses none of the tail.
//
// Each row of the table lays one stack over a loopback TCP connection, with its counterpart on
// the far end. A new layer gets the contract by joining the table.
#include "config/certificate.hpp"
#include "core/errors.hpp"
#include "core/time_limit.hpp"
#include "inbound/socks5_server.hpp"
#include "net.hpp"
#include "outbound/socks5_hop.hpp"
#include "relay/stream_relay.hpp"
#include "run_task.hpp"
#include "transport/shadow_stream.hpp"
#include "transport/tls.hpp"
#include "transport/ws.hpp"
#include "wire/pellrow/conn.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace skeinlet {
namespace {

using namespace std::chrono_literals;
using skeintest::randomBytes;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::size_t mebibyte = 1 << 20;

struct Ends {
  StreamPtr near;  // the stack under test
  StreamPtr far;   // its counterpart
};

awaitable<Ends> tcpPair() {
  auto exec = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(exec, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket near(exec);
  co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket far = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Ends{std::make_unique<TcpStream>(std::move(near)),
                 std::make_unique<TcpStream>(std::move(far))};
}

// One layer of a stack, as the near end and the far end lay it over their connections.
using Lay = std::function<awaitable<result<StreamPtr>>(StreamPtr)>;
struct Layer {
  Lay near;
  Lay far;
};

StreamPtr need(result<StreamPtr> made, const char* what) {
  if (!made) throw std::runtime_error(std::string(what) + ": " + made.error().message());
  return std::move(*made);
}

// Lays each layer on both ends at once, as their handshakes need each other.
awaitable<Ends> lay(std::vector<Layer> layers) {
  Ends ends = co_await tcpPair();
  for (auto& layer : layers) {
    auto [near, far] =
        co_await (layer.near(std::move(ends.near)) && layer.far(std::move(ends.far)));
    ends.near = need(std::move(near), "near end");
    ends.far = need(std::move(far), "far end");
  }
  co_return ends;
}

// A node of the given text with the built-in certificate. The layers keep a reference to it
// while they run, so it lives as long as the test program.
const Args& node(const std::string& text) {
  static std::map<std::string, Args> nodes;
  auto [at, added] = nodes.try_emplace(text);
  if (added) {
    at->second = hop(text);
    at->second.Cert = loadTlsCertificate();
  }
  return at->second;
}

// The client side holds back its last handshake flight until it first writes, and the server's
// handshake waits for it; a byte from the client settles both before the rows start.
awaitable<result<StreamPtr>> tlsClient(StreamPtr conn) {
  if (auto ec = co_await layTlsClient(conn)) co_return ec;
  if (auto ec = co_await writeAll(*conn, asio::buffer(std::string_view("x")))) co_return ec;
  co_return std::move(conn);
}

awaitable<result<StreamPtr>> tlsServer(StreamPtr conn) {
  // The server's layer keeps a plain pointer to the certificate (whose ticket keys its
  // handshakes use): the certificate of a node, which lives as long as the program.
  StreamPtr tls = layTlsServer(std::move(conn), node("tls://127.0.0.1:443").Cert.get());
  char first = 0;
  auto [ec, n] = co_await asio::async_read(*tls, asio::buffer(&first, 1), use_nothrow);
  if (ec) co_return ec;
  co_return tls;
}

awaitable<result<StreamPtr>> wsClientLayer(StreamPtr conn) {
  co_return co_await wsClient(false, std::move(conn), "127.0.0.1:80");
}

awaitable<result<StreamPtr>> wsServerLayer(StreamPtr conn) {
  co_return co_await acceptWs(false, std::move(conn), node("ws://127.0.0.1:80"));
}

// The client side of a SOCKS5 negotiation; over TLS already it is not offered TLS again. As
// with TLS, a byte from the client settles a TLS method's handshake on both sides.
Lay socksClient(bool tlsUsed) {
  return [tlsUsed](StreamPtr conn) -> awaitable<result<StreamPtr>> {
    auto socks = co_await socksClientLayer(std::move(conn), node("socks5://127.0.0.1:80"), tlsUsed);
    if (!socks) co_return socks;
    if (auto ec = co_await writeAll(**socks, asio::buffer(std::string_view("x")))) co_return ec;
    co_return socks;
  };
}

awaitable<result<StreamPtr>> socksServer(StreamPtr conn) {
  StreamPtr socks =
      pellrow::MakeServerConn(std::move(conn), makeServerSelector(node("socks5://127.0.0.1:80")));
  char first = 0;
  auto [ec, n] = co_await asio::async_read(*socks, asio::buffer(&first, 1), use_nothrow);
  if (ec) co_return ec;
  co_return socks;
}

awaitable<result<StreamPtr>> shadowLayer(StreamPtr conn) {
  co_return layShadow(std::move(conn), UserInfo{"aes-256-cfb", "contract", true});
}

// Bytes read ahead of a stream and handed out first by a replay layer, as a handshake leaves
// them; the rows take them out, so that the layer has replayed them when the test starts.
awaitable<result<StreamPtr>> replayed(StreamPtr conn) {
  const std::string early = "early";
  StreamPtr replay = std::make_unique<ReplayStream>(std::move(conn), early);
  std::string got(early.size(), '\0');
  auto [ec, n] = co_await asio::async_read(*replay, asio::buffer(got), use_nothrow);
  if (ec || got != early) co_return asio::error::fault;
  co_return replay;
}

awaitable<result<StreamPtr>> plain(StreamPtr conn) {
  co_return std::move(conn);
}

const Layer tls{tlsClient, tlsServer};
const Layer tlsReversed{tlsServer, tlsClient};
const Layer ws{wsClientLayer, wsServerLayer};
const Layer wsReversed{wsServerLayer, wsClientLayer};
const Layer shadow{shadowLayer, shadowLayer};

struct Row {
  std::string name;
  std::vector<Layer> layers;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"Tcp", {}},
      {"ReplayedTcp", {Layer{replayed, plain}}},
      {"TlsClient", {tls}},
      {"TlsServer", {tlsReversed}},
      {"WsClient", {ws}},
      {"WsServer", {wsReversed}},
      // A SOCKS5 hop behind a websocket, without TLS inside (a peer that does not offer it) and
      // with it.
      {"WsSocks5", {ws, Layer{socksClient(true), socksServer}}},
      {"WsSocks5Tls", {ws, Layer{socksClient(false), socksServer}}},
      {"WsServerSocks5", {wsReversed, Layer{socksServer, socksClient(true)}}},
      {"ShadowOverTcp", {shadow}},
      {"ShadowOverWs", {ws, shadow}},
      {"Socks5", {Layer{socksClient(true), socksServer}}},
      {"Socks5Server", {Layer{socksServer, socksClient(true)}}},
  };
  return table;
}

struct Received {
  std::string bytes;
  error_code end;
};

// Reads until the stream ends or fails.
awaitable<Received> readToEnd(Stream& from) {
  Received got;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_nothrow);
    got.bytes.append(buffer.data(), n);
    if (ec) {
      got.end = ec;
      co_return got;
    }
  }
}

awaitable<error_code> sendThenHalfClose(Stream& to, const std::string& bytes) {
  if (auto ec = co_await writeAll(to, asio::buffer(bytes))) co_return ec;
  co_return co_await to.shutdownSend();
}

awaitable<void> pause(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_nothrow);
}

// Waits until `done` holds, a bounded time.
awaitable<bool> until(const std::function<bool()>& done, Clock::duration limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) co_await pause(5ms);
  co_return done();
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class StreamContract : public testing::TestWithParam<Row> {
 protected:
  // Runs the task to its end, or fails the test after a minute. Work that the task leaves
  // behind (a relay's tasks, a handshake's) does not keep it waiting.
  template <typename T>
  T run(awaitable<T> task) {
    asio::io_context& ctx = testContext();
    ctx.restart();
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out = std::move(value);
      ctx.stop();
    });
    ctx.run_for(std::chrono::minutes(1));
    if (failure) std::rethrow_exception(failure);
    if (!out) throw std::runtime_error("the task did not finish");
    return std::move(*out);
  }
  Ends build() { return run(lay(GetParam().layers)); }
};

// A limit far below the time the operation would take, and a bound on how late it may end.
constexpr auto limit = 200ms;
constexpr auto lateness = 5s;

TEST_P(StreamContract, ATimeLimitEndsAReadThatASilentPeerLeavesWaiting) {
  Ends ends = build();
  auto [timedOut, took] = run([&]() -> awaitable<std::pair<bool, Clock::duration>> {
    std::array<char, 64> buffer;
    const auto start = Clock::now();
    auto read =
        co_await timeLimited(ends.near->async_read_some(asio::buffer(buffer), use_nothrow), limit);
    co_return std::pair(!read.has_value(), Clock::now() - start);
  }());
  EXPECT_TRUE(timedOut);
  EXPECT_LT(took, lateness);
}

TEST_P(StreamContract, ATimeLimitEndsAWriteThatASilentPeerLeavesWaiting) {
  Ends ends = build();
  // More than the socket buffers of both ends take, so that the write has to wait for the peer.
  const std::string bulk(64 * mebibyte, 'w');
  auto [timedOut, took] = run([&]() -> awaitable<std::pair<bool, Clock::duration>> {
    const auto start = Clock::now();
    auto written = co_await timeLimited(writeAll(*ends.near, asio::buffer(bulk)), limit);
    co_return std::pair(!written.has_value(), Clock::now() - start);
  }());
  EXPECT_TRUE(timedOut);
  EXPECT_LT(took, lateness);
}

TEST_P(StreamContract, ACancelEndsAPendingRead) {
  Ends ends = build();
  for (bool throughSlot : {true, false}) {
    auto ended = run([&]() -> awaitable<bool> {
      std::array<char, 64> buffer;
      std::optional<error_code> got;
      asio::cancellation_signal signal;
      ends.near->async_read_some(asio::buffer(buffer),
                                 asio::bind_cancellation_slot(
                                     signal.slot(), [&](error_code ec, std::size_t) { got = ec; }));
      co_await pause(50ms);
      if (throughSlot) {
        signal.emit(asio::cancellation_type::terminal);
      } else {
        ends.near->cancel();
      }
      co_return co_await until([&] { return got.has_value(); }) && *got;
    }());
    EXPECT_TRUE(ended) << (throughSlot ? "cancelled through the slot" : "cancel()");
    if (!ended) break;
  }
}

TEST_P(StreamContract, ACloseEndsAPendingReadAndAPendingWrite) {
  Ends ends = build();
  const std::string bulk(64 * mebibyte, 'w');
  auto [readEnded, writeEnded] = run([&]() -> awaitable<std::pair<bool, bool>> {
    std::array<char, 64> buffer;
    std::optional<error_code> read, written;
    ends.near->async_read_some(asio::buffer(buffer),
                               [&](error_code ec, std::size_t) { read = ec; });
    asio::async_write(*ends.near, asio::buffer(bulk),
                      [&](error_code ec, std::size_t) { written = ec; });
    co_await pause(100ms);
    ends.near->close();
    co_await until([&] { return read && written; });
    co_return std::pair(read && *read, written && *written);
  }());
  EXPECT_TRUE(readEnded);
  EXPECT_TRUE(writeEnded);
}

TEST_P(StreamContract, AHalfCloseEachWayCarriesTheBytesBeforeIt) {
  Ends ends = build();
  const std::string toFar = randomBytes(mebibyte, 1), toNear = randomBytes(mebibyte, 2);
  // The near end ends its sending first; the far end answers behind it, then ends too.
  struct Side {
    error_code sent;
    Received got;
  };
  auto [nearEnd, farEnd] = run([&]() -> awaitable<std::pair<Side, Side>> {
    auto nearSide = [&]() -> awaitable<Side> {
      Side side;
      side.sent = co_await sendThenHalfClose(*ends.near, toFar);
      // Without a half-close the far end would wait for the end for good.
      if (side.sent) ends.near->close();
      side.got = co_await readToEnd(*ends.near);
      co_return side;
    };
    auto farSide = [&]() -> awaitable<Side> {
      Side side;
      side.got = co_await readToEnd(*ends.far);
      side.sent = co_await sendThenHalfClose(*ends.far, toNear);
      if (side.sent) ends.far->close();
      co_return side;
    };
    auto [near, far] = co_await (nearSide() && farSide());
    co_return std::pair(std::move(near), std::move(far));
  }());
  const error_code& sentNear = nearEnd.sent;
  const error_code& sentFar = farEnd.sent;
  const Received& atFar = farEnd.got;
  const Received& atNear = nearEnd.got;
  EXPECT_FALSE(sentNear) << sentNear.message();
  EXPECT_EQ(atFar.bytes.size(), toFar.size());
  EXPECT_TRUE(atFar.bytes == toFar) << "the bytes differ";
  EXPECT_EQ(atFar.end, asio::error::eof) << atFar.end.message();
  EXPECT_FALSE(sentFar) << sentFar.message();
  EXPECT_EQ(atNear.bytes.size(), toNear.size());
  EXPECT_TRUE(atNear.bytes == toNear) << "the bytes differ";
  EXPECT_EQ(atNear.end, asio::error::eof) << atNear.end.message();
}

// A relay between the stack and a plain TCP connection whose other end is `outside`.
struct Relayed {
  StreamPtr far;
  StreamPtr outside;
  std::shared_ptr<std::optional<error_code>> ended = std::make_shared<std::optional<error_code>>();
};

awaitable<Relayed> relayed(Ends ends) {
  Ends plainEnds = co_await tcpPair();
  Relayed r{std::move(ends.far), std::move(plainEnds.far)};
  startRelay(std::move(ends.near), std::move(plainEnds.near),
             [ended = r.ended](error_code ec) { *ended = ec; });
  co_return r;
}

awaitable<std::string> readSize(Stream& from, std::size_t size) {
  std::string got(size, '\0');
  auto [ec, n] = co_await asio::async_read(from, asio::buffer(got), use_nothrow);
  got.resize(n);
  co_return got;
}

TEST_P(StreamContract, ARelayOverTheStackWaitsWithoutSpinningOnceThePeerIsIdle) {
  Relayed r = run(relayed(build()));
  const std::string down = randomBytes(mebibyte, 3), up = randomBytes(mebibyte, 4);
  auto [atOutside, atFar,
        idleCpu] = run([&]() -> awaitable<std::tuple<std::string, std::string, double>> {
    auto [wroteDown, wroteUp, gotOutside, gotFar] =
        co_await (writeAll(*r.far, asio::buffer(down)) && writeAll(*r.outside, asio::buffer(up)) &&
                  readSize(*r.outside, down.size()) && readSize(*r.far, up.size()));
    const double before = processCpuSeconds();
    co_await pause(2s);
    const double idle = processCpuSeconds() - before;
    r.far->close();
    r.outside->close();
    co_await until([&] { return r.ended->has_value(); });
    co_return std::tuple(gotOutside, gotFar, idle);
  }());
  EXPECT_TRUE(atOutside == down) << atOutside.size() << " of " << down.size() << " bytes";
  EXPECT_TRUE(atFar == up) << atFar.size() << " of " << up.size() << " bytes";
  EXPECT_LT(idleCpu, 0.3) << "CPU seconds spent in 2 s by an idle relay";
  EXPECT_TRUE(r.ended->has_value());
}

TEST_P(StreamContract, ARelaysEndLosesNoneOfTheTail) {
  // Each way: the sender writes the tail and closes at once; the relay ends behind it.
  for (bool fromFar : {true, false}) {
    Relayed r = run(relayed(build()));
    const std::string tail = randomBytes(mebibyte, 5);
    Stream& sender = fromFar ? *r.far : *r.outside;
    Stream& receiver = fromFar ? *r.outside : *r.far;
    Received got = run([&]() -> awaitable<Received> {
      auto send = [&]() -> awaitable<error_code> {
        auto ec = co_await writeAll(sender, asio::buffer(tail));
        sender.close();
        co_return ec;
      };
      auto [sent, received] = co_await (send() && readToEnd(receiver));
      receiver.close();
      co_await until([&] { return r.ended->has_value(); });
      co_return received;
    }());
    const char* way = fromFar ? "from the stack's peer" : "towards the stack's peer";
    EXPECT_EQ(got.bytes.size(), tail.size()) << way;
    EXPECT_TRUE(got.bytes == tail) << way;
    EXPECT_TRUE(r.ended->has_value()) << way;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStack, StreamContract, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace skeinlet
