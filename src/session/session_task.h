// The task of one remote session. run_session owns everything of the session from the signaling
// connection to teardown: it registers as the device, builds the peer, the capturer, the encoder
// and the input injector, starts the event loop, and dispatches every inbound signaling message
// until a stop request or the viewer's bye ends the session in order, or a failure ends it with
// an error. session_task turns such a failure into the status Error.
#pragma once

#include "core/error.h"
#include "runtime/asio.h"
#include "session/manager.h"

namespace quorin_agent::session {

// Runs on the runtime's executor, through which the session's capturer and input injector find
// what the runtime's X11 lanes share.
awaitable<void> session_task(SessionParams params, SessionManager manager, StopReceiver stop_rx,
                             StopFlag stop_flag, QualityCell quality);

// Success means the orderly end has set the status Idle. A stop request that arrives while the
// signaling connection is being opened ends the session at once (Idle, no bye); one that arrives
// later in the set-up is taken up when the main loop first runs. On failure the session's capture
// loop has ended, its peer is closed and its signaling ends are dropped before the error is
// returned, so nothing of a failed session goes on streaming.
awaitable<Result<void>> run_session(SessionParams params, SessionManager manager,
                                    StopReceiver stop_rx, StopFlag stop_flag, QualityCell quality);

}  // namespace quorin_agent::session
