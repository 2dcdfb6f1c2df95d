// The two long-lived loops that run beside the sessions from start-up until the first
// stop_session: the AUTO quality loop, which moves the active session's profile to the one its
// bandwidth rule proposes, and the watchdog, which only writes a trace line.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/asio.h"
#include "runtime/cancellation.h"
#include "session/manager.h"

namespace quorin_agent::session {

// The sample the quality loop works on when no statistics source yields one.
inline constexpr BweSample kDefaultBweSample{3'000'000, 50.0F, 0.0F};

// The profile index a sample proposes (strict comparisons; NaN compares false).
std::uint8_t bwe_candidate(const BweSample& sample);

awaitable<void> auto_bwe_loop(SessionManager manager, runtime::CancellationToken token,
                              std::chrono::steady_clock::duration period);
awaitable<void> signaling_reconnect_watchdog(runtime::CancellationToken token,
                                             std::chrono::steady_clock::duration period);

}  // namespace quorin_agent::session
