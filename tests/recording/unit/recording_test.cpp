/*
 * Tests the recorder's state machine (idle, starting, stopping, failed), its consent tally and the
 * JSON forms of its start and consent messages. Harness pairs a Recorder with a two-thread runtime
 * and blocks the test thread on each awaitable, so every step finishes before the next one begins.
 * The state is always checked by serialising snapshot() and comparing it with the exact text built
 * by the starting, stopping and failed helpers. The consent tests show that the tally is pinned to
 * one recording id and drops responses for any other id, and that a successful start repins it.
 * The JSON tests accept both a keyed object and a positional array.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/captured_log.h"
#include "json/value.h"
#include "recording/recorder.h"
#include "support/test_support.h"

namespace quorin_agent::recording {
namespace {

using signaling::ConsentDecision;
using test::block_on;

// kA is the lowercase form of the uppercase recordingId in the StartParams JSON test, which must
// parse to the same id.
constexpr std::string_view kA = "6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f";
constexpr std::string_view kB = "0e9d8c7b-6a59-4837-a625-14f3e2d1c0b9";

// This dereferences without a check, so it is only for the well-formed constants here.
Uuid id(std::string_view text) { return *json::parse_uuid(text); }

StartParams start_params(std::string_view recording_id, std::uint32_t segment_ms = 30000) {
  // The default of 30000 ms lies inside the accepted band [5000,120000].
  return StartParams{id(recording_id), "s1",          segment_ms,
                     "https://seg",    "https://ack", "https://fin"};
}

ConsentResponse consent(std::string_view recording_id, std::string participant,
                        signaling::ConsentDecision decision) {
  // text_version is left empty because the tally tests do not read it.
  return ConsentResponse{id(recording_id), std::move(participant), decision, std::nullopt};
}

// A recorder and a runtime to drive it from the test thread.
struct Harness {
  template <class T>
  T run(awaitable<T> task) {
    // Blocks the calling thread until the task has run on rt_, then returns its result.
    return block_on(rt_, std::move(task));
  }
  std::string state_json() { return run(recorder_.snapshot()).serialize(); }

  // Brings the recorder into a named state with recording kA.
  void enter(std::string_view from) {
    // Failed is reached through mark_failed alone, since mark_failed is accepted from every state.
    // Any other name, Starting included, takes the start path.
    if (from == "Idle") return;
    if (from == "Failed") {
      run(recorder_.mark_failed(id(kA), "boom"));
      return;
    }
    ASSERT_TRUE(run(recorder_.start(start_params(kA))).has_value());
    if (from == "Stopping") {
      ASSERT_TRUE(run(recorder_.stop(id(kA))).has_value());
    }
  }

  // rt_ is declared before recorder_, so it is built first and destroyed last.
  runtime::Runtime rt_{2};
  Recorder recorder_;
};

// The fixture is itself a Harness, so tests call enter and run directly. TransitionTable builds a
// fresh Harness for each case.
class RecorderTest : public ::testing::Test, public Harness {};

std::string starting(std::string_view rid) {
  // These helpers rebuild the snapshot text exactly, so key order and spacing must match the
  // serialiser.
  return R"({"kind":"starting","recording_id":")" + std::string(rid) + "\"}";
}
std::string stopping(std::string_view rid) {
  return R"({"kind":"stopping","recording_id":")" + std::string(rid) + "\"}";
}
std::string failed(std::string_view rid, std::string_view reason) {
  return R"({"kind":"failed","recording_id":")" + std::string(rid) + R"(","reason":")" +
         std::string(reason) + "\"}";
}
const std::string kIdle = R"({"kind":"idle"})";

TEST_F(RecorderTest, TransitionTable) {
  using Op = std::function<Outcome<void>(Harness&)>;
  // Each factory returns an Op that reduces its operation to Outcome<void>, so the table can
  // compare every operation the same way.
  auto start = [](std::string_view rid, std::uint32_t ms) -> Op {
    return [=](Harness& t) { return t.run(t.recorder_.start(start_params(rid, ms))); };
  };
  auto stop = [](std::string_view rid) -> Op {
    return [=](Harness& t) { return t.run(t.recorder_.stop(id(rid))); };
  };
  auto finalize = [](std::string_view rid) -> Op {
    return [=](Harness& t) -> Outcome<void> {
      // The finalize summary is dropped and only its error is kept.
      auto summary = t.run(t.recorder_.finalize(id(rid)));
      if (!summary) return std::unexpected(summary.error());
      return {};
    };
  };
  auto mark_failed = [](std::string_view rid) -> Op {
    return [=](Harness& t) -> Outcome<void> {
      // mark_failed has no error to report, so this Op always succeeds.
      t.run(t.recorder_.mark_failed(id(rid), "refused"));
      return {};
    };
  };
  const std::string a(kA);
  const std::string b(kB);
  struct Case {
    const char* from;
    const char* op_name;
    Op op;
    std::string error;  // empty: success
    std::string after;
  };
  // The table shows that start succeeds only from Idle or Failed, that stop succeeds without
  // effect from Idle or Failed, or from Stopping with another id, but is refused from Starting
  // with another id. Finalize succeeds only from Stopping with the same id and returns to Idle,
  // and mark_failed from any state becomes Failed for the given id.
  const Case cases[] = {
      {"Idle", "start", start(kB, 30000), "", starting(kB)},
      {"Failed", "start", start(kB, 30000), "", starting(kB)},
      {"Idle", "start at 5000", start(kB, 5000), "", starting(kB)},
      {"Idle", "start at 120000", start(kB, 120000), "", starting(kB)},
      {"Starting", "start", start(kB, 30000),
       "recording.start rejected: cannot transition from Starting to Starting", starting(kA)},
      {"Stopping", "start", start(kB, 30000),
       "recording.start rejected: cannot transition from Stopping to Starting", stopping(kA)},
      {"Idle", "start at 4999", start(kB, 4999),
       "segment_ms 4999 outside accepted band [5000,120000]", kIdle},
      {"Idle", "start at 120001", start(kB, 120001),
       "segment_ms 120001 outside accepted band [5000,120000]", kIdle},
      // The band is checked first, even where the state would refuse as well.
      {"Starting", "start at 4999", start(kB, 4999),
       "segment_ms 4999 outside accepted band [5000,120000]", starting(kA)},
      {"Starting", "stop same", stop(kA), "", stopping(kA)},
      {"Starting", "stop other", stop(kB), "stop(" + b + ") rejected from Starting", starting(kA)},
      {"Idle", "stop", stop(kA), "", kIdle},
      {"Stopping", "stop other", stop(kB), "", stopping(kA)},
      {"Failed", "stop", stop(kA), "", failed(kA, "boom")},
      {"Stopping", "finalize same", finalize(kA), "", kIdle},
      {"Stopping", "finalize other", finalize(kB), "finalize(" + b + ") rejected from Stopping",
       stopping(kA)},
      {"Starting", "finalize", finalize(kA), "finalize(" + a + ") rejected from Starting",
       starting(kA)},
      {"Idle", "finalize", finalize(kA), "finalize(" + a + ") rejected from Idle", kIdle},
      {"Failed", "finalize", finalize(kA), "finalize(" + a + ") rejected from Failed",
       failed(kA, "boom")},
      {"Idle", "mark_failed", mark_failed(kB), "", failed(kB, "refused")},
      {"Starting", "mark_failed", mark_failed(kB), "", failed(kB, "refused")},
      {"Stopping", "mark_failed", mark_failed(kB), "", failed(kB, "refused")},
      {"Failed", "mark_failed", mark_failed(kB), "", failed(kB, "refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " + " + c.op_name);
    // A fresh Harness per case stops one case's state leaking into the next.
    Harness t;
    t.enter(c.from);
    auto outcome = c.op(t);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.error);
    }
    // The state is checked after refusals too, which proves that a refused operation leaves it
    // unchanged.
    EXPECT_EQ(t.state_json(), c.after);
  }
}

TEST_F(RecorderTest, FinalizeAfterStopGivesZeroSummaryOnce) {
  enter("Stopping");
  // No segments were recorded, so every total in the summary is zero.
  auto summary = run(recorder_.finalize(id(kA)));
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->recording_id, id(kA));
  EXPECT_EQ(summary->serialize(), R"({"recordingId":")" + std::string(kA) +
                                      R"(","totalBytes":0,"durationMs":0,"segmentCount":0})");
  // The first finalize returned to Idle, so the second is refused from Idle.
  auto again = run(recorder_.finalize(id(kA)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "finalize(" + std::string(kA) + ") rejected from Idle");
}

TEST_F(RecorderTest, StartLogsAcceptanceAndRefusalsLogNothing) {
  auto& log = test::CapturedLog::instance();
  // The captured log is shared across the process, so it is cleared before anything is counted.
  log.clear();
  ASSERT_TRUE(run(recorder_.start(start_params(kA, 15000))).has_value());
  // Neither refusal, whether by state or by the band, nor mark_failed adds a line.
  EXPECT_FALSE(run(recorder_.start(start_params(kB))).has_value());
  EXPECT_FALSE(run(recorder_.start(start_params(kB, 10))).has_value());
  run(recorder_.mark_failed(id(kB), "x"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO recording.start accepted recording_id=" +
                                                  std::string(kA) + " segment_ms=15000"});
}

TEST_F(RecorderTest, ConsentTallyFollowsTheLastDecisionOfEachParticipant) {
  enter("Starting");
  // apply_consent returns whether every participant has decided. Here p1 is pending, so it returns
  // false.
  EXPECT_FALSE(
      run(recorder_.apply_consent(consent(kA, "p1", signaling::ConsentDecision::Pending))));
  // p1's later decision replaces the pending one, and the only participant has now decided.
  EXPECT_TRUE(
      run(recorder_.apply_consent(consent(kA, "p1", signaling::ConsentDecision::Consented))));
  EXPECT_FALSE(
      run(recorder_.apply_consent(consent(kA, "p2", signaling::ConsentDecision::Pending))));
  // After this, pending is 0 with one consent and one rejection, because only the last decision of
  // each participant is counted.
  EXPECT_TRUE(
      run(recorder_.apply_consent(consent(kA, "p2", signaling::ConsentDecision::Rejected))));
  auto counts = run(recorder_.consent_counts());
  EXPECT_EQ(counts.pinned_recording_id, id(kA));
  EXPECT_EQ(counts.pending, 0u);
  EXPECT_EQ(counts.consented, 1u);
  EXPECT_EQ(counts.rejected, 1u);
}

TEST_F(RecorderTest, MismatchedResponseIsDroppedWithDebugLine) {
  enter("Starting");
  ASSERT_FALSE(
      run(recorder_.apply_consent(consent(kA, "p1", signaling::ConsentDecision::Pending))));
  auto& log = test::CapturedLog::instance();
  log.clear();
  // Dropped: the tally keeps its one pending entry, so it is still not all decided.
  EXPECT_FALSE(
      run(recorder_.apply_consent(consent(kB, "p1", signaling::ConsentDecision::Consented))));
  // The debug line names the pinned id as expected and the response's id as got.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "DEBUG consent.record dropped: recording_id mismatch expected=" +
                             std::string(kA) + " got=" + std::string(kB)});
  auto counts = run(recorder_.consent_counts());
  EXPECT_EQ(counts.pinned_recording_id, id(kA));
  EXPECT_EQ(counts.pending, 1u);
  EXPECT_EQ(counts.consented, 0u);
}

TEST_F(RecorderTest, ResetUnpinsAndTheNextResponsePinsItsOwnRecording) {
  enter("Starting");
  run(recorder_.apply_consent(consent(kA, "p1", signaling::ConsentDecision::Consented)));
  run(recorder_.reset_consent());
  // reset_consent clears both the pin and the counts.
  auto empty = run(recorder_.consent_counts());
  EXPECT_FALSE(empty.pinned_recording_id.has_value());
  EXPECT_EQ(empty.consented, 0u);
  EXPECT_EQ(state_json(), starting(kA));  // the state is not touched

  // With no pin, the first response pins its own recording, here kB, even while kA is starting.
  EXPECT_TRUE(
      run(recorder_.apply_consent(consent(kB, "p9", signaling::ConsentDecision::Consented))));
  auto counts = run(recorder_.consent_counts());
  EXPECT_EQ(counts.pinned_recording_id, id(kB));
  EXPECT_EQ(counts.consented, 1u);
}

TEST_F(RecorderTest, StartRepinsAndEmptiesTheTallyButStopAndFinalizeKeepIt) {
  // Before any start, the response pins kB. A successful start then repins to kA and empties the
  // tally.
  run(recorder_.apply_consent(consent(kB, "p1", signaling::ConsentDecision::Consented)));
  ASSERT_TRUE(run(recorder_.start(start_params(kA))).has_value());
  auto after_start = run(recorder_.consent_counts());
  EXPECT_EQ(after_start.pinned_recording_id, id(kA));
  EXPECT_EQ(after_start.consented, 0u);

  run(recorder_.apply_consent(consent(kA, "p1", signaling::ConsentDecision::Rejected)));
  ASSERT_TRUE(run(recorder_.stop(id(kA))).has_value());
  ASSERT_TRUE(run(recorder_.finalize(id(kA))).has_value());
  auto after_finalize = run(recorder_.consent_counts());
  // Neither stop nor finalize clears the tally or the pin.
  EXPECT_EQ(after_finalize.pinned_recording_id, id(kA));
  EXPECT_EQ(after_finalize.rejected, 1u);

  // A refused start leaves the tally alone.
  run(recorder_.mark_failed(id(kA), "x"));
  ASSERT_TRUE(run(recorder_.start(start_params(kB))).has_value());
  EXPECT_FALSE(run(recorder_.start(start_params(kA))).has_value());
  EXPECT_EQ(run(recorder_.consent_counts()).pinned_recording_id, id(kB));
}

TEST(ConsentTracker, EmptyTallyIsNotAllDecided) {
  ConsentTracker tracker;
  // An empty tally is not all decided, so all_decided needs at least one entry.
  EXPECT_FALSE(tracker.all_decided());
  tracker.record(consent(kA, "p1", signaling::ConsentDecision::Rejected));
  // A single rejection counts as decided.
  EXPECT_TRUE(tracker.all_decided());
  tracker.reset();
  EXPECT_FALSE(tracker.all_decided());
  EXPECT_FALSE(tracker.pinned_recording_id().has_value());
}

TEST(RecordingStateJson, EveryStateAndEscaping) {
  struct Case {
    RecorderState state;
    std::string json;
  };
  const Case cases[] = {
      {state::Idle{}, kIdle},
      {state::Starting{id(kA)}, starting(kA)},
      {state::Stopping{id(kA)}, stopping(kA)},
      {state::Failed{id(kA), "said \"no\"\n"},
       R"({"kind":"failed","recording_id":")" + std::string(kA) + R"(","reason":"said \"no\"\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordingState{c.state}.serialize(), c.json);
}

json::Read<StartParams> start_from(std::string_view text) {
  auto v = json::parse(text);
  // Unparsable text is reported as a test failure.
  EXPECT_TRUE(v.has_value()) << text;
  return StartParams::from_json(*v);
}

TEST(StartParamsJson, ObjectAndArrayForms) {
  const std::string full =
      R"("recordingId":"6F1C0A52-3B7E-4D2A-9C11-0A1B2C3D4E5F","sessionId":"s1","segmentMs":30000,)"
      R"("segmentUrlEndpoint":"u","segmentAckEndpoint":"a","finalizeEndpoint":"f")";
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // expected part of the message
  };
  // The cases show that unknown fields are ignored, that UUIDs may be uppercase or braced, that
  // the array form needs exactly six elements, that fields may not be missing or repeated, and
  // that segmentMs must be a non-negative integer, not a string.
  const Case cases[] = {
      {"{" + full + "}", true, ""},
      {"{" + full + R"(,"extra":[1,{"x":null}])" + "}", true, ""},
      {R"(["6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f","s1",30000,"u","a","f"])", true, ""},
      {R"(["{6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f}","s1",30000,"u","a","f"])", true, ""},
      {R"(["6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f","s1",30000,"u","a"])", false,
       "invalid length 5, expected struct StartParams with 6 elements"},
      {R"(["6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f","s1",30000,"u","a","f","x"])", false,
       "invalid length 7, expected struct StartParams with 6 elements"},
      {R"({"recordingId":"6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f","sessionId":"s1","segmentMs":1,)"
       R"("segmentUrlEndpoint":"u","segmentAckEndpoint":"a"})",
       false, "missing field `finalizeEndpoint`"},
      {"{" + full + R"(,"sessionId":"s2"})", false, "duplicate field `sessionId`"},
      {"{" + full.substr(0, full.find("30000")) + R"("30000")" +
           full.substr(full.find("30000") + 5) + "}",
       false, "expected u32"},
      {"{" + full.substr(0, full.find("30000")) + "-1" + full.substr(full.find("30000") + 5) + "}",
       false, "expected u32"},
      {R"(["6f1c0a52-3b7e-4d2a-9c11","s1",30000,"u","a","f"])", false, "expected a UUID"},
      {R"(["6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f",null,30000,"u","a","f"])", false,
       "expected a string"},
      {R"("text")", false, "expected struct StartParams"},
  };
  for (const auto& c : cases) {
    auto r = start_from(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The message is only checked for real failures, since a wrong success is already reported by
    // the line above.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  auto r = start_from("{" + full + "}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->recording_id, id(kA));
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->segment_ms, 30000u);
  EXPECT_EQ(r->segment_url_endpoint, "u");
  EXPECT_EQ(r->segment_ack_endpoint, "a");
  EXPECT_EQ(r->finalize_endpoint, "f");
}

TEST(ConsentResponseJson, ObjectAndArrayForms) {
  const std::string rid = R"("6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f")";
  struct Case {
    std::string text;
    bool ok;
    signaling::ConsentDecision decision;
    std::optional<std::string> text_version;
    std::string error;
  };
  // The cases show that decisions are uppercase strings or a one-key object with a null value,
  // that a null textVersion equals an absent one, that key order is free and unknown keys are
  // ignored, and that the array form needs exactly four slots, the last of which may be null.
  const Case cases[] = {
      {R"({"recordingId":)" + rid + R"(,"participantId":"p","decision":"CONSENTED"})", true,
       signaling::ConsentDecision::Consented, std::nullopt, ""},
      {R"({"decision":"REJECTED","textVersion":"v2","recordingId":)" + rid +
           R"(,"participantId":"p","x":1})",
       true, signaling::ConsentDecision::Rejected, "v2", ""},
      {R"({"recordingId":)" + rid +
           R"(,"participantId":"p","decision":"PENDING","textVersion":null})",
       true, signaling::ConsentDecision::Pending, std::nullopt, ""},
      {R"({"recordingId":)" + rid + R"(,"participantId":"p","decision":{"CONSENTED":null}})", true,
       signaling::ConsentDecision::Consented, std::nullopt, ""},
      {"[" + rid + R"(,"p","PENDING",null])", true, signaling::ConsentDecision::Pending,
       std::nullopt, ""},
      {"[" + rid + R"(,"p","PENDING","v1"])", true, signaling::ConsentDecision::Pending, "v1", ""},
      {"[" + rid + R"(,"p","PENDING"])",
       false,
       {},
       std::nullopt,
       "invalid length 3, expected struct ConsentResponse with 4 elements"},
      {"[" + rid + R"(,"p","PENDING",null,1])", false, {}, std::nullopt, "invalid length 5"},
      {R"({"recordingId":)" + rid + R"(,"participantId":"p","decision":"MAYBE"})",
       false,
       {},
       std::nullopt,
       "unknown variant `MAYBE`"},
      {R"({"recordingId":)" + rid + R"(,"participantId":"p","decision":1})",
       false,
       {},
       std::nullopt,
       "invalid type"},
      {R"({"recordingId":)" + rid +
           R"(,"participantId":"p","participantId":"q","decision":"PENDING"})",
       false,
       {},
       std::nullopt,
       "duplicate field `participantId`"},
      {R"({"recordingId":)" + rid + R"(,"decision":"PENDING"})",
       false,
       {},
       std::nullopt,
       "missing field `participantId`"},
      {R"({"recordingId":"nope","participantId":"p","decision":"PENDING"})",
       false,
       {},
       std::nullopt,
       "expected a UUID"},
      {R"({"recordingId":)" + rid + R"(,"participantId":"p","decision":"PENDING","textVersion":3})",
       false,
       {},
       std::nullopt,
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = ConsentResponse::from_json(*v);
    // The error message is appended only when parsing failed, so that a wrong refusal shows its
    // reason.
    ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message);
    if (c.ok) {
      EXPECT_EQ(r->recording_id, id(kA));
      EXPECT_EQ(r->participant_id, "p");
      EXPECT_EQ(r->decision, c.decision) << c.text;
      EXPECT_EQ(r->text_version, c.text_version) << c.text;
    } else {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace quorin_agent::recording
