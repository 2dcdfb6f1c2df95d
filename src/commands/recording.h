// The four recording commands of the UI command interface. Each takes the shared session manager
// and its already-read arguments and answers with a JSON text, or with the recorder's failure
// text as it stands. They work whether or not a session runs and never touch the session state.
#pragma once

#include <expected>
#include <string>

#include "recording/recorder.h"
#include "session/manager.h"

namespace quorin_agent::commands {

// Success: the result as JSON text. Failure: the text the command rejects with.
using CommandOutcome = std::expected<std::string, std::string>;

// The RecordingState after the start.
awaitable<CommandOutcome> start_recording(session::SharedSessionManager manager,
                                          recording::StartParams params);
// Stop, then finalize; the summary with camelCase keys.
awaitable<CommandOutcome> stop_recording(session::SharedSessionManager manager,
                                         recording::Uuid recording_id);
// The current RecordingState; never fails.
awaitable<CommandOutcome> get_recording_state(session::SharedSessionManager manager);
// {"recordingId": pinned id or null, "pending", "consented", "rejected"}; never fails.
awaitable<CommandOutcome> record_consent(session::SharedSessionManager manager,
                                         recording::ConsentResponse response);

}  // namespace quorin_agent::commands
