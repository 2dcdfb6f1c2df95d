#include "session/multi_stream.h"

namespace quorin_agent::session {

awaitable<Result<void>> MultiStreamState::apply_remote_offer(std::string participant_id,
                                                             std::string sdp) {
  if (sdp.empty()) {
    co_return std::unexpected(
        AgentError::internal("apply_remote_offer for " + participant_id + ": empty SDP"));
  }
  auto entries = co_await entries_.write();
  (*entries)[std::move(participant_id)].remote_offer = std::move(sdp);
  co_return Result<void>();
}

awaitable<Result<void>> MultiStreamState::apply_remote_answer(std::string participant_id,
                                                              std::string sdp) {
  if (sdp.empty()) {
    co_return std::unexpected(
        AgentError::internal("apply_remote_answer for " + participant_id + ": empty SDP"));
  }
  auto entries = co_await entries_.write();
  (*entries)[std::move(participant_id)].remote_answer = std::move(sdp);
  co_return Result<void>();
}

awaitable<void> MultiStreamState::queue_remote_candidate(std::string participant_id,
                                                         IceCandidatePayload candidate) {
  auto entries = co_await entries_.write();
  (*entries)[std::move(participant_id)].pending_candidates.push_back(std::move(candidate));
}

awaitable<std::optional<StreamEntry>> MultiStreamState::entry(std::string participant_id) {
  auto entries = co_await entries_.read();
  auto it = entries->find(participant_id);
  if (it == entries->end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace quorin_agent::session
