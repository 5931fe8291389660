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
#include <cstddef>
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

class DeadlineQueue;

// A deadline kept by its context's deadline queue: expire() runs on that context once the limit
// has passed, unless the deadline was disarmed or destroyed first.
//
// The deadlines of a context share one timer instead of arming one each. Most of them are
// disarmed long before their limit (a client's first request, a dial), and the shared timer is
// only moved when a deadline comes due before every other one, so neither a system call nor an
// allocation is spent on them. A context runs on one thread, so the queue takes no lock.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& exec, std::chrono::steady_clock::duration limit);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  virtual ~Deadline() { disarm(); }

  // The deadline no longer applies: expire() will not run.
  void disarm();

 protected:
  virtual void expire() = 0;

 private:
  friend class DeadlineQueue;
  DeadlineQueue* queue_ = nullptr;  // set while armed
  std::chrono::steady_clock::time_point due_;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  std::size_t lane_ = 0;
};

// Closes a stream when a time limit passes, unless it was disarmed first. Closing the stream
// closes nothing above it, but every layer above it fails its next wait, so `conn` may be the
// lowest layer that an operation lays new layers over. The deadline holds the stream by a handle
// that cannot outlive it: once the stream has gone, the deadline has nothing left to close. A
// stream handed on to a task of its own is disarmed first, so that the limit of one step never
// ends the next owner's work.
class ClosingDeadline final : public Deadline {
 public:
  // `late` is the error that failure() gives once the limit has passed.
  ClosingDeadline(Stream& conn, std::chrono::steady_clock::duration limit,
                  error_code late = asio::error::timed_out)
      : Deadline(conn.get_executor(), limit), conn_(conn), late_(late) {}

  bool expired() const { return expired_; }
  // The error to report for an operation that failed with `ec`: `late` when the limit passed,
  // since closing the stream is what made it fail.
  error_code failure(error_code ec) const { return expired() ? late_ : ec; }

 private:
  void expire() override;

  StreamHandle conn_;
  error_code late_;
  bool expired_ = false;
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
