/*
 * Builds at least one context, each with a work guard so run() keeps waiting while idle; stop()
 * empties the thread list, so the destructor's repeated call joins nothing.
 */
#include "contexts.hpp"

#include <algorithm>

namespace loadgen {

Contexts::Contexts(std::size_t count) {
  count = std::max<std::size_t>(1, count);
  for (std::size_t i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

void Contexts::start() {
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
}

void Contexts::stop() {
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace loadgen
