// The running forwarder under load and under faults of its clients, its targets and its own
// process limits. After each fault it must still serve, give back its descriptors and memory,
// and lose nothing on the connections that should succeed.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace faulttest {
namespace {

constexpr std::string_view targetUnreachableReply =
    "HTTP/1.1 503 Service unavailable\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";

// Runs `count` tasks at once on `ctx`; returns how many of them finished with true in time.
int runAll(asio::io_context& ctx, int count, const std::function<awaitable<bool>(int)>& make,
           std::chrono::milliseconds limit) {
  int done = 0, succeeded = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(ctx, make(i), [&](std::exception_ptr e, bool ok) {
      ++done;
      if (!e && ok) ++succeeded;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  ctx.restart();
  while (done < count && std::chrono::steady_clock::now() < deadline) ctx.run_one_until(deadline);
  return succeeded;
}

// A few tunnels that carry data both ways and must come back byte for byte.
::testing::AssertionResult stillServes(asio::io_context& ctx, Forwarder& fwd, const Origin& echo) {
  constexpr int tunnels = 8;
  if (!fwd.running()) return ::testing::AssertionFailure() << "the forwarder has gone";
  int intact = runAll(
      ctx, tunnels,
      [&](int i) { return tunnelWorks(fwd.port(), echo.address(), 65536 + 1000 * i, 7000 + i); },
      20s);
  if (intact == tunnels) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << intact << " of " << tunnels << " tunnels intact";
}

// Once the clients are gone the forwarder holds what it held when idle.
void expectBackToIdle(Forwarder& fwd, long idleRssKiB, long rssAllowanceKiB) {
  EXPECT_TRUE(fwd.waitForDescriptorsAtMost(fwd.idleDescriptors(), 20s))
      << "idle " << fwd.idleDescriptors() << ", now " << fwd.figures().descriptors;
  if (!sanitized) {
    EXPECT_LE(fwd.figures().rssKiB, idleRssKiB + rssAllowanceKiB) << "idle " << idleRssKiB;
  }
}

awaitable<bool> writeFor(tcp::socket& socket, std::string bytes, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (asio::async_write(socket, asio::buffer(bytes), use_nothrow) ||
            timer.async_wait(use_nothrow));
  co_return true;
}

class ForwarderFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { raiseDescriptorLimit(65536); }
  asio::io_context ctx;
};

// Opens `count` tunnels so that all are open at once, then sends bytes through every one of
// them at the same time; returns how many came back intact. `open` gets the forwarder's
// descriptor count while all tunnels are open.
int carryAtOnce(asio::io_context& ctx, const Forwarder& fwd, const Origin& echo, int count,
                int& open) {
  std::vector<std::optional<tcp::socket>> tunnels(count);
  constexpr int openers = 100;
  auto opener = [&](int worker) -> awaitable<bool> {
    bool ok = true;
    for (int i = worker; i < count; i += openers) {
      auto tunnel = co_await openTunnel(fwd.port(), echo.address());
      if (tunnel) tunnels[i].emplace(std::move(*tunnel));
      ok = ok && tunnel;
    }
    co_return ok;
  };
  if (runAll(ctx, openers, opener, 40s) != openers) return 0;
  open = fwd.figures().descriptors;
  auto carry = [&](int i) -> awaitable<bool> {
    co_return co_await echoThrough(*tunnels[i], payload(2048 + (i % 7) * 1000, i));
  };
  return runAll(ctx, count, carry, 40s);
}

TEST_F(ForwarderFault, FiveThousandConcurrentTunnels) {
  // Under the thread checker every access costs many times more; a fifth still races the
  // threads against each other as much.
  constexpr int tunnels = threadSanitized ? 1000 : 5000;
  // The test holds both ends of every tunnel itself.
  ASSERT_GE(raiseDescriptorLimit(65536), rlim_t{2 * tunnels + 256});
  Origin echo(ctx, Origin::Mode::echo);
  Forwarder fwd;
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  const auto idle = fwd.figures();
  ::testing::Test::RecordProperty("rss_kib_idle", std::to_string(idle.rssKiB));

  // The first round fills the buffer pools and the allocator's caches; the second must not
  // need more memory than the first left behind.
  long afterRound[2] = {};
  for (int round = 0; round < 2; ++round) {
    int open = 0;
    EXPECT_EQ(carryAtOnce(ctx, fwd, echo, tunnels, open), tunnels) << "round " << round;
    // Every tunnel was open at the same time: two sockets each in the forwarder.
    EXPECT_GE(open, idle.descriptors + 2 * tunnels) << "round " << round;
    EXPECT_TRUE(fwd.waitForDescriptorsAtMost(fwd.idleDescriptors(), 20s))
        << "round " << round << ": idle " << fwd.idleDescriptors() << ", now "
        << fwd.figures().descriptors;
    afterRound[round] = fwd.figures().rssKiB;
    ::testing::Test::RecordProperty("rss_kib_after_round_" + std::to_string(round),
                                    std::to_string(afterRound[round]));
  }
  if (!sanitized) {
    // Idle pooled buffers (up to 64 of 32 KiB per thread) and the allocator's free lists.
    EXPECT_LE(afterRound[0], idle.rssKiB + 96 * 1024) << "idle " << idle.rssKiB;
    EXPECT_LE(afterRound[1], afterRound[0] + 8 * 1024) << "after the first round";
  }
  EXPECT_TRUE(stillServes(ctx, fwd, echo));
}

TEST_F(ForwarderFault, SilentHalfAndVanishingClients) {
  Origin echo(ctx, Origin::Mode::echo);
  Forwarder fwd;
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  const auto idle = fwd.figures();
  const std::string head = "CONNECT " + echo.address() + " HTTP/1.1\r\nHost: x\r\n\r\n";

  enum class Then { keep, close, reset };
  struct Misbehaviour {
    const char* name;
    std::string sends;
    Then then;
  } cases[] = {
      {"connects and sends nothing", "", Then::keep},
      {"sends one byte and waits", "C", Then::keep},
      {"sends one byte and closes", "G", Then::close},
      {"sends a SOCKS version byte and closes", "\x05", Then::close},
      {"sends half a head and waits", head.substr(0, 20), Then::keep},
      {"sends half a head and closes", head.substr(0, 20), Then::close},
      {"sends half a head and vanishes", head.substr(0, 20), Then::reset},
      {"sends a whole request and vanishes", head, Then::reset},
      {"sends what is no request and closes", payload(3000, 1), Then::close},
  };
  constexpr int perCase = 40;
  std::vector<tcp::socket> kept;
  for (const auto& c : cases) {
    auto misbehave = [&](int) -> awaitable<bool> {
      tcp::socket socket(ctx);
      auto [cec] = co_await socket.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), fwd.port()), use_nothrow);
      if (cec) co_return false;
      if (!c.sends.empty()) {
        auto [wec, n] = co_await asio::async_write(socket, asio::buffer(c.sends), use_nothrow);
        if (wec) co_return false;
      }
      if (c.then == Then::keep) kept.push_back(std::move(socket));
      if (c.then == Then::reset) resetConnection(socket);
      co_return true;  // Then::close: the socket closes as it goes out of scope
    };
    EXPECT_EQ(runAll(ctx, perCase, misbehave, 10s), perCase) << c.name;
  }
  EXPECT_TRUE(stillServes(ctx, fwd, echo)) << "while the silent clients stay";
  // The clients that wait keep their connections; only theirs are still held.
  EXPECT_TRUE(fwd.waitForDescriptorsAtMost(fwd.idleDescriptors() + int(kept.size()), 10s))
      << fwd.figures().descriptors;
  kept.clear();
  expectBackToIdle(fwd, idle.rssKiB, 16 * 1024);
  EXPECT_TRUE(stillServes(ctx, fwd, echo));
  EXPECT_TRUE(fwd.running());
}

