// Running a forwarder task to its end in a test, and hops from node texts.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace skeinlet {

// One context for the whole test program: connections that a task returns stay bound to it
// after the task, so it must outlive them.
inline asio::io_context& testContext() {
  static asio::io_context ctx;
  return ctx;
}

template <typename T>
T runTask(awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(10)) {
  asio::io_context& ctx = testContext();
  ctx.restart();
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  ctx.run_for(limit);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

inline Args hop(const std::string& text) {
  auto node = parseNode(text, nullptr);
  if (!node.node) throw std::runtime_error(node.error);
  return *node.node;
}

}  // namespace skeinlet
