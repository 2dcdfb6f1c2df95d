// The session event loop: consumes the peer's SessionEvents, sends the agent's ICE candidates out
// over signaling, injects the viewer's input, and runs the ICE grace window that decides the
// switch to the WebSocket fallback. It ends when the peer reports Closed or its channel ends, and
// its end changes nothing else in the session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "media/input/input.h"
#include "peer/event_channel.h"
#include "peer/peer.h"
#include "runtime/async_mutex.h"
#include "session/manager.h"
#include "signaling/signaling.h"

namespace quorin_agent::session {

// The session's transport, kept as ManagerState::wss_mode (false: P2p). Raising it changes no
// media or signaling path.
enum class TransportMode { P2p, WssFallback };
std::string_view display_name(TransportMode mode);

// Counts one ICE failure at `now` into the current run. A run starts at a failure when there is
// none yet or when more than `window` has passed since the run's first failure. True when the run
// has reached `threshold` failures: the session should switch to the fallback.
bool record_ice_failure(IceGraceWindow& grace, std::chrono::steady_clock::time_point now);

using SharedInjector = std::shared_ptr<runtime::AsyncMutex<media::input::InputInjector>>;

// Held by the session from accepting an offer until its answer is queued; the event loop takes
// it before it sends a local candidate. Gathering starts while the offer is being accepted, and a
// browser refuses every candidate that reaches it before the answer.
using AnswerOrder = std::shared_ptr<runtime::AsyncMutex<std::monostate>>;

// `injector` is null when the session has none: input is then dropped unread. `peer` is only
// kept alive.
awaitable<void> session_event_loop(std::string session_id, peer::SessionEventReceiver events,
                                   std::shared_ptr<signaling::SignalingClient> signaling,
                                   SessionManager manager, std::shared_ptr<peer::WebRtcPeer> peer,
                                   SharedInjector injector, AnswerOrder answer_order);

}  // namespace quorin_agent::session
