// The four recording commands of the UI command interface. Each takes the shared session manager
// and its already-read arguments and answers with a JSON text, or with the recorder's failure
// text as it stands. They work whether or not a session runs and never touch the session state.
#pragma once

#include <string>

#include "commands/ui_command.h"
#include "recording/recorder.h"
#include "session/manager.h"

namespace quorin_agent::commands {

// The RecordingState after the start.
awaitable<Outcome> start_recording(session::SharedSessionManager manager,
                                   recording::StartParams params);
// Stop, then finalize; the summary with camelCase keys.
awaitable<Outcome> stop_recording(session::SharedSessionManager manager,
                                  recording::Uuid recording_id);
// The current RecordingState; never fails.
awaitable<Outcome> get_recording_state(session::SharedSessionManager manager);
// {"recordingId": pinned id or null, "pending", "consented", "rejected"}; never fails.
awaitable<Outcome> record_consent(session::SharedSessionManager manager,
                                  recording::ConsentResponse response);

}  // namespace quorin_agent::commands
