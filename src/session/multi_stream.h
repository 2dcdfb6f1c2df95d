// Multi-stream bookkeeping: per participant, the last remote offer and answer and the remote ICE
// candidates of that participant's extra stream. Nothing is negotiated from these entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "runtime/async_rwlock.h"
#include "signaling/types.h"

namespace quorin_agent::session {

struct StreamEntry {
  std::optional<std::string> remote_offer;
  std::optional<std::string> remote_answer;
  std::vector<signaling::IceCandidatePayload> pending_candidates;  // arrival order, never trimmed

  friend bool operator==(const StreamEntry&, const StreamEntry&) = default;
};

class MultiStreamState {
 public:
  MultiStreamState() = default;
  MultiStreamState(const MultiStreamState&) = delete;
  MultiStreamState& operator=(const MultiStreamState&) = delete;

  // Replaces the participant's offer (creating its entry); an empty SDP fails and changes nothing.
  awaitable<Result<void>> apply_remote_offer(std::string participant_id, std::string sdp);
  awaitable<Result<void>> apply_remote_answer(std::string participant_id, std::string sdp);
  // Appends the candidate to the participant's entry, creating the entry when there is none.
  awaitable<void> queue_remote_candidate(std::string participant_id,
                                         signaling::IceCandidatePayload candidate);

  // A copy of the participant's entry, for inspection.
  awaitable<std::optional<StreamEntry>> entry(std::string participant_id);

 private:
  awaitable<Result<void>> apply_remote_sdp(std::string_view operation,
                                           std::optional<std::string> StreamEntry::*field,
                                           std::string participant_id, std::string sdp);

  // Keys compare byte for byte.
  runtime::AsyncRwLock<std::unordered_map<std::string, StreamEntry>> entries_;
};

}  // namespace quorin_agent::session
