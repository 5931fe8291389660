/*
 * Keeps the main context at index 0 with the workers behind it; run() blocks until stop() has
 * ended every loop.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace skeinlet {

Runtime::Runtime(std::size_t workers) {
  // Zero workers still gives two contexts, so the modulo in next() never divides by zero.
  const std::size_t contexts = 1 + std::max<std::size_t>(1, workers);
  for (std::size_t i = 0; i < contexts; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, a context with nothing queued would end its run() at once.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

asio::io_context& Runtime::next() {
  const std::size_t workers = contexts_.size() - 1;
  return *contexts_[1 + next_.fetch_add(1, std::memory_order_relaxed) % workers];
}

void Runtime::postToWorkers(const std::function<void()>& work) {
  // Each post copies `work`, and the copies may run at the same time.
  for (std::size_t i = 1; i < contexts_.size(); ++i) asio::post(*contexts_[i], work);
}

void Runtime::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
  contexts_.front()->run();
  for (auto& t : threads) t.join();
}

void Runtime::stop() {
  for (auto& ctx : contexts_) ctx->stop();
}

namespace {
// Not owned: the object must outlive every use of runtime().
Runtime* currentRuntime = nullptr;
}

Runtime& runtime() {
  return *currentRuntime;
}

void setRuntime(Runtime* rt) {
  currentRuntime = rt;
}

}  // namespace skeinlet
