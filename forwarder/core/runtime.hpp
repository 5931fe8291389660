// The threads that run the forwarder: one io_context per thread. A connection lives on one
// context for its whole life, so the tasks that serve it need no lock.
//
// The main context runs the listeners and nothing else: accepting is the one step every new
// connection waits for, so its thread serves no connection of its own and new ones are handed
// round robin to the worker contexts. Round robin from one acceptor keeps a few busy streams on
// different threads, which one listening socket per thread does not.
#pragma once

#include "core/stream.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace skeinlet {

class Runtime {
 public:
  // `workers` threads (at least one) serve connections; one thread more runs the main context.
  explicit Runtime(std::size_t workers);
  asio::io_context& main() { return *contexts_.front(); }
  // The worker context for the next accepted connection, round robin.
  asio::io_context& next();
  // Hands `work` to every worker context, to run on its thread.
  void postToWorkers(const std::function<void()>& work);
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
