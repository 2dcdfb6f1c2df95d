// A repeating timer for loops that work once per period. The first tick completes at once. A tick
// that is already due when it is awaited (the loop's round took longer than the period) completes
// at once, and the next one is due a full period after it: missed ticks are never made up in a
// burst.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "runtime/asio.h"

namespace quorin_agent::runtime {

// The deadlines of an Interval, apart from the timer.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::duration period, Clock::time_point first)
      : period_(period), deadline_(first) {}

  Clock::duration period() const { return period_; }
  Clock::time_point deadline() const { return deadline_; }
  // The tick was awaited at `now`: true when it is due already (the next deadline is then a
  // period after `now`); false when the caller must wait for deadline() and call waited().
  bool take_if_due(Clock::time_point now);
  // The caller waited for the deadline and woke at `now`: the next deadline follows a period
  // later, or a period after `now` when the wake-up itself came later than that.
  void waited(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point deadline_;
};

class Interval {
 public:
  // `period` must be positive.
  Interval(const asio::any_io_executor& executor, TickSchedule::Clock::duration period);

  // Completes at the next tick. Cancellable (a cancelled wait throws operation_aborted and leaves
  // the schedule as it was).
  awaitable<void> tick();

 private:
  asio::steady_timer timer_;
  TickSchedule schedule_;
};

}  // namespace quorin_agent::runtime
