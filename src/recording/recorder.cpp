/*
 * Decodes start parameters, names and serializes recorder states, and drives the recording state
 * machine. start moves Idle or Failed to Starting, stop moves Starting to Stopping, finalize moves
 * Stopping back to Idle, and mark_failed overwrites any state. State changes and consent updates
 * take inner_'s write lock, while snapshot and consent_counts take its read lock, so each call
 * sees the state and the consent tally together. Refusals come back as plain text in an Outcome.
 */
#include "recording/recorder.h"

#include <array>

#include "core/overloaded.h"
#include "json/write.h"
#include "log/log.h"

namespace quorin_agent::recording {
namespace {

constexpr std::string_view kTarget = "quorin_agent::recording";
constexpr std::array<std::string_view, 6> kStartFields = {
    "recordingId",        "sessionId",          "segmentMs",
    "segmentUrlEndpoint", "segmentAckEndpoint", "finalizeEndpoint"};

std::string uuid_text(const Uuid& id) { return json::format_uuid(id); }

}  // namespace

// Fields are read in kStartFields order, and the first one that fails returns its error. All six
// are required.
json::Read<StartParams> StartParams::from_json(const json::Value& v) {
  auto record = json::Record::open(v, kStartFields, "StartParams");
  if (!record) return std::unexpected(record.error());
  auto recording_id = record->required("recordingId", json::read_uuid);
  if (!recording_id) return std::unexpected(recording_id.error());
  auto session_id = record->required("sessionId", json::read_string);
  if (!session_id) return std::unexpected(session_id.error());
  auto segment_ms = record->required("segmentMs", json::read_u32);
  if (!segment_ms) return std::unexpected(segment_ms.error());
  auto segment_url = record->required("segmentUrlEndpoint", json::read_string);
  if (!segment_url) return std::unexpected(segment_url.error());
  auto segment_ack = record->required("segmentAckEndpoint", json::read_string);
  if (!segment_ack) return std::unexpected(segment_ack.error());
  auto finalize = record->required("finalizeEndpoint", json::read_string);
  if (!finalize) return std::unexpected(finalize.error());
  return StartParams{*recording_id,           std::move(*session_id),  *segment_ms,
                     std::move(*segment_url), std::move(*segment_ack), std::move(*finalize)};
}

std::string_view state_name(const RecorderState& state) {
  // Each lambda returns std::string_view explicitly so that every alternative yields the same
  // type, which std::visit requires.
  return std::visit(Overloaded{[](const state::Idle&) { return std::string_view("Idle"); },
                               [](const state::Starting&) { return std::string_view("Starting"); },
                               [](const state::Stopping&) { return std::string_view("Stopping"); },
                               [](const state::Failed&) { return std::string_view("Failed"); }},
                    state);
}

std::string RecordingState::serialize() const {
  json::Writer w;
  w.begin_object();
  // Idle writes only "kind". Starting and Stopping add "recording_id", and Failed also adds
  // "reason", e.g. {"kind":"failed","recording_id":"…","reason":"…"}.
  std::visit(
      Overloaded{[&](const state::Idle&) { w.field("kind", "idle"); },
                 [&](const state::Starting& s) {
                   w.field("kind", "starting").field("recording_id", uuid_text(s.recording_id));
                 },
                 [&](const state::Stopping& s) {
                   w.field("kind", "stopping").field("recording_id", uuid_text(s.recording_id));
                 },
                 [&](const state::Failed& s) {
                   w.field("kind", "failed")
                       .field("recording_id", uuid_text(s.recording_id))
                       .field("reason", s.reason);
                 }},
      state);
  w.end_object();
  return w.take();
}

std::string RecordingSummary::serialize() const {
  json::Writer w;
  w.begin_object()
      .field("recordingId", uuid_text(recording_id))
      .field_number("totalBytes", total_bytes)
      .field_number("durationMs", duration_ms)
      .field_number("segmentCount", segment_count)
      .end_object();
  return w.take();
}

awaitable<Outcome<void>> Recorder::start(StartParams params) {
  // Checked before the lock is taken, so an out-of-range value is refused without waiting. For
  // example, 4999 gives "segment_ms 4999 outside accepted band [5000,120000]", while 5000 and
  // 120000 both pass.
  if (params.segment_ms < kMinSegmentMs || params.segment_ms > kMaxSegmentMs) {
    co_return std::unexpected("segment_ms " + std::to_string(params.segment_ms) +
                              " outside accepted band [5000,120000]");
  }
  auto inner = co_await inner_.write();
  // A recording already in progress blocks a new start. Failed does not, so a failed recording can
  // be replaced by a new one.
  if (std::holds_alternative<state::Starting>(inner->state) ||
      std::holds_alternative<state::Stopping>(inner->state)) {
    co_return std::unexpected("recording.start rejected: cannot transition from " +
                              std::string(state_name(inner->state)) + " to Starting");
  }
  inner->state = state::Starting{params.recording_id};
  // Re-pinning clears the previous recording's decisions, so consent responses for the old id are
  // dropped from here on.
  inner->consent.repin(params.recording_id);
  log::info(kTarget, "recording.start accepted",
            {log::display("recording_id", uuid_text(params.recording_id)),
             log::num("segment_ms", params.segment_ms)});
  co_return Outcome<void>();
}

awaitable<Outcome<void>> Recorder::stop(Uuid recording_id) {
  auto inner = co_await inner_.write();
  // Only Starting with a different id is refused. Idle, Stopping and Failed return success without
  // any change, so repeating stop for the same recording succeeds.
  if (const auto* starting = std::get_if<state::Starting>(&inner->state)) {
    if (starting->recording_id != recording_id) {
      co_return std::unexpected("stop(" + uuid_text(recording_id) + ") rejected from Starting");
    }
    inner->state = state::Stopping{recording_id};
  }
  co_return Outcome<void>();
}

awaitable<Outcome<RecordingSummary>> Recorder::finalize(Uuid recording_id) {
  auto inner = co_await inner_.write();
  const auto* stopping = std::get_if<state::Stopping>(&inner->state);
  // finalize needs a prior stop of the same recording. For example, calling it while Starting
  // returns "finalize(<id>) rejected from Starting".
  if (stopping == nullptr || stopping->recording_id != recording_id) {
    co_return std::unexpected("finalize(" + uuid_text(recording_id) + ") rejected from " +
                              std::string(state_name(inner->state)));
  }
  inner->state = state::Idle{};
  // The summary counters stay zero because the recorder tracks no recorded data.
  co_return RecordingSummary{recording_id, 0, 0, 0};
}

awaitable<RecordingState> Recorder::snapshot() {
  auto inner = co_await inner_.read();
  co_return RecordingState{inner->state};
}

awaitable<bool> Recorder::apply_consent(ConsentResponse response) {
  auto inner = co_await inner_.write();
  // A response for another recording is dropped inside record, yet the result still reports
  // whether the existing tally is complete.
  inner->consent.record(response);
  co_return inner->consent.all_decided();
}

awaitable<ConsentCounts> Recorder::consent_counts() {
  auto inner = co_await inner_.read();
  // Each participant's latest decision is counted once, since the tally keeps one entry per
  // participant.
  ConsentCounts counts{inner->consent.pinned_recording_id()};
  for (const auto& [participant, decision] : inner->consent.decisions()) {
    switch (decision) {
      case signaling::ConsentDecision::Pending:
        ++counts.pending;
        break;
      case signaling::ConsentDecision::Consented:
        ++counts.consented;
        break;
      case signaling::ConsentDecision::Rejected:
        ++counts.rejected;
        break;
    }
  }
  co_return counts;
}

awaitable<void> Recorder::reset_consent() {
  auto inner = co_await inner_.write();
  // Clears the pin as well as the decisions, so the next response pins whatever recording it
  // names.
  inner->consent.reset();
}

awaitable<void> Recorder::mark_failed(Uuid recording_id, std::string reason) {
  auto inner = co_await inner_.write();
  // Leaves the consent tally as it was; the next start re-pins it.
  inner->state = state::Failed{recording_id, std::move(reason)};
}

}  // namespace quorin_agent::recording
