/*
 * Drives load through a proxy from coroutines on several io_contexts while the main thread sleeps,
 * polls and reads counters. A run builds its Contexts, spawns one coroutine per worker object,
 * starts the contexts and takes differences between readings of the counters or of the proxy
 * process. Workers report only through atomics, or through data published by an atomic flag. The
 * coroutines hold references to the worker objects, the route and the run's locals, so a run calls
 * contexts.stop() before it returns.
 */
#include "workloads.hpp"

#include "contexts.hpp"
#include "origin.hpp"
#include "procstat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace loadgen {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Awaited operations yield a tuple that starts with the error code instead of throwing, so a
// socket closed by its deadline shows up as an ordinary failed read or write.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Bounds on how long anything may take before it counts as failed.
constexpr auto setupLimit = 10s;
constexpr auto exchangeLimit = 5s;
// Covers the opening of all idle tunnels together; each single tunnel is still bound by
// setupLimit.
constexpr auto idleOpeningLimit = 60s;
// Lets the proxy finish what the last tunnel started before its memory is read.
constexpr auto settleTime = 1s;

// Polls every 5 ms and tests the condition before the clock, so a condition that already holds
// succeeds whatever the limit. False means the limit passed first.
bool waitUntil(const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::optional<ProcessFigures> readProxy(const WorkloadOptions& options) {
  if (!options.proxyPid) return std::nullopt;
  return readProcessTree(*options.proxyPid);
}

std::map<pid_t, double> readProxyThreads(const WorkloadOptions& options) {
  if (!options.proxyPid) return {};
  return readThreadCpu(*options.proxyPid);
}

// A counter with one writer (its own thread) and a reader on the main thread.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  // A plain load and store is enough with one writer and cheaper than an atomic read-modify-write;
  // a second writer would lose counts.
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Closes a socket when a time limit passes; re-armed for each use of the socket.
void armDeadline(asio::steady_timer& timer, tcp::socket& socket, Clock::duration limit) {
  // Setting a new expiry cancels the wait before it, whose handler then returns early with an
  // error. The handler keeps a reference to the socket, so the socket has to stay at the same
  // address while the timer is armed.
  timer.expires_after(limit);
  timer.async_wait([&socket](error_code ec) {
    if (ec) return;  // cancelled: the operation ended in time
    error_code ignored;
    socket.close(ignored);
  });
}

asio::awaitable<error_code> sendMode(tcp::socket& socket, char mode) {
  // The buffer points at the by-value parameter, which lives in the coroutine frame and so
  // outlasts the suspended write.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&mode, 1), use_nothrow);
  co_return ec;
}

// ---------------------------------------------------------------------------------------------
// Streams.

struct Receiver {
  explicit Receiver(asio::io_context& ctx) : socket(ctx), deadline(ctx) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  std::atomic<std::uint64_t> received{0};
  enum State { opening, open, failed };
  // Leaves `opening` once, for `open` or `failed`, and is not changed when an open stream ends
  // later.
  std::atomic<State> state{opening};
  std::array<char, 1 << 16> buffer;
};

// A remote forwarder's port refuses connections between one BIND and the next: a refused
// connection is tried again, within the set-up limit.
asio::awaitable<error_code> openTunnelRetryingRefusals(tcp::socket& socket, const Route& route) {
  // Fixed once, so all retries share one budget of 10 s. Errors other than a refusal return at
  // once.
  const auto end = Clock::now() + setupLimit;
  for (;;) {
    auto ec = co_await openTunnel(socket, route);
    if (ec != asio::error::connection_refused || Clock::now() >= end) co_return ec;
    error_code ignored;
    socket.close(ignored);
    asio::steady_timer pause(socket.get_executor(), 1ms);
    co_await pause.async_wait(use_nothrow);
  }
}

asio::awaitable<void> receiveFromOrigin(Receiver& r, const Route& route) {
  armDeadline(r.deadline, r.socket, setupLimit);
  auto ec = co_await openTunnelRetryingRefusals(r.socket, route);
  if (!ec) ec = co_await sendMode(r.socket, originMode::source);
  r.deadline.cancel();
  if (ec) {
    r.state = Receiver::failed;
    co_return;
  }
  // The deadline is cancelled by now: a stream may run for any length of time and ends on a read
  // error or when the contexts stop.
  r.state = Receiver::open;
  for (;;) {
    auto [rec, n] = co_await r.socket.async_read_some(asio::buffer(r.buffer), use_nothrow);
    bump(r.received, n);
    if (rec) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// Connection rate.

struct Exchanger {
  explicit Exchanger(asio::io_context& ctx) : socket(ctx), deadline(ctx) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  // Microseconds each completed exchange took; read only once `finished` is set.
  std::vector<std::uint32_t> latencies;
  // Set after the last push to `latencies`; the default memory order makes those pushes visible to
  // a thread that reads true here.
  std::atomic<bool> finished{false};
};

// One tunnel, one echo, and the origin's close seen as a clean end of stream.
asio::awaitable<bool> exchangeOnce(tcp::socket& socket, const Route& route) {
  if (co_await openTunnel(socket, route)) co_return false;
  std::array<char, echoMessageSize> message{};
  message.fill('.');
  // The first byte tells the origin what to do and is echoed with the rest, so the answer is
  // compared with the whole message.
  message[0] = originMode::echo;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(message), use_nothrow);
  if (wec) co_return false;
  std::array<char, echoMessageSize> answer{};
  auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(answer), use_nothrow);
  if (rec || answer != message) co_return false;
  char extra = 0;
  // Only end of stream passes: an extra byte or another error, such as a reset, makes the exchange
  // fail although its echo was right.
  auto [eec, en] = co_await socket.async_read_some(asio::buffer(&extra, 1), use_nothrow);
  co_return eec == asio::error::eof;
}

asio::awaitable<void> exchangeRepeatedly(Exchanger& x, const Route& route,
                                         const std::atomic<bool>& stop) {
  auto exec = co_await asio::this_coro::executor;
  while (!stop.load(std::memory_order_relaxed)) {
    // Each round assigns a fresh socket to the same member, so the reference held by the deadline
    // handler stays valid. One deadline covers connect, echo and close together.
    x.socket = tcp::socket(exec);
    armDeadline(x.deadline, x.socket, exchangeLimit);
    const auto began = Clock::now();
    bool ok = co_await exchangeOnce(x.socket, route);
    x.deadline.cancel();
    error_code ignored;
    x.socket.close(ignored);
    if (ok) {
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
      // The 5 s deadline keeps a completed exchange near 5,000,000 microseconds at most, far below
      // the 32-bit limit.
      x.latencies.push_back(static_cast<std::uint32_t>(took.count()));
      bump(x.completed);
      continue;
    }
    bump(x.failed);
    // A proxy that refuses at once would otherwise be hammered in a tight loop.
    asio::steady_timer pause(exec, 10ms);
    co_await pause.async_wait(use_nothrow);
  }
  x.finished = true;
}

// ---------------------------------------------------------------------------------------------
// Idle tunnels.

struct Opener {
  explicit Opener(asio::io_context& ctx) : pending(ctx), deadline(ctx) {}
  tcp::socket pending;
  asio::steady_timer deadline;
  std::vector<tcp::socket> held;  // touched only on the opener's own thread
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> failed{0};
};

asio::awaitable<error_code> openIdleTunnel(tcp::socket& socket, const Route& route) {
  if (auto ec = co_await openTunnel(socket, route)) co_return ec;
  if (auto ec = co_await sendMode(socket, originMode::idle)) co_return ec;
  char ack = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&ack, 1), use_nothrow);
  if (ec) co_return ec;
  // A wrong byte becomes an error code so that the caller counts it like a failed connection.
  if (ack != idleAck) co_return asio::error::invalid_argument;
  co_return error_code{};
}

