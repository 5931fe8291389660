#include "core/time_limit.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace skeinlet {

using Clock = std::chrono::steady_clock;

namespace {

// The io_context an executor runs on, with or without work tracked; nothing for another kind.
asio::io_context* ioContextOf(const asio::any_io_executor& exec) {
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(),
                                                      asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = exec.target<Plain>()) return &plain->context();
  if (const auto* tracked = exec.target<Tracked>()) return &tracked->context();
  return nullptr;
}

}  // namespace

// The armed deadlines of one context, in lanes: one per limit, each in the order its deadlines
// come due (a deadline is due its limit after it was armed), so arming and disarming are a link
// and an unlink, and the earliest is at the head of a lane.
class DeadlineQueue final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DeadlineQueue(asio::execution_context& ctx) : service(ctx) {}

  static DeadlineQueue& of(const asio::any_io_executor& exec) {
    return asio::use_service<DeadlineQueue>(asio::query(exec, asio::execution::context));
  }

  void add(Deadline& d, const asio::any_io_executor& exec, Clock::duration limit) {
    d.queue_ = this;
    d.due_ = Clock::now() + limit;
    d.lane_ = laneOf(limit);
    Lane& lane = lanes_[d.lane_];
    d.prev_ = lane.tail;
    d.next_ = nullptr;
    (lane.tail ? lane.tail->next_ : lane.head) = &d;
    lane.tail = &d;
    armFor(d.due_, exec);
  }

  void remove(Deadline& d) {
    Lane& lane = lanes_[d.lane_];
    (d.prev_ ? d.prev_->next_ : lane.head) = d.next_;
    (d.next_ ? d.next_->prev_ : lane.tail) = d.prev_;
    d.prev_ = d.next_ = nullptr;
    d.queue_ = nullptr;
  }

 private:
  struct Lane {
    Clock::duration limit;
    Deadline* head = nullptr;
    Deadline* tail = nullptr;
  };

  std::size_t laneOf(Clock::duration limit) {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      if (lanes_[i].limit == limit) return i;
    }
    lanes_.push_back(Lane{limit});
    return lanes_.size() - 1;
  }

  // The timer is left alone when deadlines go, and only moved for one that comes due before the
  // time it waits for; a wait that finds nothing due simply waits for the earliest left.
  void armFor(Clock::time_point due, const asio::any_io_executor& exec) {
    if (armedFor_ && *armedFor_ <= due) return;
    if (!timer_) {
      // The timer waits on the context itself, whatever strand the first deadline came from.
      io_ = ioContextOf(exec);
      if (io_) {
        timer_.emplace(io_->get_executor());
      } else {
        timer_.emplace(exec);
      }
    }
    timer_->expires_at(due);  // a wait still pending ends as aborted, behind this one
    armedFor_ = due;
    ++waits_;
    // The wait must not keep the context running by itself: the deadlines it keeps belong to
    // operations that do. Its work is handed back at once (within a handler of the context,
    // where other work is counted, so the count cannot drop to nothing here) and taken again
    // when it completes, through the executor's public work counting. Cancelling the wait
    // with the last deadline instead costs a connection that is alone on its thread two timer
    // settings (timerfd_settime) of about 26 system calls in all.
    const bool workReturned = io_ && io_->get_executor().running_in_this_thread();
    timer_->async_wait([this, workReturned](error_code) {
      if (workReturned) io_->get_executor().on_work_started();
      onTimer();
    });
    if (workReturned) io_->get_executor().on_work_finished();
  }

  void onTimer() {
    if (--waits_ > 0) return;  // replaced by a wait for an earlier deadline
    armedFor_.reset();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      while (lanes_[i].head && lanes_[i].head->due_ <= now) {
        Deadline& d = *lanes_[i].head;
        remove(d);
        d.expire();
      }
    }
    std::optional<Clock::time_point> next;
    for (const auto& lane : lanes_) {
      if (lane.head && (!next || lane.head->due_ < *next)) next = lane.head->due_;
    }
    if (next) armFor(*next, timer_->get_executor());
  }

  // Tasks still holding deadlines are destroyed after this, with the context's queues.
  void shutdown() override {
    for (auto& lane : lanes_) {
      while (lane.head) remove(*lane.head);
    }
    timer_.reset();
  }

  asio::io_context* io_ = nullptr;  // when the context is an io_context
  std::vector<Lane> lanes_;
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> armedFor_;
  int waits_ = 0;
};

Deadline::Deadline(const asio::any_io_executor& exec, Clock::duration limit) {
  DeadlineQueue::of(exec).add(*this, exec, limit);
}

void Deadline::disarm() {
  if (queue_) queue_->remove(*this);
}

void ClosingDeadline::expire() {
  expired_ = true;
  if (Stream* conn = conn_.get()) conn->close();
}

}  // namespace skeinlet
