// One io_context per thread, each run by its own thread; work is spread over them round robin
// and stays on the context it started on, so nothing the load generator does needs a lock.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace loadgen {

namespace asio = boost::asio;

class Contexts {
 public:
  explicit Contexts(std::size_t count);
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  ~Contexts() { stop(); }

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& at(std::size_t index) { return *contexts_[index % contexts_.size()]; }
  asio::io_context& next() { return at(next_.fetch_add(1, std::memory_order_relaxed)); }

  void start();
  // Stops every context where it stands and joins the threads; pending work is dropped.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace loadgen
