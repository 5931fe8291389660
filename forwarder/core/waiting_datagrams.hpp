// The datagrams that wait for their answer, each on a socket of its own (udp and rudp nodes,
// 0xF1 streams), are the one kind of descriptor a peer can make the process open faster than
// it closes them: each waits up to a minute. So they are counted twice. Each node or stream
// takes at most `waitingDatagramsCap` at a time, and all of them together stay within an
// allowance below the process's descriptor limit, so that the accept loops and the
// connections they bring always find descriptors. A datagram past either bound is dropped,
// as the network may drop any datagram.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace skeinlet {

// Room for a resolver's or a game's bursts of many senders at once, where each sender has a
// few datagrams in flight, and low enough that a flood of one node leaves most of the process's
// descriptors alone.
inline constexpr std::size_t waitingDatagramsCap = 1024;

// The datagrams of the whole process that may wait at once: the descriptor limit less a
// reserve for accepting (a quarter of it, at least 256), and never more than 16,384.
std::size_t waitingDatagramsAllowance();

class WaitingDatagrams : public std::enable_shared_from_this<WaitingDatagrams> {
 public:
  // The right of one datagram to a socket of its own, given back when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class WaitingDatagrams;
    explicit Slot(std::shared_ptr<WaitingDatagrams> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<WaitingDatagrams> owner_;
  };

  static std::shared_ptr<WaitingDatagrams> make(std::size_t cap = waitingDatagramsCap) {
    return std::shared_ptr<WaitingDatagrams>(new WaitingDatagrams(cap));
  }
  // A slot for one more datagram, or none when this owner's cap or the process's allowance is
  // reached. Safe from any thread.
  std::optional<Slot> admit();
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  explicit WaitingDatagrams(std::size_t cap) : cap_(cap) {}
  void giveBack();

  const std::size_t cap_;
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace skeinlet