asio::awaitable<void> openShare(Opener& o, const Route& route, std::atomic<std::size_t>& next,
                                std::size_t total) {
  auto exec = co_await asio::this_coro::executor;
  // Openers share one counter, and a claim is spent even if its tunnel fails. With a total of 3
  // and two openers, the claims 0, 1 and 2 open tunnels, and the claims 3 and 4 end the two loops.
  while (next.fetch_add(1, std::memory_order_relaxed) < total) {
    o.pending = tcp::socket(exec);
    armDeadline(o.deadline, o.pending, setupLimit);
    auto ec = co_await openIdleTunnel(o.pending, route);
    o.deadline.cancel();
    if (ec) {
      bump(o.failed);
      continue;
    }
    // Moved out only after the deadline is cancelled; the timer refers to `pending`, never to the
    // sockets in `held`.
    o.held.push_back(std::move(o.pending));
    bump(o.opened);
  }
}

template <typename T, typename Field>
std::uint64_t total(const std::vector<std::unique_ptr<T>>& items, Field field) {
  // Counters are read one after another while their writers may still run, so the sum is not a
  // snapshot of a single instant.
  std::uint64_t sum = 0;
  for (const auto& item : items) sum += ((*item).*field).load(std::memory_order_relaxed);
  return sum;
}

std::optional<double> medianLatency(const std::vector<std::unique_ptr<Exchanger>>& exchangers) {
  std::vector<std::uint32_t> all;
  for (const auto& x : exchangers) {
    // The vector of an unfinished exchanger may still be growing on its own thread, so its samples
    // are left out.
    if (x->finished.load()) all.insert(all.end(), x->latencies.begin(), x->latencies.end());
  }
  if (all.empty()) return std::nullopt;
  // An even count takes the upper of the two middle values: 100, 200, 300 and 400 microseconds
  // give index 2, so 0.0003 s.
  auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), middle, all.end());
  return *middle / 1e6;
}

}  // namespace

