// Collapses a burst of one recurring log event, such as a peer sending the same bad input in a
// loop: the first few occurrences are logged in full, the rest only counted, with the count
// reported at most once per interval. A quiet interval ends the burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorin_agent::log {

class BurstLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `full_lines` occurrences of a burst are logged in full; a count of the others is due at most
  // once per `interval`, and a burst ends once `interval` passes without an occurrence.
  BurstLimit(std::size_t full_lines, Clock::duration interval);

  struct Verdict {
    // Occurrences that were not logged, to report in one line first; 0 for none.
    std::uint64_t unlogged = 0;
    // Log this occurrence in full.
    bool full = false;
  };

  // What to log for one more occurrence at `now` (which never goes back).
  Verdict occurrence(Clock::time_point now);

  // The occurrences counted but not reported yet, and the count starts again from zero: for a
  // last report when the source of the events goes away.
  std::uint64_t take_unlogged();

 private:
  std::size_t full_lines_;
  Clock::duration interval_;
  std::size_t logged_in_burst_ = 0;
  std::uint64_t unlogged_ = 0;
  Clock::time_point last_seen_;
  Clock::time_point last_line_;
};

}  // namespace quorin_agent::log
