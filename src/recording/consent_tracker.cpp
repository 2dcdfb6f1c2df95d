/*
 * Decodes a consent response from either of its JSON forms and keeps the per-recording tally.
 * record pins the tally to the first recording it sees and drops responses for any other;
 * all_decided reads the tally, and reset or repin clear it. The tracker holds no lock of its own,
 * so its callers must serialize access to it.
 */
#include "recording/consent_tracker.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "log/log.h"

namespace quorin_agent::recording {
namespace {

constexpr std::string_view kTarget = "quorin_agent::recording::consent_tracker";
constexpr std::array<std::string_view, 4> kFields = {"recordingId", "participantId", "decision",
                                                     "textVersion"};
constexpr std::string_view kTypeName = "ConsentResponse";

// The index from json::read_enum is cast straight to ConsentDecision, so each value's position in
// kConsentDecisionWire must match that enumerator's value.
json::Read<signaling::ConsentDecision> read_decision(const json::Value& v) {
  auto index = json::read_enum(v, signaling::kConsentDecisionWire);
  if (!index) return std::unexpected(index.error());
  return static_cast<signaling::ConsentDecision>(*index);
}

}  // namespace

json::Read<ConsentResponse> ConsentResponse::from_json(const json::Value& v) {
  // The positional form names every field, the optional one included.
  if (const auto* elements = v.array(); elements && elements->size() < kFields.size()) {
    return std::unexpected(json::Error{"invalid length " + std::to_string(elements->size()) +
                                       ", expected struct " + std::string(kTypeName) + " with " +
                                       std::to_string(kFields.size()) + " elements"});
  }
  auto record = json::Record::open(v, kFields, kTypeName);
  if (!record) return std::unexpected(record.error());
  auto recording_id = record->required("recordingId", json::read_uuid);
  if (!recording_id) return std::unexpected(recording_id.error());
  auto participant_id = record->required("participantId", json::read_string);
  if (!participant_id) return std::unexpected(participant_id.error());
  auto decision = record->required("decision", read_decision);
  if (!decision) return std::unexpected(decision.error());
  auto text_version = record->optional("textVersion", json::read_string);
  if (!text_version) return std::unexpected(text_version.error());
  return ConsentResponse{*recording_id, std::move(*participant_id), *decision,
                         std::move(*text_version)};
}

void ConsentTracker::record(const ConsentResponse& response) {
  if (pinned_recording_id_ && *pinned_recording_id_ != response.recording_id) {
    log::debug(kTarget, "consent.record dropped: recording_id mismatch",
               {log::display("expected", json::format_uuid(*pinned_recording_id_)),
                log::display("got", json::format_uuid(response.recording_id))});
    return;
  }
  // The first response accepted while nothing is pinned, as after reset(), pins its own recording.
  // repin() instead pins a recording before any response arrives.
  if (!pinned_recording_id_) pinned_recording_id_ = response.recording_id;
  // Replaces any earlier decision by the same participant, so the tally holds each participant's
  // latest answer and its size is the number of participants who answered.
  decisions_.insert_or_assign(response.participant_id, response.decision);
}

bool ConsentTracker::all_decided() const {
  // An empty tally counts as undecided, so this stays false until some participant has answered.
  return !decisions_.empty() && std::none_of(decisions_.begin(), decisions_.end(), [](auto& e) {
    return e.second == signaling::ConsentDecision::Pending;
  });
}

void ConsentTracker::reset() {
  pinned_recording_id_.reset();
  decisions_.clear();
}

void ConsentTracker::repin(const Uuid& recording_id) {
  pinned_recording_id_ = recording_id;
  decisions_.clear();
}

}  // namespace quorin_agent::recording