TEST_F(ForwarderFault, TargetsThatResetRefuseOrStall) {
  Origin echo(ctx, Origin::Mode::echo);
  Origin resetting(ctx, Origin::Mode::reset);
  Origin stalling(ctx, Origin::Mode::stall);
  Forwarder fwd;
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  const auto idle = fwd.figures();

  // A target that resets: the client sees its tunnel end.
  auto toResetting = [&](int i) -> awaitable<bool> {
    auto tunnel = co_await openTunnel(fwd.port(), resetting.address());
    if (!tunnel) co_return false;
    auto bytes = payload(1000, i);
    co_await asio::async_write(*tunnel, asio::buffer(bytes), use_nothrow);
    co_return co_await waitForEnd(*tunnel);
  };
  EXPECT_EQ(runAll(ctx, 30, toResetting, 15s), 30);

  // A target nobody listens on: exactly the 503 reply.
  const std::string refused = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  auto toRefused = [&](int) -> awaitable<bool> {
    co_return co_await connectReply(fwd.port(), refused) == targetUnreachableReply;
  };
  EXPECT_EQ(runAll(ctx, 10, toRefused, 15s), 10);

  // A target that takes the connection and never reads: the clients give up; other tunnels
  // are not held up meanwhile.
  constexpr int stalled = 20;
  std::vector<tcp::socket> stuck;
  auto toStalling = [&](int i) -> awaitable<bool> {
    auto tunnel = co_await openTunnel(fwd.port(), stalling.address());
    if (!tunnel) co_return false;
    co_await writeFor(*tunnel, payload(4 << 20, i), 1500ms);
    stuck.push_back(std::move(*tunnel));
    co_return true;
  };
  EXPECT_EQ(runAll(ctx, stalled, toStalling, 15s), stalled);
  EXPECT_TRUE(stillServes(ctx, fwd, echo)) << "while targets stall";
  for (auto& s : stuck) resetConnection(s);
  stuck.clear();
  // Once the stalled target lets its connections go, so does the forwarder.
  stalling.release();
  expectBackToIdle(fwd, idle.rssKiB, 32 * 1024);
  EXPECT_TRUE(stillServes(ctx, fwd, echo));
}

