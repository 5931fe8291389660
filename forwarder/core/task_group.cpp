/*
 * Logs the exception that ends a task, and lets a group's owner wait on a timer that the last task
 * to end cancels.
 */
#include "core/task_group.hpp"

#include <glog/logging.h>

namespace skeinlet {

void logEscapedException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOG(ERROR) << "task ended by an exception: " << ex.what();
  } catch (...) {
    LOG(ERROR) << "task ended by an exception";
  }
}

void spawnTask(const asio::any_io_executor& exec, awaitable<void> task) {
  asio::co_spawn(exec, std::move(task), [](std::exception_ptr e) { logEscapedException(e); });
}

void TaskGroup::ended(State& state, std::exception_ptr e) {
  logEscapedException(e);
  if (--state.running == 0) state.wake.cancel();
}

awaitable<void> TaskGroup::join() {
  // The count is checked again after each wake, since a task may be spawned between the cancel and
  // this resumption.
  while (state_->running > 0) {
    state_->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state_->wake.async_wait(use_nothrow);
  }
}

}  // namespace skeinlet
