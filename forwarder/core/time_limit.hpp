// Time limits on operations.
//
// An operation that takes cancellation (a dial, a lookup, a read of a socket) races a timer. One
// that a cancellation may not reach, such as a TLS handshake that its layer runs as an operation
// of its own, or a handshake that runs through several handlers, is bounded by closing its
// stream when the limit passes: that ends the wait in whatever layer it is, and the operation's
// own code fails.
#pragma once

#include "core/stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace skeinlet {

// Runs an operation with a time limit: its result, or nothing when the limit passed first,
// in which case the operation was cancelled through its cancellation slot.
template <typename T>
awaitable<std::optional<T>> timeLimited(awaitable<T> op,
                                        std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

// Closes a stream when a time limit passes, unless it was disarmed first. Closing the stream
// closes nothing above it, but every layer above it fails its next wait, so `conn` may be the
// lowest layer that an operation lays new layers over. The stream must stay alive while the
// deadline is armed: disarm it before the stream is handed to a task that may end it.
class ClosingDeadline {
 public:
  // `late` is the error that failure() gives once the limit has passed.
  ClosingDeadline(Stream& conn, std::chrono::steady_clock::duration limit,
                  error_code late = asio::error::timed_out);
  ClosingDeadline(const ClosingDeadline&) = delete;
  ClosingDeadline& operator=(const ClosingDeadline&) = delete;
  ~ClosingDeadline() { disarm(); }

  // The operation is over: the stream is left alone from now on.
  void disarm();
  bool expired() const { return state_->expired; }
  // The error to report for an operation that failed with `ec`: `late` when the limit passed,
  // since closing the stream is what made it fail.
  error_code failure(error_code ec) const { return expired() ? late_ : ec; }

 private:
  // The timer's handler holds the state, as it may run after the deadline has gone. It runs on
  // the stream's executor, as the operation does, so the flags need no lock.
  struct State {
    State(const asio::any_io_executor& exec, Stream& conn) : timer(exec), conn(conn) {}
    asio::steady_timer timer;
    Stream& conn;
    bool disarmed = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  error_code late_;
};

// Runs an operation on `conn` with a time limit kept by closing `conn` (ClosingDeadline): its
// result, or nothing when the limit passed first.
template <typename T>
awaitable<std::optional<T>> timeLimitedByClosing(Stream& conn, awaitable<T> op,
                                                 std::chrono::steady_clock::duration limit) {
  ClosingDeadline deadline(conn, limit);
  T outcome = co_await std::move(op);
  deadline.disarm();
  if (deadline.expired()) co_return std::nullopt;
  co_return std::move(outcome);
}

}  // namespace skeinlet
