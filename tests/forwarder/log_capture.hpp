// The forwarder's log records, kept in memory while a test runs.
#pragma once

#include <glog/logging.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Keeps the records written at `verbosity` or below while it lives.
class LogCapture final : public google::LogSink {
 public:
  explicit LogCapture(int verbosity = 2) : verbosity_(FLAGS_v) {
    FLAGS_v = verbosity;
    google::AddLogSink(this);
  }
  ~LogCapture() override {
    google::RemoveLogSink(this);
    FLAGS_v = verbosity_;
  }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    std::lock_guard lock(mutex_);
    text_.append(message, length).append("\n");
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // How many records hold `part`.
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++n;
    return n;
  }
  // Waits until at least `n` records hold `part`; false when the limit passed first.
  bool waitFor(std::string_view part, std::size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(part) < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  int verbosity_;
  std::mutex mutex_;
  std::string text_;
};
