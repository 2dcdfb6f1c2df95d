/*
 * Stores, per participant, the remote SDP and ICE candidates that signaling delivers, and hands
 * back copies of the stored entries. The offer and answer paths share apply_remote_sdp, which
 * picks the field to overwrite through a member pointer. Each write takes the write side of the
 * entries lock, and entry takes the read side.
 */
#include "session/multi_stream.h"

namespace quorin_agent::session {

awaitable<Result<void>> MultiStreamState::apply_remote_offer(std::string participant_id,
                                                             std::string sdp) {
  return apply_remote_sdp("apply_remote_offer", &StreamEntry::remote_offer,
                          std::move(participant_id), std::move(sdp));
}

awaitable<Result<void>> MultiStreamState::apply_remote_answer(std::string participant_id,
                                                              std::string sdp) {
  return apply_remote_sdp("apply_remote_answer", &StreamEntry::remote_answer,
                          std::move(participant_id), std::move(sdp));
}

awaitable<Result<void>> MultiStreamState::apply_remote_sdp(
    std::string_view operation, std::optional<std::string> StreamEntry::*field,
    std::string participant_id, std::string sdp) {
  // Checked before the lock: an empty SDP creates no entry.
  if (sdp.empty()) {
    co_return std::unexpected(
        AgentError::internal(std::string(operation) + " for " + participant_id + ": empty SDP"));
  }
  auto entries = co_await entries_.write();
  (*entries)[std::move(participant_id)].*field = std::move(sdp);
  co_return Result<void>();
}

awaitable<void> MultiStreamState::queue_remote_candidate(std::string participant_id,
                                                         signaling::IceCandidatePayload candidate) {
  // Nothing is checked here, so each candidate is appended, repeats included.
  auto entries = co_await entries_.write();
  (*entries)[std::move(participant_id)].pending_candidates.push_back(std::move(candidate));
}

awaitable<std::optional<StreamEntry>> MultiStreamState::entry(std::string participant_id) {
  auto entries = co_await entries_.read();
  auto it = entries->find(participant_id);
  if (it == entries->end()) co_return std::nullopt;
  // The entry is returned by value while the read lock is held, so later writes do not change what
  // the caller got.
  co_return it->second;
}

}  // namespace quorin_agent::session
