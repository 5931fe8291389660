/*
 * Admits a datagram by counting it against its owner's cap, then the process's allowance, and
 * uncounts it from both when its slot goes.
 */
#include "core/waiting_datagrams.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace skeinlet {

namespace {

constexpr std::size_t largestAllowance = 16384;

std::atomic<std::size_t>& waitingInProcess() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Takes one from `count` unless it has reached `bound`.
bool takeBelow(std::atomic<std::size_t>& count, std::size_t bound) {
  std::size_t now = count.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads now, so the bound is tested again and concurrent callers cannot
    // overshoot it.
    if (now >= bound) return false;
  } while (!count.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

}  // namespace

std::size_t waitingDatagramsAllowance() {
  // Read at the first datagram, after start-up has raised the limit.
  static const std::size_t allowance = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return largestAllowance;
    }
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(256, descriptors / 4);
    // With 1024 descriptors the reserve is 256 and the allowance 768; with 256 or fewer, returning
    // zero keeps the subtraction from wrapping.
    if (descriptors <= reserve) return std::size_t{0};
    return std::min(largestAllowance, descriptors - reserve);
  }();
  return allowance;
}

std::optional<WaitingDatagrams::Slot> WaitingDatagrams::admit() {
  if (!takeBelow(waiting_, cap_)) return std::nullopt;
  if (!takeBelow(waitingInProcess(), waitingDatagramsAllowance())) {
    // Undoes the owner's count, as no slot exists to give it back.
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Slot(shared_from_this());
}

void WaitingDatagrams::giveBack() {
  waitingInProcess().fetch_sub(1, std::memory_order_relaxed);
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

WaitingDatagrams::Slot::~Slot() {
  // A moved-from slot has no owner, so each admission is given back once.
  if (owner_) owner_->giveBack();
}

}  // namespace skeinlet
