// The threads that run the forwarder: one io_context per thread. A connection lives on one
// context for its whole life, so the tasks that serve it need no lock.
#pragma once

#include "core/stream.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace skeinlet {

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  asio::io_context& main() { return *contexts_.front(); }
  // The context for the next accepted connection, round robin.
  asio::io_context& next();
  // Runs every context until stop(); the calling thread runs the main one.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

// The process's runtime: set once at start-up, before the first listener starts.
Runtime& runtime();
void setRuntime(Runtime* rt);

}  // namespace skeinlet
