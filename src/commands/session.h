// The three session commands of the UI command interface. Each takes the shared session manager
// (and its already-read arguments), holds the manager mutex for its whole run, and answers with a
// JSON text or, for start_session, the display text of the AgentError it failed with.
#pragma once

#include <string>

#include "commands/ui_command.h"
#include "runtime/asio.h"
#include "session/manager.h"

namespace quorin_agent::commands {

// {"sessionId": id, "state": the Connecting status}.
awaitable<Outcome> start_session(session::SharedSessionManager manager,
                                 session::SessionParams params);
// The Idle status once the session and the background loops have ended; never fails.
awaitable<std::string> stop_session(session::SharedSessionManager manager);
// The current status; never fails.
awaitable<std::string> get_session_status(session::SharedSessionManager manager);

}  // namespace quorin_agent::commands