TEST_F(ForwarderFault, AcceptsAgainWithoutSpinningOnceDescriptorsAreFree) {
  Origin echo(ctx, Origin::Mode::echo);
  constexpr rlim_t limit = 128;
  Forwarder fwd(Forwarder::Options{.descriptorLimit = limit});
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  ASSERT_LT(fwd.idleDescriptors(), int(limit) - 30) << "too little room to test in";
  const auto idle = fwd.figures();

  // More silent clients than the forwarder has descriptors: it takes what it can, the rest
  // wait in the listen queue.
  std::vector<tcp::socket> silent;
  auto connectSilently = [&](int) -> awaitable<bool> {
    tcp::socket socket(ctx);
    auto [ec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), fwd.port()), use_nothrow);
    if (ec) co_return false;
    silent.push_back(std::move(socket));
    co_return true;
  };
  EXPECT_EQ(runAll(ctx, int(limit) + 40, connectSilently, 10s), int(limit) + 40);
  ASSERT_TRUE(fwd.waitForDescriptorsAtMost(int(limit), 1s));
  // Let it reach the limit and start failing accepts; a slow (sanitized) build takes longer.
  for (int i = 0; i < 200 && fwd.figures().descriptors < int(limit); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fwd.figures().descriptors, int(limit)) << "it should have filled its table";

  // Starved of descriptors with connections waiting, it must not burn the CPU.
  const double before = fwd.figures().cpuSeconds;
  std::this_thread::sleep_for(2s);
  const double starved = fwd.figures().cpuSeconds - before;
  EXPECT_LT(starved, 0.3) << "CPU seconds spent in 2 s without descriptors";

  // Free them: the queued connections are taken and dropped, and new tunnels work.
  silent.clear();
  EXPECT_TRUE(fwd.waitForDescriptorsAtMost(fwd.idleDescriptors(), 15s))
      << fwd.figures().descriptors;
  EXPECT_TRUE(stillServes(ctx, fwd, echo));
  expectBackToIdle(fwd, idle.rssKiB, 16 * 1024);
  EXPECT_TRUE(fwd.running());
}

TEST_F(ForwarderFault, TunnelsNearTheDescriptorLimitLoseNothing) {
  Origin echo(ctx, Origin::Mode::echo);
  constexpr rlim_t limit = 128;
  Forwarder fwd(Forwarder::Options{.descriptorLimit = limit});
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  // Room for the tunnels' sockets, but not for a kernel-copy pipe in each direction as well.
  const int tunnels = (int(limit) - fwd.idleDescriptors() - 8) / 2;
  ASSERT_GE(tunnels, 20);
  int open = 0;
  EXPECT_EQ(carryAtOnce(ctx, fwd, echo, tunnels, open), tunnels);
  EXPECT_TRUE(fwd.waitForDescriptorsAtMost(fwd.idleDescriptors(), 10s));
}

