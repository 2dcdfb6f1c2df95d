// recording/: the recording controller, the recorder's state and its consent tracker.
// May use: core/, runtime/, json/, log/, signaling/ (the consent decision).

// The recording controller: the state of at most one recording and its consent tally. It keeps
// bookkeeping only; nothing in the agent captures, stores or uploads a recording, so the counters
// of a summary are always 0. Every operation takes the recorder's own read-write lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/read.h"
#include "json/value.h"
#include "recording/consent_tracker.h"
#include "runtime/async_rwlock.h"

namespace quorin_agent::recording {

// The parameters of a recording start. Only `recording_id` is kept; `segment_ms` is validated.
struct StartParams {
  Uuid recording_id{};               // "recordingId"
  std::string session_id;            // "sessionId"
  std::uint32_t segment_ms = 0;      // "segmentMs"
  std::string segment_url_endpoint;  // "segmentUrlEndpoint"
  std::string segment_ack_endpoint;  // "segmentAckEndpoint"
  std::string finalize_endpoint;     // "finalizeEndpoint"

  // Object form (all six keys required) or an array of exactly six elements.
  static json::Read<StartParams> from_json(const json::Value& v);
};

namespace state {
struct Idle {};
struct Starting {
  Uuid recording_id{};
};
struct Stopping {
  Uuid recording_id{};
};
struct Failed {
  Uuid recording_id{};
  std::string reason;
};
}  // namespace state

using RecorderState = std::variant<state::Idle, state::Starting, state::Stopping, state::Failed>;

// "Idle", "Starting", "Stopping", "Failed": the names used in refusal texts.
std::string_view state_name(const RecorderState& state);

// A snapshot of the recorder's state, written as {"kind":..., "recording_id":..., "reason":...}.
struct RecordingState {
  RecorderState state;
  std::string serialize() const;
};

struct RecordingSummary {
  Uuid recording_id{};
  std::uint64_t total_bytes = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t segment_count = 0;

  // {"recordingId","totalBytes","durationMs","segmentCount"}.
  std::string serialize() const;
};

struct ConsentCounts {
  std::optional<Uuid> pinned_recording_id;
  std::uint64_t pending = 0;
  std::uint64_t consented = 0;
  std::uint64_t rejected = 0;
};

inline constexpr std::uint32_t kMinSegmentMs = 5000;
inline constexpr std::uint32_t kMaxSegmentMs = 120000;

// Failures of the recorder are plain texts, returned to callers as they are.
template <class T>
using Outcome = std::expected<T, std::string>;

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Idle or Failed -> Starting; re-pins the consent tally to the new recording.
  awaitable<Outcome<void>> start(StartParams params);
  // Starting (same id) -> Stopping; Idle, Stopping and Failed succeed unchanged.
  awaitable<Outcome<void>> stop(Uuid recording_id);
  // Stopping (same id) -> Idle with a zero summary; anything else is refused.
  awaitable<Outcome<RecordingSummary>> finalize(Uuid recording_id);
  awaitable<RecordingState> snapshot();
  // Records the response; true when every participant of the tally has decided.
  awaitable<bool> apply_consent(ConsentResponse response);
  awaitable<ConsentCounts> consent_counts();
  awaitable<void> reset_consent();
  // Any state -> Failed. Never fails, logs nothing.
  awaitable<void> mark_failed(Uuid recording_id, std::string reason);

 private:
  struct Inner {
    RecorderState state;
    ConsentTracker consent;
  };
  runtime::AsyncRwLock<Inner> inner_;
};

}  // namespace quorin_agent::recording
