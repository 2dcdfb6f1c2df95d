/*
 * Unit tests for two session stores, each awaited on a two-thread runtime through block_on.
 * ControlGrantState keeps one watermark per share: the scripts expect a first grant to be
 * accepted, a grant at or below a stored non-zero watermark to be refused, and a stored 0 to block
 * nothing. MultiStreamState keeps, per peer, the remote offer, the remote answer and the queued
 * ICE candidates. Its tests check that empty SDP is refused and leaves entries untouched, that
 * offer and answer replace only their own field, and that candidates are appended in order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "session/control_grant.h"
#include "session/multi_stream.h"
#include "support/test_support.h"

namespace quorin_agent::session {
namespace {

using test::block_on;

// One step of a watermark script: a grant (with its expected acceptance) or a removal.
struct Grant {
  std::string share;
  std::uint64_t seq;
  // The value advance_watermark must return for this step; a refused grant leaves the watermark as
  // it was.
  bool accepted;
};
// Removal goes through remove_watermark; its result is never checked, so removing an unknown share
// must simply do nothing.
struct Remove {
  std::string share;
};
using Step = std::variant<Grant, Remove>;

TEST(ControlGrantState, WatermarkScripts) {
  // Covers the top of the range: a repeated kMax is refused like any repeat, and the watermark
  // stays at kMax.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string share;  // checked at the end
    // std::nullopt means the share has no entry at the end, which is what a removal must leave
    // behind.
    std::optional<std::uint64_t> watermark;
  };
  // Example, "0 blocks nothing": 0 is accepted, 3 is accepted over it, 2 is refused below 3, so
  // the final watermark is 3. "0 then 0" accepts both grants, unlike "5 then 5".
  const Case cases[] = {
      {"first grant with 0", {Grant{"s", 0, true}}, "s", 0},
      {"first grant with 7", {Grant{"s", 7, true}}, "s", 7},
      {"5 then 5", {Grant{"s", 5, true}, Grant{"s", 5, false}}, "s", 5},
      {"5 then 4", {Grant{"s", 5, true}, Grant{"s", 4, false}}, "s", 5},
      {"5 then 6", {Grant{"s", 5, true}, Grant{"s", 6, true}}, "s", 6},
      {"0 then 0", {Grant{"s", 0, true}, Grant{"s", 0, true}}, "s", 0},
      {"0 blocks nothing",
       {Grant{"s", 0, true}, Grant{"s", 3, true}, Grant{"s", 2, false}},
       "s",
       3},
      {"largest number", {Grant{"s", kMax, true}, Grant{"s", kMax, false}}, "s", kMax},
      {"grant, revoke, grant", {Grant{"s", 9, true}, Remove{"s"}, Grant{"s", 1, true}}, "s", 1},
      {"revoke leaves no entry", {Grant{"s", 9, true}, Remove{"s"}}, "s", std::nullopt},
      {"removing an unknown share", {Remove{"nope"}, Grant{"s", 2, true}}, "s", 2},
      {"shares are independent",
       {Grant{"a", 9, true}, Grant{"b", 1, true}, Grant{"a", 2, false}, Grant{"b", 2, true}},
       "a",
       9},
      {"keys are case-sensitive",
       {Grant{"Share", 9, true}, Grant{"share", 1, true}, Remove{"SHARE"},
        Grant{"Share", 9, false}},
       "share",
       1},
  };
  // One runtime serves every case; only the state is rebuilt per case.
  runtime::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case, so no watermark carries over from an earlier script.
    ControlGrantState grants;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Tells the two step kinds apart; anything that is not a Grant must be a Remove.
      if (const auto* g = std::get_if<Grant>(&c.steps[i])) {
        EXPECT_EQ(block_on(rt, grants.advance_watermark(g->share, g->seq)), g->accepted)
            << "step " << i;
      } else {
        block_on(rt, grants.remove_watermark(std::get<Remove>(c.steps[i]).share));
      }
    }
    // Compares optionals, so a missing entry and a watermark of 0 are different outcomes.
    EXPECT_EQ(block_on(rt, grants.watermark(c.share)), c.watermark);
  }
}

// Only the candidate text varies; the other fields are fixed, so equality in these tests depends
// on the text alone.
signaling::IceCandidatePayload candidate(std::string text) {
  return signaling::IceCandidatePayload{std::move(text), "0", 0, std::nullopt};
}

// gtest builds a new fixture for each test, so every test starts with an empty streams_. run
// blocks on rt_ until the awaitable finishes.
class MultiStreamTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> task) {
    return block_on(rt_, std::move(task));
  }
  runtime::Runtime rt_{2};
  MultiStreamState streams_;
};

TEST_F(MultiStreamTest, EmptySdpFailsAndLeavesNoEntry) {
  auto offer = run(streams_.apply_remote_offer("p1", ""));
  ASSERT_FALSE(offer.has_value());
  // The error reads "internal: <operation> for <peer>: empty SDP".
  EXPECT_EQ(offer.error().display(), "internal: apply_remote_offer for p1: empty SDP");
  auto answer = run(streams_.apply_remote_answer("p2", ""));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display(), "internal: apply_remote_answer for p2: empty SDP");
  EXPECT_FALSE(run(streams_.entry("p1")).has_value());
  EXPECT_FALSE(run(streams_.entry("p2")).has_value());
}

TEST_F(MultiStreamTest, EmptySdpLeavesAnExistingEntryUnchanged) {
  ASSERT_TRUE(run(streams_.apply_remote_offer("p1", "v=0 offer")).has_value());
  ASSERT_FALSE(run(streams_.apply_remote_offer("p1", "")).has_value());
  ASSERT_FALSE(run(streams_.apply_remote_answer("p1", "")).has_value());
  // StreamEntry fields in order: remote offer, remote answer, pending candidates. The refused
  // calls changed none of them.
  EXPECT_EQ(run(streams_.entry("p1")), (StreamEntry{"v=0 offer", std::nullopt, {}}));
}

TEST_F(MultiStreamTest, OfferAndAnswerReplaceOnlyTheirOwnField) {
  ASSERT_TRUE(run(streams_.apply_remote_offer("p1", "offer 1")).has_value());
  ASSERT_TRUE(run(streams_.apply_remote_answer("p1", "answer 1")).has_value());
  run(streams_.queue_remote_candidate("p1", candidate("c1")));
  ASSERT_TRUE(run(streams_.apply_remote_offer("p1", " ")).has_value());  // blanks are not empty
  // The candidate queued before the new offer survives it.
  EXPECT_EQ(run(streams_.entry("p1")), (StreamEntry{" ", "answer 1", {candidate("c1")}}));
  ASSERT_TRUE(run(streams_.apply_remote_answer("p1", "answer 2")).has_value());
  EXPECT_EQ(run(streams_.entry("p1")), (StreamEntry{" ", "answer 2", {candidate("c1")}}));
}

// A candidate alone creates the entry, with both SDP fields still unset.
TEST_F(MultiStreamTest, CandidatesCreateTheEntryAndAccumulateInOrder) {
  run(streams_.queue_remote_candidate("p1", candidate("c1")));
  EXPECT_EQ(run(streams_.entry("p1")),
            (StreamEntry{std::nullopt, std::nullopt, {candidate("c1")}}));
  std::vector<signaling::IceCandidatePayload> expected{candidate("c1")};
  // Adds 100 candidates that alternate "" (even i) and "c1" (odd i), giving 101 in all, none
  // merged or dropped.
  for (int i = 0; i < 100; ++i) {
    // Duplicates and odd texts are kept as they are.
    auto c = candidate(i % 2 ? "c1" : "");
    expected.push_back(c);
    run(streams_.queue_remote_candidate("p1", c));
  }
  EXPECT_EQ(run(streams_.entry("p1"))->pending_candidates, expected);
  EXPECT_FALSE(run(streams_.entry("P1")).has_value());  // keys are case-sensitive
}

}  // namespace
}  // namespace quorin_agent::session
