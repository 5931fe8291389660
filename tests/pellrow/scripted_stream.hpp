// An in-memory Stream for wire-format tests: it hands out a fixed input in chunks of at most a
// chosen size (one chunk per read) and records every write call separately, so a test sees
// how many bytes a reader took and how many writes a writer made.
#pragma once

#include "core/stream.hpp"

#include <boost/asio/append.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace skeinlet::testing {

class ScriptedStream final : public Stream {
 public:
  ScriptedStream(asio::any_io_executor exec, std::string input,
                 std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : exec_(std::move(exec)), input_(std::move(input)), chunk_(chunk) {}

  // When the input is used up, reads wait (until close or cancel) instead of ending.
  void holdOpenAtEnd() { holdOpen_ = true; }
  // The n-th write call (counting from 0) fails with `error`.
  void failWrite(std::size_t n, error_code error) { failWrite_ = n, writeError_ = error; }

  std::size_t consumed() const { return offset_; }
  std::string unread() const { return input_.substr(offset_); }
  const std::vector<std::string>& writes() const { return writes_; }
  std::size_t reads() const { return reads_; }
  bool closed() const { return closed_; }

  executor_type get_executor() override { return exec_; }
  void close() override {
    closed_ = true;
    abortPending(asio::error::operation_aborted);
  }
  void cancel() override { abortPending(asio::error::operation_aborted); }
  tcp::endpoint localEndpoint() const override { return {}; }
  tcp::endpoint remoteEndpoint() const override { return {}; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    ++reads_;
    if (closed_) return complete(std::move(handler), asio::error::bad_descriptor, 0);
    if (offset_ == input_.size()) {
      if (holdOpen_) {
        // Swapped, not assigned: Boost 1.81's move assignment of any_completion_handler
        // copies its argument as an lvalue and recurses without end.
        pending_.swap(handler);
        // A pending read ends when its caller cancels it, as a socket read does.
        auto slot = asio::get_associated_cancellation_slot(pending_);
        if (slot.is_connected()) {
          slot.assign([this](asio::cancellation_type) {
            abortPending(asio::error::operation_aborted, false);
          });
        }
        return;
      }
      return complete(std::move(handler), asio::error::eof, 0);
    }
    std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
    std::copy_n(input_.data() + offset_, n, static_cast<char*>(buffer.data()));
    offset_ += n;
    complete(std::move(handler), {}, n);
  }

  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    if (closed_) return complete(std::move(handler), asio::error::bad_descriptor, 0);
    if (failWrite_ && *failWrite_ == writes_.size()) {
      writes_.emplace_back();
      return complete(std::move(handler), writeError_, 0);
    }
    writes_.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
    complete(std::move(handler), {}, buffer.size());
  }

 private:
  void complete(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(exec_, asio::append(std::move(handler), ec, n));
  }
  // `clearSlot` is false when the slot's own handler calls this, which must not destroy itself.
  void abortPending(error_code ec, bool clearSlot = true) {
    if (!pending_) return;
    auto slot = asio::get_associated_cancellation_slot(pending_);
    IoHandler handler;
    handler.swap(pending_);
    if (clearSlot && slot.is_connected()) slot.clear();
    complete(std::move(handler), ec, 0);
  }

  asio::any_io_executor exec_;
  std::string input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
  bool holdOpen_ = false;
  bool closed_ = false;
  std::optional<std::size_t> failWrite_;
  error_code writeError_;
  std::vector<std::string> writes_;
  IoHandler pending_;
};

// Bytes from a text of hexadecimal pairs separated by blanks: "05 01 00".
inline std::string hexBytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The bytes as hexadecimal pairs separated by blanks, upper case.
inline std::string hexText(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// Runs a coroutine on `ctx` to its end, within a few seconds; nothing if it did not end.
template <typename T>
std::optional<T> runFor(asio::io_context& ctx, awaitable<T> op,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  // Runs only until the coroutine ends: held-open streams keep the context busy otherwise.
  auto deadline = std::chrono::steady_clock::now() + limit;
  ctx.restart();
  bool ended = false;
  while (!out && !failure && !ended) ended = ctx.run_one_until(deadline) == 0;
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace skeinlet::testing