StreamFigures runStreams(const WorkloadOptions& options, std::size_t streams) {
  // Declared before the receivers and so destroyed after them, because their sockets and timers
  // belong to its io_contexts.
  Contexts contexts(options.threads);
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (std::size_t i = 0; i < streams; ++i) {
    auto& ctx = contexts.at(i);
    // Held by pointer, so that growth of the vector does not move an object its coroutine refers
    // to.
    receivers.push_back(std::make_unique<Receiver>(ctx));
    asio::co_spawn(ctx, receiveFromOrigin(*receivers.back(), options.route), asio::detached);
  }
  contexts.start();

  auto count = [&](Receiver::State s) {
    std::size_t n = 0;
    for (const auto& r : receivers) n += r->state.load() == s ? 1 : 0;
    return n;
  };
  // One second more than the coroutines' own limit, which lets them record their failures first.
  waitUntil([&] { return count(Receiver::opening) == 0; }, setupLimit + 1s);
  StreamFigures figures;
  figures.established = count(Receiver::open);
  // A partial set is not measured: bytes and seconds stay 0 and `established` tells how many
  // tunnels opened.
  if (figures.established != streams) {
    contexts.stop();
    return figures;
  }

  const auto cpuBefore = readProxy(options);
  // Streams already flow before the window, so only the difference counts: 1,000,000 bytes before
  // and 51,000,000 after give 50,000,000.
  const auto bytesBefore = total(receivers, &Receiver::received);
  const auto start = Clock::now();
  sleepSeconds(options.seconds);
  const auto bytesAfter = total(receivers, &Receiver::received);
  const auto end = Clock::now();
  const auto cpuAfter = readProxy(options);
  contexts.stop();

  figures.bytes = bytesAfter - bytesBefore;
  figures.seconds = std::chrono::duration<double>(end - start).count();
  if (cpuBefore && cpuAfter) figures.proxyCpuSeconds = cpuAfter->cpuSeconds - cpuBefore->cpuSeconds;
  return figures;
}

RateFigures runRate(const WorkloadOptions& options, std::size_t concurrency) {
  Contexts contexts(options.threads);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Exchanger>> exchangers;
  for (std::size_t i = 0; i < concurrency; ++i) {
    auto& ctx = contexts.at(i);
    exchangers.push_back(std::make_unique<Exchanger>(ctx));
    asio::co_spawn(ctx, exchangeRepeatedly(*exchangers.back(), options.route, stop),
                   asio::detached);
  }
  // Spawned coroutines do not run until the contexts start, so these readings come before any
  // load.
  const auto cpuBefore = readProxy(options);
  const auto threadsBefore = readProxyThreads(options);
  const auto start = Clock::now();
  contexts.start();
  sleepSeconds(options.seconds);
  RateFigures figures;
  // Read before `stop`, so exchanges that end during the drain are not in the rate; their failures
  // and latencies still reach `failed` and the median.
  figures.completed = total(exchangers, &Exchanger::completed);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto cpuAfter = readProxy(options);
  const auto threadsAfter = readProxyThreads(options);
  stop = true;
  // Gives the exchange in progress its full 5 s and a second to spare. If the wait runs out, the
  // run goes on without the samples of the unfinished loops.
  waitUntil(
      [&] {
        for (const auto& x : exchangers) {
          if (!x->finished.load()) return false;
        }
        return true;
      },
      exchangeLimit + 1s);
  figures.failed = total(exchangers, &Exchanger::failed);
  contexts.stop();
  figures.medianSeconds = medianLatency(exchangers);
  if (cpuBefore && cpuAfter) figures.proxyCpuSeconds = cpuAfter->cpuSeconds - cpuBefore->cpuSeconds;
  figures.proxyThreadShares = threadBusyShares(threadsBefore, threadsAfter, figures.seconds);
  return figures;
}

IdleFigures runIdle(const WorkloadOptions& options, std::size_t tunnels, std::size_t concurrency,
                    double hold) {
  Contexts contexts(options.threads);
  std::atomic<std::size_t> next{0};
  std::vector<std::unique_ptr<Opener>> openers;
  for (std::size_t i = 0; i < concurrency; ++i) {
    auto& ctx = contexts.at(i);
    openers.push_back(std::make_unique<Opener>(ctx));
    asio::co_spawn(ctx, openShare(*openers.back(), options.route, next, tunnels), asio::detached);
  }
  const auto before = readProxy(options);
  contexts.start();
  waitUntil(
      [&] { return total(openers, &Opener::opened) + total(openers, &Opener::failed) >= tunnels; },
      idleOpeningLimit);
  std::this_thread::sleep_for(settleTime);
  const auto after = readProxy(options);

  IdleFigures figures;
  figures.opened = total(openers, &Opener::opened);
  // Includes tunnels still unsettled when the wait ran out, not just reported failures. Each claim
  // opens at most one tunnel, so this cannot go below zero.
  figures.failed = tunnels - figures.opened;
  if (before && after) {
    // Signed, because memory can shrink: 50 MiB before and 48 MiB after give -2 MiB.
    figures.proxyResidentGrowth = static_cast<std::int64_t>(after->residentBytes) -
                                  static_cast<std::int64_t>(before->residentBytes);
    figures.proxyProportionalGrowth = static_cast<std::int64_t>(after->proportionalBytes) -
                                      static_cast<std::int64_t>(before->proportionalBytes);
  }
  sleepSeconds(hold);
  contexts.stop();
  return figures;
}

}  // namespace loadgen
