// Tasks and their owners.
//
// Every task is a coroutine spawned on one executor, the executor of the connection it serves.
// A task whose lifetime nobody else follows (a listener, the handling of one accepted
// connection) is started with spawnTask. Helper tasks that borrow from a handler's frame (a
// socket, a stream, a state) belong to a TaskGroup: the handler stops them and joins the group
// before its frame goes. Either way an exception escaping a task is logged, never dropped.
#pragma once

#include "core/stream.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>

namespace skeinlet {

// Writes the exception that ended a task to the log; nothing for none.
void logEscapedException(std::exception_ptr e);

// Starts a task that nobody joins.
void spawnTask(const asio::any_io_executor& exec, awaitable<void> task);

class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& exec) : state_(std::make_shared<State>(exec)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a task in the group.
  template <typename T>
  void spawn(awaitable<T> task) {
    spawn(std::move(task), [](std::exception_ptr, auto&&...) {});
  }

  // Starts a task in the group; `onEnd` runs with its end (the exception that ended it, or none
  // and its result) before the group counts it as ended.
  template <typename T, typename OnEnd>
  void spawn(awaitable<T> task, OnEnd onEnd) {
    ++state_->running;
    auto exec = state_->wake.get_executor();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(exec, std::move(task),
                     [state = state_, onEnd = std::move(onEnd)](std::exception_ptr e) mutable {
                       onEnd(e);
                       ended(*state, e);
                     });
    } else {
      asio::co_spawn(
          exec, std::move(task),
          [state = state_, onEnd = std::move(onEnd)](std::exception_ptr e, T value) mutable {
            onEnd(e, std::move(value));
            ended(*state, e);
          });
    }
  }

  // Waits until every task started so far has ended.
  awaitable<void> join();

  std::size_t running() const { return state_->running; }

 private:
  // The tasks' completion handlers hold the state, so that a task may end after its group.
  struct State {
    explicit State(const asio::any_io_executor& exec)
        : wake(exec, asio::steady_timer::time_point::max()) {}
    std::size_t running = 0;
    asio::steady_timer wake;
  };
  static void ended(State& state, std::exception_ptr e);

  std::shared_ptr<State> state_;
};

}  // namespace skeinlet
