/*
 * Advances tick deadlines by a fixed period from the last deadline, falling back to a period after
 * the present when behind.
 */
#include "runtime/interval.h"

namespace quorin_agent::runtime {

bool TickSchedule::take_if_due(Clock::time_point now) {
  if (now < deadline_) return false;
  deadline_ = now + period_;
  return true;
}

void TickSchedule::waited(Clock::time_point now) {
  deadline_ += period_;
  // For example, with a period of 10 and a deadline of 100, waking at 103 gives 110; waking at 115
  // finds 110 past, so it gives 125.
  if (deadline_ <= now) deadline_ = now + period_;
}

Interval::Interval(const asio::any_io_executor& executor, TickSchedule::Clock::duration period)
    : timer_(executor), schedule_(period, TickSchedule::Clock::now()) {}

awaitable<void> Interval::tick() {
  if (schedule_.take_if_due(TickSchedule::Clock::now())) co_return;
  timer_.expires_at(schedule_.deadline());
  co_await timer_.async_wait(use_awaitable);
  schedule_.waited(TickSchedule::Clock::now());
}

}  // namespace quorin_agent::runtime
