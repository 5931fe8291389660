/*
 * Works out and waits the pauses of retry loops, on timers of the awaiting task's executor unless
 * a ChainBackoff was given another way to wait.
 */
#include "core/backoff.hpp"

#include <algorithm>

namespace skeinlet {

awaitable<void> ChainBackoff::sleep(std::chrono::seconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(use_nothrow);
}

awaitable<void> ChainBackoff::afterFailure() {
  const auto pause = next();
  // Raised before the wait, so a reset() made during the pause is not undone afterwards.
  if (exponent_ < maxExponent) ++exponent_;
  co_await pause_(pause);
}

std::chrono::milliseconds RepeatedErrorPause::next(const error_code& ec) {
  using std::chrono::milliseconds;
  if (ec && ec == last_) {
    // The lower bound lifts the initial 0 to 5 ms; 640 doubles to 1280 and is cut to 1000.
    pause_ = std::clamp(pause_ * 2, milliseconds(5), milliseconds(1000));
  } else {
    pause_ = milliseconds(0);
  }
  last_ = ec;
  return pause_;
}

awaitable<void> RepeatedErrorPause::after(const error_code& ec) {
  const auto pause = next(ec);
  if (pause.count() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(use_nothrow);
}

}  // namespace skeinlet
