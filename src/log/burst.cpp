#include "log/burst.h"

namespace quorin_agent::log {

BurstLimit::BurstLimit(std::size_t full_lines, Clock::duration interval)
    : full_lines_(full_lines), interval_(interval) {}

BurstLimit::Verdict BurstLimit::occurrence(Clock::time_point now) {
  Verdict verdict;
  if (now - last_seen_ >= interval_) {
    // The previous burst is over (before the first occurrence this changes nothing): report
    // what it left uncounted, start afresh.
    verdict.unlogged = take_unlogged();
    logged_in_burst_ = 0;
  }
  last_seen_ = now;
  if (logged_in_burst_ < full_lines_) {
    ++logged_in_burst_;
    verdict.full = true;
    last_line_ = now;
    return verdict;
  }
  ++unlogged_;
  if (now - last_line_ >= interval_) {
    verdict.unlogged += take_unlogged();
    last_line_ = now;
  }
  return verdict;
}

std::uint64_t BurstLimit::take_unlogged() {
  auto count = unlogged_;
  unlogged_ = 0;
  return count;
}

}  // namespace quorin_agent::log