TEST_F(ForwarderFault, UpstreamKilledMidTunnel) {
  Origin echo(ctx, Origin::Mode::echo);
  Forwarder fwd;
  auto upstream = std::make_unique<Forwarder>();
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  ASSERT_TRUE(upstream->started()) << upstream->stderrText();
  const auto idle = fwd.figures();

  // client -> forwarder -> upstream proxy -> origin, with bytes flowing when the upstream dies.
  constexpr int tunnels = 20;
  std::vector<std::optional<tcp::socket>> through(tunnels);
  auto open = [&](int i) -> awaitable<bool> {
    auto outer = co_await openTunnel(fwd.port(), upstream->address());
    if (!outer) co_return false;
    std::string inner = "CONNECT " + echo.address() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(*outer, asio::buffer(inner), use_nothrow);
    std::string reply;
    char c;
    while (!reply.ends_with("\r\n\r\n") && reply.size() < 1024) {
      auto [ec, n] = co_await outer->async_read_some(asio::buffer(&c, 1), use_nothrow);
      if (ec) co_return false;
      reply += c;
    }
    if (!reply.starts_with("HTTP/1.1 200 ")) co_return false;
    through[i].emplace(std::move(*outer));
    co_return true;
  };
  ASSERT_EQ(runAll(ctx, tunnels, open, 15s), tunnels);

  std::size_t received = 0;
  auto streamUntilEnd = [&](int i) -> awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket& s = *through[i];
    auto sender = [&]() -> awaitable<void> {
      auto chunk = payload(16384, i);
      for (int k = 0; k < 4096; ++k) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), use_nothrow);
        if (ec) co_return;
      }
    };
    auto reader = [&]() -> awaitable<bool> {
      char buffer[16384];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), use_nothrow);
        received += n;
        if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
      }
    };
    auto outcome = co_await (sender() && reader());
    co_return outcome;
  };
  // Kill the upstream once bytes are flowing through every tunnel.
  asio::steady_timer killer(ctx, 300ms);
  killer.async_wait([&](error_code) { upstream->kill(); });
  EXPECT_EQ(runAll(ctx, tunnels, streamUntilEnd, 20s), tunnels);
  EXPECT_GT(received, 0u);
  EXPECT_FALSE(upstream->running());
  through.clear();

  expectBackToIdle(fwd, idle.rssKiB, 32 * 1024);
  EXPECT_TRUE(stillServes(ctx, fwd, echo));
}

// A target that goes on sending after its client has left must get its reset soon: the
// forwarder takes in a little of what follows its close, not everything for seconds.
TEST_F(ForwarderFault, TargetFloodingAClosedTunnelIsReset) {
  tcp::acceptor origin(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  Forwarder fwd;
  ASSERT_TRUE(fwd.started()) << fwd.stderrText();
  const std::string target = "127.0.0.1:" + std::to_string(origin.local_endpoint().port());

  bool clientGone = false, originEnded = false;
  std::size_t sentAfterClientLeft = 0;
  auto flood = [&]() -> awaitable<bool> {
    auto [ec, socket] = co_await origin.async_accept(use_nothrow);
    if (ec) co_return false;
    auto chunk = payload(65536, 1);
    for (;;) {
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_nothrow);
      if (clientGone) sentAfterClientLeft += n;
      if (wec) break;
    }
    originEnded = true;
    co_return true;
  };
  auto client = [&]() -> awaitable<bool> {
    auto tunnel = co_await openTunnel(fwd.port(), target);
    if (!tunnel) co_return false;
    std::string some(1 << 20, '\0');
    auto [ec, n] = co_await asio::async_read(*tunnel, asio::buffer(some), use_nothrow);
    clientGone = true;
    tunnel->close();
    co_return !ec;
  };
  auto both = [&](int i) { return i == 0 ? flood() : client(); };
  ASSERT_EQ(runAll(ctx, 2, both, 30s), 2);
  EXPECT_TRUE(originEnded);
  EXPECT_LT(sentAfterClientLeft, 64u << 20) << "bytes the target sent after its client left";
  Origin echo(ctx, Origin::Mode::echo);
  EXPECT_TRUE(stillServes(ctx, fwd, echo));
}

}  // namespace
}  // namespace faulttest
