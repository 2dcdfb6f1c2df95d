#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/burst.h"
#include "log/excerpt.h"

namespace quorin_agent::log {
namespace {

using namespace std::chrono_literals;

TEST(LogExcerpt, CutsLongTextAndNamesItsSize) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::string euro = "\xe2\x82\xac";
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\u2026 (5 bytes)"},
      // A cut inside a character keeps the character out whole.
      {"abc" + e_acute, 4, "abc\u2026 (5 bytes)"},
      {"ab" + euro + "x", 4, "ab\u2026 (6 bytes)"},
      {"abc" + euro, 6, "abc" + euro},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excerpt(c.text, c.text.size(), c.limit), c.expected) << c.text;
  }
  EXPECT_EQ(excerpt(std::string(5000, 'r')),
            std::string(kExcerptBytes, 'r') + "\u2026 (5000 bytes)");
  // The size named is that of the text as received, before redaction shortened it.
  EXPECT_EQ(excerpt("[redacted]", 40, 4), "[red\u2026 (40 bytes)");
}

TEST(LogBurstLimit, LogsTheFirstThenCountsEveryInterval) {
  struct Step {
    std::chrono::milliseconds at;  // since the start
    bool full;
    std::uint64_t unlogged;
  };
  // Three lines in full, reports every 5 s.
  const Step steps[] = {
      {0ms, true, 0},
      {10ms, true, 0},
      {20ms, true, 0},
      {30ms, false, 0},
      {4000ms, false, 0},
      {5019ms, false, 0},  // 5 s after the last full line not yet reached
      {5020ms, false, 4},  // 5 s after it: the four left out so far
      {6000ms, false, 0},
      {9000ms, false, 0},
      {10020ms, false, 3},
      {12000ms, false, 0},
      // A quiet 5 s ends the burst: its count comes first, then a new burst starts in full.
      {17000ms, true, 1},
      {17001ms, true, 0},
      {17002ms, true, 0},
      {17003ms, false, 0},
  };
  BurstLimit limit(3, 5s);
  const auto start = BurstLimit::Clock::time_point{} + 1h;
  for (const auto& step : steps) {
    auto verdict = limit.occurrence(start + step.at);
    EXPECT_EQ(verdict.full, step.full) << step.at.count();
    EXPECT_EQ(verdict.unlogged, step.unlogged) << step.at.count();
  }
  EXPECT_EQ(limit.take_unlogged(), 1u);
  EXPECT_EQ(limit.take_unlogged(), 0u);
}

TEST(LogBurstLimit, EveryOccurrenceIsLoggedOrCounted) {
  BurstLimit limit(5, 5s);
  auto now = BurstLimit::Clock::time_point{} + 1h;
  std::uint64_t full = 0;
  std::uint64_t counted = 0;
  for (int i = 0; i < 100000; ++i) {
    now += std::chrono::microseconds(50 + (i % 7) * 1000);  // five minutes of flood
    auto verdict = limit.occurrence(now);
    full += verdict.full ? 1 : 0;
    counted += verdict.unlogged;
  }
  counted += limit.take_unlogged();
  EXPECT_EQ(full, 5u);
  EXPECT_EQ(full + counted, 100000u);
}

}  // namespace
}  // namespace quorin_agent::log
