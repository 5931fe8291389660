// The two-way relay.
//
// Each direction is a task of its own. Between two plain TCP sockets the kernel moves the bytes
// (splice through a pipe that the direction makes when data first arrives); between other
// streams a direction reads into a pooled buffer and writes what it read in one write. Either
// way a direction holds no buffer while it waits for data, so an idle tunnel costs little.
#include "conn.hpp"
#include "util.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace skeinlet {

namespace {

struct RelayState {
  explicit RelayState(const asio::any_io_executor& exec) : wake(exec) {}
  asio::steady_timer wake;
  int running = 2;
  bool stopped = false;
  std::optional<error_code> first;
};

bool isCleanEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// A pipe for splice, closed with the direction that made it.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  error_code open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      return error_code(errno, boost::system::system_category());
    }
    read = fds[0];
    write = fds[1];
    return {};
  }
};

bool pipeUnavailable(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

error_code lastError() { return error_code(errno, boost::system::system_category()); }

// Kernel copy from one TCP socket to another; returns when the source ends or anything fails.
awaitable<error_code> spliceDirection(tcp::socket& from, tcp::socket& to, RelayState& st) {
  constexpr std::size_t chunk = 1 << 16;
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  error_code ec;
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
  if (ec) co_return ec;
  Pipe pipe;
  std::size_t inPipe = 0;
  for (;;) {
    ssize_t n = 0;
    if (pipe.read < 0) {
      // Make the pipe only once there is something to move.
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
      if (st.stopped) co_return asio::error::operation_aborted;
      if (wec) co_return wec;
      if (auto pec = pipe.open()) co_return pec;
    }
    n = ::splice(from.native_handle(), nullptr, pipe.write, nullptr, chunk, flags);
    if (n == 0) co_return asio::error::eof;
    if (n < 0) {
      if (errno != EAGAIN) co_return lastError();
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
      if (st.stopped) co_return asio::error::operation_aborted;
      if (wec) co_return wec;
      continue;
    }
    inPipe = static_cast<std::size_t>(n);
    while (inPipe > 0) {
      ssize_t m = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, inPipe, flags);
      if (m < 0) {
        if (errno != EAGAIN) co_return lastError();
        auto [wec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
        if (st.stopped) co_return asio::error::operation_aborted;
        if (wec) co_return wec;
        continue;
      }
      inPipe -= static_cast<std::size_t>(m);
    }
  }
}

// User-space copy for layered streams: one pooled buffer, one write per read.
awaitable<error_code> copyDirection(Stream& from, Stream& to, RelayState& st) {
  for (;;) {
    auto buffer = tcpPool().take();
    auto [rec, n] = co_await from.async_read_some(buffer.buffer(), use_nothrow);
    if (st.stopped) co_return asio::error::operation_aborted;
    // Bytes that came with an error are written before the error is looked at.
    if (n > 0) {
      auto wec = co_await writeAll(to, asio::buffer(buffer.data(), n));
      if (st.stopped) co_return asio::error::operation_aborted;
      if (wec) co_return wec;
    }
    if (rec) co_return rec;
  }
}

void stopBoth(RelayState& st, Stream& a, Stream& b) {
  if (st.stopped) return;
  st.stopped = true;
  a.cancel();
  b.cancel();
}

awaitable<void> direction(Stream& from, Stream& to, std::shared_ptr<RelayState> st) {
  tcp::socket* fromSocket = from.tcpSocket();
  tcp::socket* toSocket = to.tcpSocket();
  error_code ec = fromSocket && toSocket ? co_await spliceDirection(*fromSocket, *toSocket, *st)
                                         : co_await copyDirection(from, to, *st);
  // The pipe is made before any byte moves; without a descriptor to spare for it, the bytes
  // are copied the ordinary way instead of failing the tunnel.
  if (pipeUnavailable(ec) && !st->stopped) ec = co_await copyDirection(from, to, *st);
  if (!st->stopped) {
    if (isCleanEnd(ec)) {
      if (!st->first) st->first = error_code{};
      // Pass the end on and let the other direction finish; a stream that cannot
      // half-close ends the relay here.
      if (to.shutdownSend()) stopBoth(*st, from, to);
    } else {
      if (!st->first) st->first = ec;
      stopBoth(*st, from, to);
    }
  }
  --st->running;
  st->wake.cancel();
}

}  // namespace

awaitable<error_code> Transport(Stream& a, Stream& b) {
  auto exec = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(exec);
  asio::co_spawn(exec, direction(a, b, st), asio::detached);
  asio::co_spawn(exec, direction(b, a, st), asio::detached);
  while (st->running > 0) {
    st->wake.expires_at(asio::steady_timer::time_point::max());
    co_await st->wake.async_wait(use_nothrow);
  }
  co_return st->first.value_or(error_code{});
}

}  // namespace skeinlet
