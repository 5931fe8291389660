#include "core/time_limit.hpp"

namespace skeinlet {

ClosingDeadline::ClosingDeadline(Stream& conn, std::chrono::steady_clock::duration limit,
                                 error_code late)
    : state_(std::make_shared<State>(conn.get_executor(), conn)), late_(late) {
  state_->timer.expires_after(limit);
  // A wait that ended before disarm() but whose handler runs after it finds `disarmed` set.
  state_->timer.async_wait([state = state_](error_code) {
    if (state->disarmed) return;
    state->expired = true;
    state->conn.close();
  });
}

void ClosingDeadline::disarm() {
  if (state_->disarmed) return;
  state_->disarmed = true;
  state_->timer.cancel();
}

}  // namespace skeinlet
