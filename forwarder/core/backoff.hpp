// Pauses of loops that try again after a failure: the back-off of attempts to reach the chain,
// and the short pause of a loop whose operation keeps failing the same way.
#pragma once

#include "core/stream.hpp"

#include <chrono>
#include <functional>

namespace skeinlet {

// The pauses between attempts to reach the chain: 1, 2, 4, 8, 16, 32, 32 ... seconds after
// the first, second, third ... failure in a row. A new series starts at 1 s again.
class ChainBackoff {
 public:
  // How a pause is waited out: on a timer of the calling task's executor, or, in tests, in
  // whatever way the test chooses (recording the pauses instead of waiting them out).
  using Pause = std::function<awaitable<void>(std::chrono::seconds)>;
  static awaitable<void> sleep(std::chrono::seconds pause);

  explicit ChainBackoff(Pause pause = sleep) : pause_(std::move(pause)) {}

  // The pause that the next failure brings.
  std::chrono::seconds next() const { return std::chrono::seconds(1 << exponent_); }
  // Waits out the pause after a failure; the one after the next failure is twice as long, up
  // to 32 s.
  awaitable<void> afterFailure();
  // Starts a new series: the next failure pauses 1 s.
  void reset() { exponent_ = 0; }

 private:
  static constexpr int maxExponent = 5;
  Pause pause_;
  int exponent_ = 0;
};

// For a loop that goes on after a failed operation (a read or a send of a UDP socket): when
// the same error comes again right after the last one, it pauses a little, 5 ms at first and
// twice as long each time up to 1 s, so that a lasting fault does not spin the loop. A success
// or another error starts over without a pause.
class RepeatedErrorPause {
 public:
  // The pause due after an operation that failed with `ec`; it is remembered as the last.
  std::chrono::milliseconds next(const error_code& ec);
  // Waits out next(ec), if any, on a timer of the calling task's executor.
  awaitable<void> after(const error_code& ec);
  void succeeded() {
    last_ = {};
    pause_ = std::chrono::milliseconds(0);
  }

 private:
  error_code last_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace skeinlet
