#include <gtest/gtest.h>

#include <string>

#include "commands/recording.h"
#include "json/value.h"
#include "support/test_support.h"

namespace quorin_agent::commands {
namespace {

using signaling::ConsentDecision;
using test::block_on;

constexpr std::string_view kA = "6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f";
constexpr std::string_view kB = "0e9d8c7b-6a59-4837-a625-14f3e2d1c0b9";

recording::Uuid id(std::string_view text) { return *json::parse_uuid(text); }

class RecordingCommands : public ::testing::Test {
 protected:
  Outcome start(std::string_view rid, std::uint32_t segment_ms = 30000) {
    return block_on(rt_, start_recording(manager_, recording::StartParams{id(rid), "s1", segment_ms,
                                                                          "u", "a", "f"}));
  }
  Outcome stop(std::string_view rid) { return block_on(rt_, stop_recording(manager_, id(rid))); }
  Outcome state() { return block_on(rt_, get_recording_state(manager_)); }
  Outcome consent(std::string_view rid, std::string participant, signaling::ConsentDecision d) {
    return block_on(rt_, record_consent(manager_, recording::ConsentResponse{
                                                      id(rid), std::move(participant), d, "v1"}));
  }

  std::string starting(std::string_view rid) {
    return R"({"kind":"starting","recording_id":")" + std::string(rid) + "\"}";
  }
  std::string counts(std::string_view rid, int pending, int consented, int rejected) {
    return R"({"recordingId":")" + std::string(rid) + "\",\"pending\":" + std::to_string(pending) +
           ",\"consented\":" + std::to_string(consented) +
           ",\"rejected\":" + std::to_string(rejected) + "}";
  }

  runtime::Runtime rt_{2};
  session::SharedSessionManager manager_ = session::make_shared_session_manager();
};

TEST_F(RecordingCommands, StartThenSecondStartIsRefused) {
  EXPECT_EQ(start(kA), success(starting(kA)));
  EXPECT_EQ(start(kB),
            failure("recording.start rejected: cannot transition from Starting to Starting"));
  EXPECT_EQ(start(kB, 4999), failure("segment_ms 4999 outside accepted band [5000,120000]"));
  EXPECT_EQ(state(), success(starting(kA)));
}

TEST_F(RecordingCommands, StopReturnsTheZeroSummaryAndLeavesIdle) {
  ASSERT_TRUE(start(kA).has_value());
  EXPECT_EQ(stop(kA), success(R"({"recordingId":")" + std::string(kA) +
                              R"(","totalBytes":0,"durationMs":0,"segmentCount":0})"));
  EXPECT_EQ(state(), success(R"({"kind":"idle"})"));
}

TEST_F(RecordingCommands, StopRefusals) {
  // Idle: the stop changes nothing, so the finalize step refuses.
  EXPECT_EQ(stop(kA), failure("finalize(" + std::string(kA) + ") rejected from Idle"));
  ASSERT_TRUE(start(kA).has_value());
  EXPECT_EQ(stop(kB), failure("stop(" + std::string(kB) + ") rejected from Starting"));
  EXPECT_EQ(state(), success(starting(kA)));
}

TEST_F(RecordingCommands, FailedRecordingIsReportedAndCanBeRestarted) {
  auto recorder = block_on(rt_, [&]() -> awaitable<std::shared_ptr<recording::Recorder>> {
    auto guard = co_await manager_->lock();
    co_return guard->recorder();
  }());
  block_on(rt_, recorder->mark_failed(id(kA), "recording.start rejected: x"));
  EXPECT_EQ(state(), success(R"({"kind":"failed","recording_id":")" + std::string(kA) +
                             R"(","reason":"recording.start rejected: x"})"));
  EXPECT_EQ(start(kB), success(starting(kB)));
}

TEST_F(RecordingCommands, ConsentCounts) {
  // Before any start the first response pins its own recording.
  EXPECT_EQ(consent(kA, "p1", signaling::ConsentDecision::Consented), success(counts(kA, 0, 1, 0)));
  EXPECT_EQ(consent(kA, "p2", signaling::ConsentDecision::Pending), success(counts(kA, 1, 1, 0)));
  EXPECT_EQ(consent(kA, "p2", signaling::ConsentDecision::Rejected), success(counts(kA, 0, 1, 1)));
  // Another recording: dropped, still a success with the unchanged counts.
  EXPECT_EQ(consent(kB, "p3", signaling::ConsentDecision::Consented), success(counts(kA, 0, 1, 1)));
  // A start re-pins and empties the tally.
  ASSERT_TRUE(start(kB).has_value());
  EXPECT_EQ(consent(kB, "p3", signaling::ConsentDecision::Pending), success(counts(kB, 1, 0, 0)));
}

}  // namespace
}  // namespace quorin_agent::commands
