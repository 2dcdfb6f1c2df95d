// The consent tally of one recording: the last decision of every participant, pinned to the
// recording it belongs to. Plain data; the Recorder calls it under its write lock.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "json/read.h"
#include "json/value.h"
#include "signaling/types.h"

namespace quorin_agent::recording {

using Uuid = json::Uuid;

// One participant's answer to a recording's consent request.
struct ConsentResponse {
  Uuid recording_id{};                      // "recordingId"
  std::string participant_id;               // "participantId"
  signaling::ConsentDecision decision{};    // "decision"
  std::optional<std::string> text_version;  // "textVersion", read and then discarded

  // Object form, or an array of exactly four elements in declaration order.
  static json::Read<ConsentResponse> from_json(const json::Value& v);
};

class ConsentTracker {
 public:
  // Stores the response's decision under its participant. A response for another recording
  // than the pinned one is dropped (logged at DEBUG); with nothing pinned, it pins its own.
  void record(const ConsentResponse& response);
  // At least one decision, and none of them PENDING.
  bool all_decided() const;
  // Unpins and forgets every decision.
  void reset();
  // Pins `recording_id` and forgets every decision.
  void repin(const Uuid& recording_id);

  const std::unordered_map<std::string, signaling::ConsentDecision>& decisions() const {
    return decisions_;
  }
  const std::optional<Uuid>& pinned_recording_id() const { return pinned_recording_id_; }

 private:
  std::unordered_map<std::string, signaling::ConsentDecision> decisions_;
  std::optional<Uuid> pinned_recording_id_;
};

}  // namespace quorin_agent::recording
