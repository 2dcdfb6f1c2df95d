// Control-grant watermarks: per screen share, the sequence number of the last accepted grant, so
// that a grant not newer than one already seen is recognised as stale. Bookkeeping only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/async_rwlock.h"

namespace quorin_agent::session {

class ControlGrantState {
 public:
  ControlGrantState() = default;
  ControlGrantState(const ControlGrantState&) = delete;
  ControlGrantState& operator=(const ControlGrantState&) = delete;

  // True when the grant is accepted and the watermark now holds `sequence_no`; false when it is
  // stale (a non-zero watermark that `sequence_no` does not exceed).
  awaitable<bool> advance_watermark(std::string screen_share_id, std::uint64_t sequence_no);
  awaitable<void> remove_watermark(std::string screen_share_id);

  // The stored watermark, for inspection.
  awaitable<std::optional<std::uint64_t>> watermark(std::string screen_share_id);

 private:
  // Keys compare byte for byte.
  runtime::AsyncRwLock<std::unordered_map<std::string, std::uint64_t>> watermarks_;
};

}  // namespace quorin_agent::session
